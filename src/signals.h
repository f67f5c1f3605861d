// The signals that end a process by default and arrive from outside it, for
// the commands that must clean up before they end (a key lent to the user's
// agent, the agent's own files).
#pragma once

#include <signal.h>

namespace dorv {

// Adds SIGHUP, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGIO, SIGPROF, SIGVTALRM,
// SIGXCPU, SIGSTKFLT, SIGPWR and the real-time signals to `set`. SIGINT and
// SIGQUIT (the terminal's), SIGPIPE (ignored: a failed write is an error to
// handle) and the signals a fault raises in the process itself are left out.
void addTerminatingSignals(sigset_t* set);

}  // namespace dorv
