// A client of an SSH agent's Unix socket (draft-miller-ssh-agent).
//
// Requests sent:
//   SSH_AGENTC_REQUEST_IDENTITIES (11) -> SSH_AGENT_IDENTITIES_ANSWER (12):
//                                         uint32 n, then n times (string blob, string comment)
//   SSH_AGENTC_ADD_IDENTITY (17):        type and private fields (see ssh_key.h), string comment
//   SSH_AGENTC_ADD_ID_CONSTRAINED (25):  the same, then byte 1 (lifetime), uint32 seconds
//   SSH_AGENTC_REMOVE_IDENTITY (18):     string public key blob
//   SSH_AGENTC_SIGN_REQUEST (13):        string blob, string data, uint32 flags
// answered by SSH_AGENT_SUCCESS (6) or SSH_AGENT_FAILURE (5) unless noted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent_protocol.h"
#include "file_util.h"
#include "result.h"
#include "ssh_key.h"

namespace dorv {

// How long connecting to an agent, and one exchange with it, may take. Every
// request this client sends is answered at once by a working agent (none
// asks the user to confirm), so a peer that says nothing, or half a message,
// for this long is not an agent that will answer.
inline constexpr int kAgentAnswerSeconds = 5;
// The kind of the error of an exchange that ran past kAgentAnswerSeconds.
inline constexpr const char* kAgentSilent = "agent-silent";

// A connection to an SSH agent's Unix socket.
class AgentClient {
 public:
  static Result<AgentClient> connect(const std::string& socketPath);

  // Adds the key with `comment`; a lifetime of 0 adds it without expiry.
  Status addIdentity(const SshKey& key, std::string_view comment, std::uint32_t lifetimeSeconds);
  // The keys the agent holds (SSH_AGENTC_REQUEST_IDENTITIES).
  Result<std::vector<AgentIdentity>> identities();
  Status removeIdentity(std::string_view publicBlob);
  // The signature blob the agent makes over `data` with the key `publicBlob`.
  Result<std::string> sign(std::string_view publicBlob, std::string_view data, std::uint32_t flags);
  // The extensions the agent names in answer to OpenSSH's "query" extension;
  // none for an agent that refuses the query.
  Result<std::vector<std::string>> extensions();
  // A raw exchange: one framed request, one framed reply, within
  // kAgentAnswerSeconds ("the agent at <path> does not answer" past it).
  Result<std::string> exchange(std::string_view request);

 private:
  AgentClient(Fd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)), reader_(fd_.get()) {}
  Status simpleRequest(const std::string& message);
  Fd fd_;
  std::string path_;
  AgentMessageReader reader_;  // reads fd_, whose number moves with it
};

}  // namespace dorv
