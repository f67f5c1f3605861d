/*
 * Implements session bindings and the rules for vault keys. bind builds a per-connection chain of
 * verified bindings and sets a lasting refused flag on any failure. readUserauthRequest decides
 * whether data to be signed is a login with the signing key. judgeSignature combines the last
 * binding, that parse and the known-hosts snapshot stored at bind time into an allow or refuse
 * verdict with a "where" text. ShownKeys reads the bindings once and answers, key by key, whether
 * the connection lists that key.
 */
#include "agent_binding.h"

#include <openssl/crypto.h>

#include "host_key.h"
#include "ssh_wire.h"
#include "text.h"

namespace dorv {
namespace {

constexpr std::uint8_t kUserauthRequest = 50;  // SSH_MSG_USERAUTH_REQUEST
constexpr std::string_view kHostboundMethod = "publickey-hostbound-v00@openssh.com";

// The size check returns early on a length mismatch. Equal lengths are compared with
// CRYPTO_memcmp, whose time does not depend on where the bytes differ.
bool sameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Whether `algorithm` is a signature algorithm of a key whose blob has this type.
bool algorithmFitsKey(std::string_view algorithm, std::string_view keyType) {
  // A key type always fits itself. An "ssh-rsa" blob also fits the two SHA-2 RSA algorithms, and
  // the RSA certificate type fits their certificate forms. For example, "ssh-ed25519" with an RSA
  // blob gives false.
  if (algorithm == keyType) return true;
  if (keyType == "ssh-rsa") return algorithm == "rsa-sha2-256" || algorithm == "rsa-sha2-512";
  if (keyType == "ssh-rsa-cert-v01@openssh.com") {
    return algorithm == "rsa-sha2-256-cert-v01@openssh.com" ||
           algorithm == "rsa-sha2-512-cert-v01@openssh.com";
  }
  return false;
}

// Joins the key's hosts with ", ", each escaped by visible, for the refusal text.
std::string hostList(const std::vector<std::string>& hosts) {
  std::string out;
  for (const std::string& h : hosts) out += (out.empty() ? "" : ", ") + visible(h);
  return out;
}

}  // namespace

// Sets refused_ and never clears it. Every later bind, and every vault key, then sees a marked
// connection.
Status SessionBindings::refuse(const std::string& why) {
  refused_ = true;
  return Error("session binding refused: " + why);
}

Status SessionBindings::bind(std::string_view hostKey, std::string_view sessionId,
                             std::string_view signature, bool forwarded,
                             std::shared_ptr<const KnownHosts> known) {
  // The lambda shadows the member function so that each exit below both marks the connection and
  // adds the common prefix.
  auto refuse = [this](const std::string& why) { return this->refuse(why); };
  if (refused_) return refuse("an earlier binding on this connection was refused");
  // An empty identifier or one over 128 bytes is refused. The chain check refuses the seventeenth
  // binding, since 16 are already held.
  if (sessionId.empty() || sessionId.size() > kMaxSessionIdBytes) {
    return refuse("a session identifier of " + std::to_string(sessionId.size()) + " bytes");
  }
  if (chain_.size() >= kMaxSessionBindings) {
    return refuse("more than " + std::to_string(kMaxSessionBindings) + " bindings");
  }
  // Only the last binding can be for authentication, because a non-forwarded binding refuses
  // everything after it. Any earlier binding with the same identifier is also refused, compared
  // with sameBytes.
  for (const SessionBinding& b : chain_) {
    if (!b.forwarded) return refuse("the connection is already bound for authentication");
    if (sameBytes(b.sessionId, sessionId)) return refuse("the session identifier is bound already");
  }
  // The signature is checked only after the cheaper structural rules. A binding is stored only
  // after all the checks pass.
  if (Status s = verifyHostSignature(hostKey, sessionId, signature); !s) {
    return refuse(s.error().message());
  }
  chain_.push_back({std::string(hostKey), std::string(sessionId), forwarded});
  // A null snapshot keeps the one from an earlier bind, or the empty KnownHosts a new connection
  // starts with.
  if (known) known_ = std::move(known);
  return {};
}

std::optional<UserauthRequest> readUserauthRequest(std::string_view data,
                                                   std::string_view keyBlob) {
  WireReader in(data);
  UserauthRequest request;
  // Fields are read in RFC 4252 order. WireReader yields an empty optional once the data runs out,
  // and the combined test below turns any such field into nullopt.
  const auto sessionId = in.string();
  const auto type = in.byte();
  const auto user = in.string();
  const auto service = in.string();
  const auto method = in.string();
  const auto signatureFollows = in.byte();
  const auto algorithm = in.string();
  const auto key = in.string();
  // The key in the request must be the very blob being signed with. The user name is not checked
  // and is only carried out.
  if (!sessionId || !type || !user || !service || !method || !signatureFollows || !algorithm ||
      !key || sessionId->empty() || *type != kUserauthRequest || *service != "ssh-connection" ||
      *signatureFollows != 1 || !sameBytes(*key, keyBlob)) {
    return std::nullopt;
  }
  // The blob's first string is its key type, which decides which signature algorithms fit.
  WireReader blob(keyBlob);
  const auto keyType = blob.string();
  if (!keyType || !algorithmFitsKey(*algorithm, *keyType)) return std::nullopt;
  // Only the hostbound method carries a trailing host key, and it must be non-empty. Any method
  // other than these two is not a login.
  if (*method == kHostboundMethod) {
    const auto hostKey = in.string();
    if (!hostKey || hostKey->empty()) return std::nullopt;
    request.hostKey = std::string(*hostKey);
  } else if (*method != "publickey") {
    return std::nullopt;
  }
  // Trailing bytes after the last field make the data something other than a login.
  if (!in.empty()) return std::nullopt;
  request.sessionId = std::string(*sessionId);
  request.user = std::string(*user);
  return request;
}

SignVerdict judgeSignature(const SessionBindings& bindings, const KeyUse& use,
                           std::string_view keyBlob, std::string_view data) {
  SignVerdict verdict;
  // An unbound connection behaves as a local agent. It signs anything and leaves "where" empty,
  // except that a refused connection stops vault keys.
  if (!bindings.bound()) {
    verdict.allowed = !bindings.refused() || !use.vault;
    if (!verdict.allowed) verdict.reason = "a session binding on this connection was refused";
    return verdict;
  }
  const SessionBinding& last = bindings.chain().back();
  const std::optional<UserauthRequest> request = readUserauthRequest(data, keyBlob);
  const std::string fingerprint = hostKeyFingerprint(last.hostKey);
  // When the data is a login, "where" names the user and the bound host's fingerprint. Otherwise
  // it holds the fingerprint alone.
  verdict.where = request ? visible(request->user) + "@" + fingerprint : fingerprint;
  // Every rule below refuses only vault keys. A key added through the socket stays allowed with
  // the same "where", and its reason stays empty.
  auto refuse = [&](std::string why) {
    verdict.allowed = !use.vault;
    if (use.vault) verdict.reason = std::move(why);
    return verdict;
  };
  if (bindings.refused()) return refuse("a session binding on this connection was refused");
  if (!request) return refuse("only logins are signed on a bound connection");
  if (!sameBytes(request->sessionId, last.sessionId)) {
    return refuse("the session identifier is not the connection's last binding");
  }
  if (last.forwarded) return refuse("the connection is bound for forwarding, not for a login");
  if (!request->hostKey.empty() && !sameBytes(request->hostKey, last.hostKey)) {
    return refuse("the request names another host key than the binding");
  }
  // With a forwarding hop before the last binding, a login must use the hostbound method, so that
  // its host key is compared above.
  if (bindings.chain().size() > 1 && request->hostKey.empty()) {
    return refuse("a login through a forwarded agent must name its host key");
  }
  // Non-vault keys skip the known-hosts test entirely.
  if (!use.vault) {
    verdict.allowed = true;
    return verdict;
  }
  // When a known-hosts file could not be read, its description becomes the refusal reason.
  if (!bindings.knownHosts().unreadable().empty())
    return refuse(bindings.knownHosts().unreadable());
  // The first of the key's hosts whose known-hosts lines hold the bound host key allows the
  // signature. "where" then names that host instead of the fingerprint.
  for (const std::string& host : use.hosts) {
    if (bindings.knownHosts().lists(host, last.hostKey)) {
      verdict.allowed = true;
      verdict.where = visible(request->user) + "@" + visible(host);
      return verdict;
    }
  }
  if (use.hosts.empty()) return refuse("its record names no host");
  return refuse("host key " + fingerprint + " is not listed in known_hosts for " +
                hostList(use.hosts));
}

ShownKeys::ShownKeys(const SessionBindings& bindings) {
  // Refusal is checked before binding, so a connection that was refused without any binding still
  // hides vault keys. An unbound connection keeps the default Rule::kAll.
  if (bindings.refused()) {
    rule_ = Rule::kNoVaultKeys;
  } else if (bindings.bound()) {
    const SessionBinding& last = bindings.chain().back();
    rule_ = last.forwarded ? Rule::kForwarded : Rule::kAuthenticating;
    // The known-hosts lines for the last host key are looked up once here, so each shown call only
    // tests host names against them.
    lastHostKey_ = bindings.knownHosts().linesOf(last.hostKey);
  }
}

bool ShownKeys::shown(const KeyUse& use) const {
  if (!use.vault) return true;
  switch (rule_) {
    case Rule::kAll:
      return true;
    case Rule::kNoVaultKeys:
      return false;
    // A vault key is listed past a forwarding hop when at least one of its hosts is not served by
    // that hop's host key. A key whose only host is the hop, or that names no host, is hidden.
    case Rule::kForwarded:
      for (const std::string& host : use.hosts) {
        if (!lastHostKey_.lists(host)) return true;
      }
      return false;
    // The mirror of judgeSignature's host rule: a key is listed for a login only when one of its
    // hosts lists the bound host key.
    case Rule::kAuthenticating:
      for (const std::string& host : use.hosts) {
        if (lastHostKey_.lists(host)) return true;
      }
      return false;
  }
  return false;
}

// Builds a new ShownKeys for each call. Listing many keys is cheaper with one ShownKeys held
// across them.
bool shownOnConnection(const SessionBindings& bindings, const KeyUse& use) {
  return ShownKeys(bindings).shown(use);
}

}  // namespace dorv
