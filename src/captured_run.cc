/*
 * Starts a program with its output and error streams on two pipes, then drains both with poll
 * until each ends or the deadline passes. Output beyond kMaxCapturedBytes is still read but
 * dropped, so a talkative child cannot block on a full pipe. Once started, the child is reaped
 * before returning on every path, including after it is killed for running too long.
 */
#include "captured_run.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include "file_util.h"

extern char** environ;

namespace dorv {
namespace {

// Copying is deleted because each object destroys the actions it initialised; a copy would destroy
// them twice.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

}  // namespace

Result<CapturedRun> runCaptured(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("nothing to run");
  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps these descriptors out of the child, except where the dup2 actions place them
  // on descriptors 1 and 2.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return osError("pipe", argv[0], errno);
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (pipe2(errPipe, O_CLOEXEC) != 0) return osError("pipe", argv[0], errno);
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);

  SpawnActions spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.actions, errWrite.get(), STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &spawn.actions, nullptr, args.data(), environ);
  if (rc != 0) return Error(argv[0] + ": " + std::strerror(rc));
  outWrite.reset();
  errWrite.reset();

  CapturedRun run;
  pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kCapturedRunSeconds);
  bool timedOut = false;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    // A poll timeout loops back so the deadline check above kills the child.
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        // room is zero once the sink is full, and the min keeps the subtraction from wrapping.
        const std::size_t room = kMaxCapturedBytes - std::min(kMaxCapturedBytes, sinks[i]->size());
        sinks[i]->append(buffer, std::min(room, static_cast<std::size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores a negative descriptor, so a stream at end of file or with a read error
        // drops out of the set.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    return Error(argv[0] + " did not finish within " + std::to_string(kCapturedRunSeconds) + " s");
  }
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace dorv
