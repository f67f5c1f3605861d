// Session bindings (OpenSSH's session-bind@openssh.com agent extension) and
// the rule that binds each vault key to its own hosts.
//
// A client binds its agent connection to the SSH session it serves: the
// server's host key, the session identifier, the server's signature over it
// and whether the connection is being forwarded to that server. A forwarded
// agent collects one binding per hop; the last one names where a signature
// goes. Each binding is verified, a session identifier may appear only once
// on a connection, and nothing may be bound after a binding for
// authentication (which ends the chain). A refused binding marks the
// connection for good: vault keys neither sign nor show on it.
//
// A vault key (KeyUse::vault) on a connection:
// - never bound: signs anything, as a local agent does;
// - bound: signs only a user authentication request whose session
//   identifier is the last binding's, when that binding is for
//   authentication, its host key is listed in the known-hosts files for one
//   of the key's hosts, and the host key the request names (the
//   publickey-hostbound method) is that same key; after more than one hop the
//   request must name it. Anything else (an SSHSIG for Git) is refused;
// - listed unless the connection is marked; when its last binding forwards it,
//   unless that host is the only host of the key (a host the agent is
//   forwarded to sees only the keys it could use to go on elsewhere); when
//   its last binding is for authentication, only when the known-hosts files
//   list that binding's host key for one of the key's hosts (the host rule
//   for signing), so that a login is offered only the keys that may sign it
//   and a server's limit of authentication attempts is not spent on others.
// Keys that clients add through the socket are not vault keys and sign as
// they always did.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_keyring.h"
#include "known_hosts.h"
#include "result.h"

namespace dorv {

// OpenSSH's own bounds: an exchange hash is at most 64 bytes today.
inline constexpr std::size_t kMaxSessionIdBytes = 128;
inline constexpr std::size_t kMaxSessionBindings = 16;

struct SessionBinding {
  std::string hostKey;  // public key blob
  std::string sessionId;
  bool forwarded = false;
};

class SessionBindings {
 public:
  // Verifies and records one binding; any refusal marks the connection.
  // `known` is what the known-hosts files say at this moment.
  Status bind(std::string_view hostKey, std::string_view sessionId, std::string_view signature,
              bool forwarded, std::shared_ptr<const KnownHosts> known);
  // Marks the connection for a binding that could not even be read.
  Status refuse(const std::string& why);
  bool bound() const { return !chain_.empty(); }
  bool refused() const { return refused_; }
  const std::vector<SessionBinding>& chain() const { return chain_; }
  const KnownHosts& knownHosts() const { return *known_; }

 private:
  std::vector<SessionBinding> chain_;
  bool refused_ = false;
  std::shared_ptr<const KnownHosts> known_ = std::make_shared<KnownHosts>();
};

// The parts of an SSH user authentication request (RFC 4252 section 7, or
// OpenSSH's publickey-hostbound-v00@openssh.com method) that an agent is
// asked to sign with the key `keyBlob`; nullopt for anything else.
struct UserauthRequest {
  std::string sessionId, user;
  std::string hostKey;  // empty for the plain publickey method
};
std::optional<UserauthRequest> readUserauthRequest(std::string_view data, std::string_view keyBlob);

// Whether, and for where, a key may sign `data` on a connection.
struct SignVerdict {
  bool allowed = false;
  std::string where;   // "user@host", "user@SHA256:…" (escaped); empty for local use
  std::string reason;  // why not, when refused
};
SignVerdict judgeSignature(const SessionBindings& bindings, const KeyUse& use,
                           std::string_view keyBlob, std::string_view data);

// Which keys a connection lists: the bindings are looked at once, then each
// key is asked. Valid while `bindings` lives and is not bound again.
class ShownKeys {
 public:
  explicit ShownKeys(const SessionBindings& bindings);
  bool shown(const KeyUse& use) const;

 private:
  enum class Rule { kAll, kNoVaultKeys, kForwarded, kAuthenticating };
  Rule rule_ = Rule::kAll;
  KnownHosts::KeyLines lastHostKey_;
};

// Whether a key is listed on a connection.
bool shownOnConnection(const SessionBindings& bindings, const KeyUse& use);

}  // namespace dorv
