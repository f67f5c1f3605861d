// Runs a program found through PATH with an argument vector and collects what
// it writes: for commands that ask other tools (ssh -V, ssh -G, systemctl)
// and report what they say.
#pragma once

#include <string>
#include <vector>

#include "result.h"

namespace dorv {

// Output past this size, on either stream, is dropped.
inline constexpr std::size_t kMaxCapturedBytes = 1024 * 1024;
// A program still running after this long is killed and reported.
inline constexpr int kCapturedRunSeconds = 20;

struct CapturedRun {
  int exitStatus = -1;  // -1 when ended by a signal
  std::string out;
  std::string err;
};

// Standard input is the null device. An error when the program cannot be
// started (not found on PATH, for one) or outlives kCapturedRunSeconds.
Result<CapturedRun> runCaptured(const std::vector<std::string>& argv);

}  // namespace dorv
