#include "prompt.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

#include <sodium.h>

#include "output.h"

namespace dorv {
namespace {

// Appends without leaving a copy of `out` (possibly a password) in freed memory.
void appendWiping(std::string& out, const char* data, std::size_t size) {
  if (out.size() + size > out.capacity()) {
    std::string bigger;
    bigger.reserve(std::max(out.capacity() * 2, out.size() + size));
    bigger.append(out);
    sodium_memzero(out.data(), out.size());
    out.swap(bigger);
  }
  out.append(data, size);
}

class StdinReader {
 public:
  // Appends one line (without trailing CR/LF) to `out`.
  void readLine(std::string& out) {
    while (true) {
      if (start_ == end_ && !fill()) break;
      const char* begin = buffer_ + start_;
      const void* nl = std::memchr(begin, '\n', end_ - start_);
      const std::size_t take =
          nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - begin) + 1
                        : end_ - start_;
      appendWiping(out, begin, take);
      // The consumed bytes may be a password: do not leave them in the buffer.
      sodium_memzero(buffer_ + start_, take);
      start_ += take;
      if (nl != nullptr) break;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
      out.back() = '\0';
      out.pop_back();
    }
  }

 private:
  bool fill() {
    start_ = end_ = 0;
    while (true) {
      const ssize_t n = ::read(STDIN_FILENO, buffer_, sizeof buffer_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // end of input, or an error treated as such
      end_ = static_cast<std::size_t>(n);
      return true;
    }
  }

  char buffer_[4096];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

StdinReader& stdinReader() {
  static StdinReader reader;
  return reader;
}

// Runs `stty <mode>` on our standard input; output discarded, result ignored.
void runStty(const char* mode) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char program[] = "stty";
  std::string arg = mode;
  char* argv[] = {program, arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "stty", &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction savedActions[sizeof kEndingSignals / sizeof kEndingSignals[0]];

// A signal that ends the process while echo is off must not leave the
// terminal without it: echo goes back on (tcsetattr is async-signal-safe),
// then the signal takes its course with the disposition it had before.
void restoreEchoAndResignal(int signal) {
  termios attributes{};
  if (::tcgetattr(STDIN_FILENO, &attributes) == 0) {
    attributes.c_lflag |= ECHO;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &attributes);
  }
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (kEndingSignals[i] == signal) ::sigaction(signal, &savedActions[i], nullptr);
  }
  ::raise(signal);
}

// Restores echo and ends the line however the password read is left.
struct EchoGuard {
  EchoGuard() {
    struct sigaction action {};
    action.sa_handler = restoreEchoAndResignal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &action, &savedActions[i]);
    }
    runStty("-echo");
  }
  ~EchoGuard() {
    runStty("echo");
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &savedActions[i], nullptr);
    }
    writeErr("\n");
  }
};

}  // namespace

std::string prompt(std::string_view label) {
  writeErr(label);
  std::string answer;
  stdinReader().readLine(answer);
  return answer;
}

SecureBytes promptPassword(std::string_view label) {
  writeErr(label);
  EchoGuard echoOff;
  std::string answer;
  answer.reserve(256);
  stdinReader().readLine(answer);
  SecureBytes secret(answer);
  wipe(answer);
  return secret;
}

}  // namespace dorv
