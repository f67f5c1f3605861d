/*
 * Blocks the signals it must handle for its whole lifetime and collects them synchronously with
 * sigtimedwait instead of through handlers. run spawns the child with the earlier mask and default
 * dispositions, then alternates waits of up to 100 ms for a held signal with non-blocking waitpid
 * checks, forwarding terminating signals to the child. note and takePending record the first
 * terminating signal, and the destructor drains pending signals before restoring the mask.
 */
#include "foreground_child.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "signals.h"

extern char** environ;

namespace dorv {
namespace {

constexpr long kWaitSliceNanos = 100'000'000;  // how often the child is polled between signals

}  // namespace

ForegroundChild::ForegroundChild() {
  sigemptyset(&terminating_set_);
  addTerminatingSignals(&terminating_set_);
  held_ = terminating_set_;
  for (int s : {SIGINT, SIGQUIT, SIGCHLD}) sigaddset(&held_, s);
  pthread_sigmask(SIG_BLOCK, &held_, &previous_);
}

ForegroundChild::~ForegroundChild() {
  // Whatever is still pending must not fire once the mask is restored.
  takePending();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void ForegroundChild::note(int signal) {
  if (sigismember(&terminating_set_, signal) == 1 && terminating_ == 0) terminating_ = signal;
}

void ForegroundChild::takePending() {
  const timespec none{0, 0};
  while (true) {
    // A zero timeout makes sigtimedwait take only what is already pending; when nothing is, it
    // fails with an error other than EINTR, which ends the loop.
    const int s = sigtimedwait(&held_, nullptr, &none);
    if (s < 0) {
      if (errno == EINTR) continue;
      return;
    }
    note(s);
  }
}

int ForegroundChild::terminatingSignal() {
  takePending();
  return terminating_;
}

ChildEnd ForegroundChild::run(const std::vector<std::string>& argv) {
  ChildEnd end;
  if (argv.empty()) {
    end.spawnError = ENOENT;
    return end;
  }
  // A terminating signal already received means the caller is ending, so no child is started.
  if (terminatingSignal() != 0) {
    end.spawnError = EINTR;
    return end;
  }
  // The copy gives posix_spawnp the non-const char pointers it takes, ending with the null it
  // requires.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Every signal held here, and SIGPIPE, which this process may ignore.
  sigset_t defaults = held_;
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &previous_);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argp[0], nullptr, &attr, argp.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    end.spawnError = rc;
    return end;
  }

  const timespec slice{0, kWaitSliceNanos};
  while (true) {
    const int s = sigtimedwait(&held_, nullptr, &slice);
    // SIGINT, SIGQUIT and SIGCHLD taken here are dropped; only terminating signals are recorded
    // and forwarded.
    if (s > 0 && sigismember(&terminating_set_, s) == 1) {
      note(s);
      ::kill(pid, s);
    }
    int status = 0;
    // With WNOHANG this returns 0 while the child still runs, and the loop goes back to waiting
    // for signals.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFSIGNALED(status)) {
        end.signal = WTERMSIG(status);
      } else if (WIFEXITED(status)) {
        end.exitStatus = WEXITSTATUS(status);
      }
      return end;
    }
    // Reaped by someone else: how it ended is unknown, which is not success.
    if (done < 0 && errno != EINTR) {
      end.exitStatus = 255;
      return end;
    }
  }
}

}  // namespace dorv
