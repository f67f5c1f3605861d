/*
 * Fills a signal set with the listed terminating signals and every real-time signal number.
 */
#include "signals.h"

#include <initializer_list>

namespace dorv {

void addTerminatingSignals(sigset_t* set) {
  for (int s : {SIGHUP, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGIO, SIGPROF, SIGVTALRM, SIGXCPU,
                SIGSTKFLT, SIGPWR}) {
    sigaddset(set, s);
  }
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(set, s);
}

}  // namespace dorv
