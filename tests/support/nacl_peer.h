// Runs tests/interop/nacl_peer.py, the PyNaCl implementation of the vault's
// crypto, and returns its output line.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex.h"
#include "support/process.h"

namespace dorv::testing {

inline std::string naclPeer(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   DORV_SOURCE_DIR "/tests/interop/nacl_peer.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.env = {{"PATH", "/usr/bin:/bin"}};
  options.stdinData = input;
  ProcessResult r = runProcess(argv, options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return trimNewline(r.out);
}

}  // namespace dorv::testing
