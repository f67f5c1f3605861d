// The SSH agent protocol (draft-miller-ssh-agent): message numbers and framing.
//
// Every message is a uint32 big-endian length, then that many bytes, the first
// of which is the message number. A length of 0, or one above kMaxAgentMessage,
// ends the connection.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "file_util.h"
#include "result.h"
#include "secure_buffer.h"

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
inline constexpr std::uint8_t kExtensionResponse = 29;
inline constexpr std::uint8_t kConstrainLifetime = 1;
}  // namespace agentmsg

// One key as an identities answer lists it.
struct AgentIdentity {
  std::string publicBlob;
  std::string comment;
};

// The address of a Unix-domain socket at `path`; an error when the path is too long.
Result<sockaddr_un> unixSocketAddress(const std::string& path);

// A point in time after which reading or writing a message gives up, with
// errno ETIMEDOUT; none waits as long as the peer takes.
using AgentDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Reads one framed message; nullopt at end of stream, on a read error, past
// the deadline or on a length of 0 or above the limit.
std::optional<std::string> readAgentMessage(int fd, const AgentDeadline& deadline = {});

// The messages of one connection, read through a buffer: a message whose
// length and body arrive together costs one read, and bytes past it wait for
// the next call. A message larger than the buffer is read as
// readAgentMessage reads one. Messages carry private keys: the buffer is
// wiped as messages leave it and when the reader goes.
class AgentMessageReader {
 public:
  explicit AgentMessageReader(int fd);
  // Like readAgentMessage. With a deadline, waits for the socket before
  // reading: an answer is rarely there the moment a request has gone.
  std::optional<std::string> next(const AgentDeadline& deadline = {});
  // Waits as long as the peer likes for a message to begin; once a byte of
  // it is here, the whole message must arrive within `limit`.
  std::optional<std::string> nextWithin(std::chrono::steady_clock::duration limit);

 private:
  // Reads what the socket has into the free end of the buffer; false at end
  // of stream, on an error or past the deadline.
  bool fill(const AgentDeadline& deadline);

  int fd_;
  SecureBytes buffer_;
  std::size_t begin_ = 0;  // the unread bytes are [begin_, end_)
  std::size_t end_ = 0;
};
// Writes one framed message; false on failure, past the deadline or when it
// is too long.
bool writeAgentMessage(int fd, std::string_view message, const AgentDeadline& deadline = {});

}  // namespace dorv
