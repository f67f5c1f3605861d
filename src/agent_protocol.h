// The SSH agent protocol (draft-miller-ssh-agent): framing and a client.
//
// Every message is a uint32 big-endian length, then that many bytes, the first
// of which is the message number. A length of 0, or one above kMaxAgentMessage,
// ends the connection.
//
// Client requests used here:
//   SSH_AGENTC_ADD_IDENTITY (17):   type and private fields (see ssh_key.h), string comment
//   SSH_AGENTC_ADD_ID_CONSTRAINED (25): the same, then byte 1 (lifetime), uint32 seconds
//   SSH_AGENTC_REMOVE_IDENTITY (18): string public key blob
// answered by SSH_AGENT_SUCCESS (6) or SSH_AGENT_FAILURE (5).
#pragma once

#include <sys/un.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "file_util.h"
#include "result.h"
#include "ssh_key.h"

namespace dorv {

inline constexpr std::size_t kMaxAgentMessage = 16 * 1024 * 1024;

namespace agentmsg {
inline constexpr std::uint8_t kFailure = 5;
inline constexpr std::uint8_t kSuccess = 6;
inline constexpr std::uint8_t kRsaIdentitiesRequest = 1;
inline constexpr std::uint8_t kRsaIdentitiesAnswer = 2;
inline constexpr std::uint8_t kRsaRemoveAll = 9;
inline constexpr std::uint8_t kRequestIdentities = 11;
inline constexpr std::uint8_t kIdentitiesAnswer = 12;
inline constexpr std::uint8_t kSignRequest = 13;
inline constexpr std::uint8_t kSignResponse = 14;
inline constexpr std::uint8_t kAddIdentity = 17;
inline constexpr std::uint8_t kRemoveIdentity = 18;
inline constexpr std::uint8_t kRemoveAllIdentities = 19;
inline constexpr std::uint8_t kLock = 22;
inline constexpr std::uint8_t kUnlock = 23;
inline constexpr std::uint8_t kAddIdConstrained = 25;
inline constexpr std::uint8_t kExtension = 27;
inline constexpr std::uint8_t kConstrainLifetime = 1;
}  // namespace agentmsg

// The address of a Unix-domain socket at `path`; an error when the path is too long.
Result<sockaddr_un> unixSocketAddress(const std::string& path);

// Reads one framed message; nullopt at end of stream, on a read error or on a
// length of 0 or above the limit.
std::optional<std::string> readAgentMessage(int fd);
// Writes one framed message; false on failure or when it is too long.
bool writeAgentMessage(int fd, std::string_view message);

// A connection to an SSH agent's Unix socket.
class AgentClient {
 public:
  static Result<AgentClient> connect(const std::string& socketPath);

  // Adds the key with `comment`; a lifetime of 0 adds it without expiry.
  Status addIdentity(const SshKey& key, std::string_view comment, std::uint32_t lifetimeSeconds);
  Status removeIdentity(std::string_view publicBlob);
  // The signature blob the agent makes over `data` with the key `publicBlob`.
  Result<std::string> sign(std::string_view publicBlob, std::string_view data, std::uint32_t flags);
  // A raw exchange: one framed request, one framed reply.
  Result<std::string> exchange(std::string_view request);

 private:
  explicit AgentClient(Fd fd) : fd_(std::move(fd)) {}
  Status simpleRequest(const std::string& message);
  Fd fd_;
};

}  // namespace dorv
