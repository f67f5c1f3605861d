// Runs a program to completion with chosen arguments, environment and
// standard input, and captures its output; for end-to-end tests.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace dorv::testing {

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::string> env;  // the whole environment
  std::string stdinData;
  bool closeStdin = true;  // stdin is a pipe holding stdinData, then end of input
  std::string cwd;
  // Standard output is a pseudo-terminal in raw mode (no line-feed
  // translation) instead of a pipe.
  bool stdoutTerminal = false;
};

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options);

// A fresh temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readTextFile(const std::string& path);
void writeTextFile(const std::string& path, const std::string& text);

}  // namespace dorv::testing

namespace dorv::testing {

// A program left running for the length of a test; killed (SIGTERM) and
// reaped on destruction unless waited for. Its output goes to the null
// device, or to `outputFile` (standard output and error together) when given;
// its standard input is the null device.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env,
                    const std::string& outputFile = "");
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  int pid() const { return pid_; }

  void signal(int signal) const;
  // True while the process has not ended (not reaped).
  bool running();
  // Waits up to `seconds` for the end: the exit status, 128 + the signal
  // number when a signal ended it, or -1 when it is still running.
  int wait(double seconds = 10);

 private:
  int pid_ = -1;
  int status_ = -1;
};

// Waits until `path` exists (up to about five seconds).
bool waitForPath(const std::string& path);

}  // namespace dorv::testing
