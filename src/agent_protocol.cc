#include "agent_protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sodium.h>

#include "secure_buffer.h"
#include "ssh_wire.h"

namespace dorv {
namespace {

constexpr std::size_t kAgentReadChunk = 64 * 1024;
// What one read of a connection takes at most: a sign request and its
// answer, or an add request for any key but a very large RSA one.
constexpr std::size_t kAgentReadBuffer = 16 * 1024;

// Waits until `fd` is ready for `events` or the deadline passes (errno
// ETIMEDOUT then). Without a deadline it is ready at once.
bool ready(int fd, short events, const AgentDeadline& deadline) {
  if (!deadline) return true;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// With a deadline, each read and send is tried without waiting first and
// polls only when the socket is not ready: a reply's body, already there
// after its length, costs one call.
bool readFull(int fd, char* buf, std::size_t n, const AgentDeadline& deadline) {
  const int flags = deadline ? MSG_DONTWAIT : 0;
  while (n > 0) {
    const ssize_t got = ::recv(fd, buf, n, flags);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline) {
      if (!ready(fd, POLLIN, deadline)) return false;
      continue;
    }
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool writeFull(int fd, const char* buf, std::size_t n, const AgentDeadline& deadline) {
  const int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
  while (n > 0) {
    const ssize_t put = ::send(fd, buf, n, flags);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline) {
      if (!ready(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (put <= 0) return false;
    buf += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

std::uint32_t lengthOf(const unsigned char* header) {
  return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
         (std::uint32_t{header[2]} << 8) | header[3];
}

// Reads the rest of a message of `length` bytes, `message` holding its start.
// The buffer grows as bytes arrive: a peer that only announces a length holds
// no more than one chunk.
bool readRest(int fd, std::string& message, std::size_t length, const AgentDeadline& deadline) {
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
    if (!readFull(fd, message.data() + have, chunk, deadline)) {
      wipe(message);
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> readAgentMessage(int fd, const AgentDeadline& deadline) {
  unsigned char header[4];
  if (!readFull(fd, reinterpret_cast<char*>(header), 4, deadline)) return std::nullopt;
  const std::uint32_t length = lengthOf(header);
  if (length == 0 || length > kMaxAgentMessage) return std::nullopt;
  std::string message;
  if (!readRest(fd, message, length, deadline)) return std::nullopt;
  return message;
}

AgentMessageReader::AgentMessageReader(int fd) : fd_(fd), buffer_(kAgentReadBuffer) {}

bool AgentMessageReader::fill(const AgentDeadline& deadline) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buffer_.size()) {
    // Room at the end again: the unread bytes move to the front.
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    sodium_memzero(buffer_.data() + (end_ - begin_), begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (true) {
    if (deadline && !ready(fd_, POLLIN, deadline)) return false;
    const ssize_t got =
        ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, deadline ? MSG_DONTWAIT : 0);
    if (got < 0 && (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && deadline))) {
      continue;
    }
    if (got <= 0) return false;
    end_ += static_cast<std::size_t>(got);
    return true;
  }
}

std::optional<std::string> AgentMessageReader::next(const AgentDeadline& deadline) {
  while (end_ - begin_ < 4) {
    if (!fill(deadline)) return std::nullopt;
  }
  const std::uint32_t length = lengthOf(buffer_.data() + begin_);
  if (length == 0 || length > kMaxAgentMessage) return std::nullopt;
  const std::size_t start = begin_ + 4;
  const std::size_t buffered = std::min<std::size_t>(end_ - start, length);
  std::string message;
  if (buffered == length) {
    message.assign(reinterpret_cast<const char*>(buffer_.data()) + start, length);
  } else if (start + length <= buffer_.size()) {
    // The message fits where it began: the rest arrives into the buffer.
    while (end_ - start < length) {
      if (!fill(deadline)) return std::nullopt;
    }
    return next(deadline);
  } else {
    message.reserve(std::min<std::size_t>(length, kAgentReadChunk));
    message.assign(reinterpret_cast<const char*>(buffer_.data()) + start, buffered);
  }
  sodium_memzero(buffer_.data() + begin_, 4 + buffered);
  begin_ = start + buffered;
  if (message.size() < length && !readRest(fd_, message, length, deadline)) return std::nullopt;
  return message;
}

std::optional<std::string> AgentMessageReader::nextWithin(
    std::chrono::steady_clock::duration limit) {
  if (begin_ == end_ && !fill({})) return std::nullopt;
  return next(std::chrono::steady_clock::now() + limit);
}

bool writeAgentMessage(int fd, std::string_view message, const AgentDeadline& deadline) {
  if (message.empty() || message.size() > kMaxAgentMessage) return false;
  WireWriter framed;
  framed.string(message);
  return writeFull(fd, framed.data().data(), framed.data().size(), deadline);
}

Result<sockaddr_un> unixSocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace dorv
