// Helpers shared by the agent tests: ssh-add and ssh-keygen run against a
// chosen agent socket, and raw connections to it.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace dorv::testing {

inline ProcessResult runWithAgent(const std::string& socket, const std::vector<std::string>& argv,
                                  std::map<std::string, std::string> extraEnv = {},
                                  const std::string& input = "") {
  ProcessOptions options;
  options.env = {{"PATH", "/usr/bin:/bin"}, {"SSH_AUTH_SOCK", socket}};
  for (auto& [k, v] : extraEnv) options.env[k] = v;
  options.stdinData = input;
  return runProcess(argv, options);
}

// A raw connection to the agent socket at `path`: its descriptor, which the
// caller closes.
inline int rawConnect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// The "type base64" part of each line of `ssh-add -L` output, with comments.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

}  // namespace dorv::testing
