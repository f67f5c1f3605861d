#include "agent_protocol.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "secure_buffer.h"
#include "ssh_wire.h"

namespace dorv {
namespace {

constexpr std::size_t kAgentReadChunk = 64 * 1024;

bool readFull(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool writeFull(int fd, const char* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    buf += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

std::optional<std::string> readAgentMessage(int fd) {
  unsigned char header[4];
  if (!readFull(fd, reinterpret_cast<char*>(header), 4)) return std::nullopt;
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | header[3];
  if (length == 0 || length > kMaxAgentMessage) return std::nullopt;
  // The buffer grows as bytes arrive: a peer that only announces a length holds
  // no more than one chunk.
  std::string message;
  while (message.size() < length) {
    const std::size_t chunk = std::min<std::size_t>(length - message.size(), kAgentReadChunk);
    const std::size_t have = message.size();
    if (have + chunk > message.capacity()) {
      // Grown by hand so that no freed block keeps a piece of a private key.
      std::string bigger;
      bigger.reserve(std::min<std::size_t>(length, std::max(2 * message.capacity(), have + chunk)));
      bigger.append(message);
      wipe(message);
      message.swap(bigger);
    }
    message.resize(have + chunk);
    if (!readFull(fd, message.data() + have, chunk)) {
      wipe(message);
      return std::nullopt;
    }
  }
  return message;
}

bool writeAgentMessage(int fd, std::string_view message) {
  if (message.empty() || message.size() > kMaxAgentMessage) return false;
  WireWriter framed;
  framed.string(message);
  return writeFull(fd, framed.data().data(), framed.data().size());
}

Result<sockaddr_un> unixSocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace dorv
