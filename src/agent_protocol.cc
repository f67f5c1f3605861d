#include "agent_protocol.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ssh_wire.h"

namespace dorv {
namespace {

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
  std::string message(length, '\0');
  if (!readFull(fd, message.data(), length)) return std::nullopt;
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

Result<AgentClient> AgentClient::connect(const std::string& socketPath) {
  Result<sockaddr_un> addr = unixSocketAddress(socketPath);
  if (!addr) return addr.error();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return osError("socket", socketPath, errno);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
    return osError("dial unix", socketPath, errno);
  }
  return AgentClient(std::move(fd));
}

Result<std::string> AgentClient::exchange(std::string_view request) {
  if (!writeAgentMessage(fd_.get(), request)) return Error("agent: could not send the request");
  std::optional<std::string> reply = readAgentMessage(fd_.get());
  if (!reply) return Error("agent: connection closed without an answer");
  return std::move(*reply);
}

Status AgentClient::simpleRequest(const std::string& message) {
  Result<std::string> reply = exchange(message);
  if (!reply) return reply.error();
  if (static_cast<std::uint8_t>((*reply)[0]) == agentmsg::kSuccess) return {};
  return Error("agent refused the request");
}

Result<std::string> AgentClient::sign(std::string_view publicBlob, std::string_view data,
                                      std::uint32_t flags) {
  WireWriter w;
  w.byte(agentmsg::kSignRequest);
  w.string(publicBlob);
  w.string(data);
  w.u32(flags);
  Result<std::string> reply = exchange(w.data());
  if (!reply) return reply.error();
  WireReader in(*reply);
  auto number = in.byte();
  auto signature = in.string();
  if (!number || *number != agentmsg::kSignResponse || !signature) {
    return Error("agent refused to sign");
  }
  return std::string(*signature);
}

Status AgentClient::addIdentity(const SshKey& key, std::string_view comment,
                                std::uint32_t lifetimeSeconds) {
  WireWriter w;
  w.byte(lifetimeSeconds == 0 ? agentmsg::kAddIdentity : agentmsg::kAddIdConstrained);
  w.raw(key.agentAddFields());
  w.string(comment);
  if (lifetimeSeconds != 0) {
    w.byte(agentmsg::kConstrainLifetime);
    w.u32(lifetimeSeconds);
  }
  return simpleRequest(w.data());
}

Status AgentClient::removeIdentity(std::string_view publicBlob) {
  WireWriter w;
  w.byte(agentmsg::kRemoveIdentity);
  w.string(publicBlob);
  return simpleRequest(w.data());
}

}  // namespace dorv
