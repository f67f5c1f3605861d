// A real OpenSSH server on loopback for one test: a fresh host key, one
// authorized_keys file, public key authentication only, run as the test's user.
#pragma once

#include <memory>
#include <string>

#include "support/process.h"

namespace dorv::testing {

class SshdServer {
 public:
  // Starts sshd accepting the keys in `authorizedKeys` (authorized_keys lines).
  explicit SshdServer(const std::string& authorizedKeys);
  int port() const { return port_; }
  // The server's host key as "type base64" (no line feed).
  std::string hostKey() const;
  bool ready() const { return ready_; }
  // The name of the user the test runs as: the one to log in as.
  static std::string userName();
  // Options that keep a client away from known_hosts files and prompts.
  static std::string clientOptionsJson();

 private:
  TempDir dir_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace dorv::testing
