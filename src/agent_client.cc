/*
 * Talks to an SSH agent over its Unix socket. connect opens the socket with a send timeout, and
 * every request then goes through exchange, which writes one framed message and reads one framed
 * reply. The typed requests build their message with WireWriter. sign, identities and extensions
 * parse the reply with WireReader, while addIdentity and removeIdentity only need the success byte
 * that simpleRequest checks. A connect or exchange that runs out of time becomes the kAgentSilent
 * error naming the socket path, so callers can tell a silent peer from an agent that refuses.
 */
#include "agent_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>

#include "ssh_wire.h"
#include "text.h"

namespace dorv {
namespace {

// Tagged with kAgentSilent so that callers can match on the kind rather than on the message text.
Error silentAgent(const std::string& path) {
  return Error("the agent at " + visible(path) + " does not answer").withKind(kAgentSilent);
}

}  // namespace

Result<AgentClient> AgentClient::connect(const std::string& socketPath) {
  Result<sockaddr_un> addr = unixSocketAddress(socketPath);
  if (!addr) return addr.error();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return osError("socket", socketPath, errno);
  // A listener that never accepts fills its queue, and connecting then waits
  // for room; the send timeout bounds that wait on a Unix socket.
  const timeval limit{kAgentAnswerSeconds, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
    // With SO_SNDTIMEO set, a connect that waits past the limit fails with one of these codes
    // instead of blocking, and it is reported as a silent agent rather than as an OS error.
    if (errno == EAGAIN || errno == EINPROGRESS) return silentAgent(socketPath);
    return osError("dial unix", socketPath, errno);
  }
  return AgentClient(std::move(fd), socketPath);
}

Result<std::string> AgentClient::exchange(std::string_view request) {
  // One deadline covers both the write and the read, so a peer that answers slowly in pieces
  // cannot stretch the total past kAgentAnswerSeconds.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kAgentAnswerSeconds);
  // Built once so that both timeout branches below return the same error.
  const Error silent = silentAgent(path_);
  if (!writeAgentMessage(fd_.get(), request, deadline)) {
    if (errno == ETIMEDOUT) return silent;
    return Error("agent: could not send the request");
  }
  std::optional<std::string> reply = reader_.next(deadline);
  if (!reply) {
    if (errno == ETIMEDOUT) return silent;
    return Error("agent: connection closed without an answer");
  }
  return std::move(*reply);
}

Status AgentClient::simpleRequest(const std::string& message) {
  Result<std::string> reply = exchange(message);
  if (!reply) return reply.error();
  // Only the SSH_AGENT_SUCCESS number counts as acceptance; failure or any other first byte
  // becomes a refusal.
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
  // Accepted only when the first byte is the sign response and a complete string follows it; the
  // signature is copied out of the reply before returning.
  if (!number || *number != agentmsg::kSignResponse || !signature) {
    return Error("agent refused to sign");
  }
  return std::string(*signature);
}

Status AgentClient::addIdentity(const SshKey& key, std::string_view comment,
                                std::uint32_t lifetimeSeconds) {
  WireWriter w;
  // A lifetime of 0 picks the plain add; any other value picks the constrained form, whose
  // lifetime constraint goes after the comment.
  w.byte(lifetimeSeconds == 0 ? agentmsg::kAddIdentity : agentmsg::kAddIdConstrained);
  Result<std::string> fields = key.agentAddFields();
  if (!fields) return fields.error();
  w.raw(*fields);
  // The serialized private fields are wiped once they have been appended to the message.
  wipe(*fields);
  w.string(comment);
  if (lifetimeSeconds != 0) {
    w.byte(agentmsg::kConstrainLifetime);
    w.u32(lifetimeSeconds);
  }
  return simpleRequest(w.data());
}

Result<std::vector<AgentIdentity>> AgentClient::identities() {
  // The request is just the single message-number byte, with no payload.
  const std::string request(1, static_cast<char>(agentmsg::kRequestIdentities));
  Result<std::string> reply = exchange(request);
  if (!reply) return reply.error();
  WireReader in(*reply);
  auto number = in.byte();
  auto count = in.u32();
  if (!number || *number != agentmsg::kIdentitiesAnswer || !count) {
    return Error("agent refused to list its keys");
  }
  std::vector<AgentIdentity> out;
  // The count is the peer's word: entries are read as they come, never reserved for.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto blob = in.string();
    auto comment = in.string();
    if (!blob || !comment) return Error("agent sent a malformed list of keys");
    out.push_back({std::string(*blob), std::string(*comment)});
  }
  return out;
}

Result<std::vector<std::string>> AgentClient::extensions() {
  WireWriter w;
  w.byte(agentmsg::kExtension);
  w.string("query");
  Result<std::string> reply = exchange(w.data());
  if (!reply) return reply.error();
  WireReader in(*reply);
  const auto number = in.byte();
  const auto name = in.string();
  std::vector<std::string> out;
  // Older agents answer with SSH_AGENT_SUCCESS, newer with the extension response.
  if (!number || (*number != agentmsg::kExtensionResponse && *number != agentmsg::kSuccess) ||
      !name || *name != "query") {
    // An agent that refuses, or that answers for a different extension, yields an empty list
    // rather than an error.
    return out;
  }
  // Every string that remains up to the end of the reply is one extension name.
  while (!in.empty()) {
    const auto extension = in.string();
    if (!extension) return Error("agent sent a malformed list of extensions");
    out.emplace_back(*extension);
  }
  return out;
}

Status AgentClient::removeIdentity(std::string_view publicBlob) {
  WireWriter w;
  w.byte(agentmsg::kRemoveIdentity);
  w.string(publicBlob);
  return simpleRequest(w.data());
}

}  // namespace dorv
