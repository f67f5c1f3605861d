// Agent messages and signed data that tests and benchmarks build by hand to
// bind a connection and ask for a login's signature. Free of the test
// framework: the benchmarks compile it too.
#pragma once

#include <string>

#include "ssh_key.h"

namespace dorv::testing {

// The data an SSH client asks its agent to sign for a publickey login of
// "alice" with `key` (RFC 4252 section 7) in the session `sessionId`.
std::string userauthRequest(const std::string& sessionId, const SshKey& key);

// The session-bind@openssh.com extension message: the connection bound to
// the host whose public key blob is `hostKey`, for the session `sessionId`,
// with the host's `signature` over it; for authentication, or forwarded.
std::string sessionBindRequest(const std::string& hostKey, const std::string& sessionId,
                               const std::string& signature, bool forwarded = false);

}  // namespace dorv::testing
