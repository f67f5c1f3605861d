// Running a program in the foreground while this process holds something it
// must give back afterwards (a key in the user's agent).
//
// From construction to destruction SIGINT, SIGQUIT and the terminating
// signals of signals.h (SIGTERM, SIGHUP, SIGUSR1, ...) cannot end this
// process. While the child runs, SIGINT and SIGQUIT are ignored here (the
// terminal delivers them to the child, as system(3) arranges); a terminating
// signal is passed on to the child, and the first one is remembered, so that
// the caller can clean up and then end with 128 + its number. The child
// starts with the signal mask this process had before and the default
// action for every signal held here and for SIGPIPE.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

namespace dorv {

// How a run ended. When the program could not be started, spawnError is the
// errno of the attempt (ENOENT when PATH holds no such program) and nothing
// else is set; otherwise exactly one of exitStatus and signal tells its end.
struct ChildEnd {
  int spawnError = 0;
  int exitStatus = 0;
  int signal = 0;  // the signal that ended it, else 0
  bool started() const { return spawnError == 0; }
};

class ForegroundChild {
 public:
  ForegroundChild();
  ~ForegroundChild();
  ForegroundChild(const ForegroundChild&) = delete;
  ForegroundChild& operator=(const ForegroundChild&) = delete;

  // Starts argv[0], looked up through PATH, with the process's environment and
  // standard streams, and waits for it. Not started at all (spawnError EINTR)
  // when a terminating signal has already arrived.
  ChildEnd run(const std::vector<std::string>& argv);

  // The first terminating signal that arrived since construction, else 0.
  int terminatingSignal();

 private:
  void takePending();
  void note(int signal);

  sigset_t terminating_set_;
  sigset_t held_;
  sigset_t previous_;
  int terminating_ = 0;
};

}  // namespace dorv
