#include "agent_request.h"

#include <ctime>

#include "agent_protocol.h"
#include "host_key.h"
#include "output.h"
#include "ssh_wire.h"
#include "text.h"

namespace dorv {
namespace {

std::string single(std::uint8_t number) {
  return std::string(1, static_cast<char>(number));
}

constexpr std::string_view kSessionBind = "session-bind@openssh.com";

// One request being answered: its number, the reader past the number, and
// what every message's handler answers with.
struct Request {
  Keyring& keyring;
  std::uint8_t number;
  WireReader& in;
  const AgentFailureLog& logFailure;
  BoundConnection* bound;  // null on a connection that does not bind keys

  // SSH_AGENT_FAILURE, logged unless the keyring is locked.
  std::string failure(const Error& cause) const {
    if (cause.kind() != kKeyringLocked && logFailure) logFailure(number, cause.message());
    return single(agentmsg::kFailure);
  }
  std::string malformed() const { return failure(Error("malformed request")); }
  std::string answer(const Status& s) const {
    return s ? single(agentmsg::kSuccess) : failure(s.error());
  }
};

std::string identitiesAnswer(const std::vector<AgentIdentity>& list) {
  WireWriter w;
  w.byte(agentmsg::kIdentitiesAnswer);
  w.u32(static_cast<std::uint32_t>(list.size()));
  for (const auto& id : list) {
    w.string(id.publicBlob);
    w.string(id.comment);
  }
  return w.take();
}

std::string signAnswer(const std::string& signature) {
  WireWriter w;
  w.byte(agentmsg::kSignResponse);
  w.string(signature);
  return w.take();
}

std::string processRequestIdentities(const Request& r) {
  if (r.bound == nullptr) return identitiesAnswer(r.keyring.identities());
  const BoundConnection& bound = *r.bound;
  const SessionBindings& bindings = bound.bindings;
  // A login offered none of the vault keys: the log says why, once for each
  // reading of the known-hosts files, however often peers ask again.
  if (bindings.bound() && !bindings.refused() && !bindings.chain().back().forwarded &&
      !bindings.knownHosts().unreadable().empty() && bound.log &&
      bindings.knownHosts().claimUnreadableNotice()) {
    bound.log("offered no vault key for " + hostKeyFingerprint(bindings.chain().back().hostKey) +
              ": " + bindings.knownHosts().unreadable() + " (peer " + bound.peer + ")");
  }
  const ShownKeys shown(bindings);
  return identitiesAnswer(
      r.keyring.identities([&shown](const KeyUse& use) { return shown.shown(use); }));
}

std::string boundSign(const Request& r, std::string_view blob, std::string_view data,
                      std::uint32_t flags) {
  BoundConnection& bound = *r.bound;
  Result<HeldKey> found = r.keyring.find(blob);
  if (!found) return r.failure(found.error());
  const SignVerdict verdict = judgeSignature(bound.bindings, found->use, blob, data);
  const std::string title = quote(found->use.vault ? found->use.title : found->comment);
  const std::string peer = " (peer " + bound.peer + ")";
  if (!verdict.allowed) {
    if (bound.log) {
      const std::string where = verdict.where.empty() ? "local use" : verdict.where;
      bound.log("refused " + title + " for " + where + ": " + verdict.reason + peer);
    }
    return single(agentmsg::kFailure);
  }
  Result<std::string> signature = found->key.sign(data, flags);
  if (!signature) return r.failure(signature.error());
  if (bound.log) {
    bound.log(verdict.where.empty() ? "signed locally with " + title + peer
                                    : "signed for " + verdict.where + " with " + title + peer);
  }
  return signAnswer(*signature);
}

std::string processSignRequest(const Request& r) {
  auto blob = r.in.string(), data = r.in.string();
  auto flags = r.in.u32();
  if (!blob || !data || !flags) return r.malformed();
  if (r.bound != nullptr) return boundSign(r, *blob, *data, *flags);
  Result<std::string> signature = r.keyring.sign(*blob, *data, *flags);
  if (!signature) return r.failure(signature.error());
  return signAnswer(*signature);
}

// Add identity and add constrained identity: the same key fields, the latter
// followed by constraints, of which only a lifetime is taken.
std::string processAddIdentity(const Request& r) {
  auto type = r.in.string();
  if (!type) return r.malformed();
  Result<SshKey> key = readPrivateFields(*type, r.in);
  if (!key) return r.failure(key.error());
  auto comment = r.in.string();
  if (!comment) return r.malformed();
  std::optional<Keyring::Clock::time_point> expiry;
  if (r.number == agentmsg::kAddIdConstrained) {
    while (!r.in.empty()) {
      const std::uint8_t constraint = *r.in.byte();
      if (constraint != agentmsg::kConstrainLifetime) {
        return r.failure(Error("unsupported constraint " + std::to_string(constraint)));
      }
      auto seconds = r.in.u32();
      if (!seconds) return r.malformed();
      expiry = r.keyring.now() + std::chrono::seconds(*seconds);
    }
  }
  return r.answer(r.keyring.add(std::move(*key), std::string(*comment), expiry));
}

std::string processRemoveIdentity(const Request& r) {
  auto blob = r.in.string();
  if (!blob) return r.malformed();
  return r.answer(r.keyring.remove(*blob));
}

std::string processRemoveAllIdentities(const Request& r) {
  return r.answer(r.keyring.removeAll());
}

// Lock and unlock: both carry the passphrase alone.
std::string processLockAgent(const Request& r) {
  auto passphrase = r.in.string();
  if (!passphrase) return r.malformed();
  const SecureBytes secret(*passphrase);
  return r.answer(r.number == agentmsg::kLock ? r.keyring.lock(secret) : r.keyring.unlock(secret));
}

std::string processSessionBind(const Request& r) {
  BoundConnection& bound = *r.bound;
  const auto hostKey = r.in.string();
  const auto sessionId = r.in.string();
  const auto signature = r.in.string();
  const auto forwarding = r.in.byte();
  Status s =
      (!hostKey || !sessionId || !signature || !forwarding || !r.in.empty() || *forwarding > 1)
          ? bound.bindings.refuse("malformed request")
          : bound.bindings.bind(*hostKey, *sessionId, *signature, *forwarding == 1,
                                bound.knownHosts->current());
  if (!s) {
    if (r.logFailure) r.logFailure(agentmsg::kExtension, s.error().message());
    return single(agentmsg::kFailure);
  }
  return single(agentmsg::kSuccess);
}

// Only a connection served with host binding takes extensions: the session
// binding, and the query that names it.
std::string processExtension(const Request& r) {
  if (r.bound == nullptr) return single(agentmsg::kFailure);  // no extensions; not worth a log line
  const auto name = r.in.string();
  if (name && *name == kSessionBind) return processSessionBind(r);
  if (name && *name == "query" && r.in.empty()) {
    WireWriter w;
    w.byte(agentmsg::kExtensionResponse);
    w.string("query");
    w.string(kSessionBind);
    return w.take();
  }
  return single(agentmsg::kFailure);
}

// Protocol 1 holds no keys here: an empty list, and nothing to remove.
std::string processRsaRequestIdentities() {
  WireWriter w;
  w.byte(agentmsg::kRsaIdentitiesAnswer);
  w.u32(0);
  return w.take();
}

std::string processRsaRemoveAllIdentities() {
  return single(agentmsg::kSuccess);
}

}  // namespace

std::string logStamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  return stamp;
}

// Every part of a line a peer could have chosen is escaped where the line is
// made; escaping the whole line again is the guard that keeps one line one
// line whatever a message forgot (text already escaped passes unchanged).
void logAgentLine(const std::string& line) {
  writeErr(logStamp(std::time(nullptr)) + visible(line) + "\n");
}

std::string agentFailureLine(std::time_t when, int request, const std::string& cause) {
  return logStamp(when) + "agent " + std::to_string(request) + ": " + visible(cause) + "\n";
}

void logAgentFailure(int request, const std::string& cause) {
  writeErr(agentFailureLine(std::time(nullptr), request, cause));
}

std::string handleAgentRequest(Keyring& keyring, std::string_view request,
                               const AgentFailureLog& logFailure, BoundConnection* bound) {
  WireReader in(request);
  const std::optional<std::uint8_t> first = in.byte();
  if (!first) {
    if (logFailure) logFailure(0, "empty request");
    return single(agentmsg::kFailure);
  }
  const Request r{keyring, *first, in, logFailure, bound};
  switch (r.number) {
    case agentmsg::kRequestIdentities:
      return processRequestIdentities(r);
    case agentmsg::kSignRequest:
      return processSignRequest(r);
    case agentmsg::kAddIdentity:
    case agentmsg::kAddIdConstrained:
      return processAddIdentity(r);
    case agentmsg::kRemoveIdentity:
      return processRemoveIdentity(r);
    case agentmsg::kRemoveAllIdentities:
      return processRemoveAllIdentities(r);
    case agentmsg::kLock:
    case agentmsg::kUnlock:
      return processLockAgent(r);
    case agentmsg::kExtension:
      return processExtension(r);
    case agentmsg::kRsaIdentitiesRequest:
      return processRsaRequestIdentities();
    case agentmsg::kRsaRemoveAll:
      return processRsaRemoveAllIdentities();
    default:
      return r.failure(Error("unknown request"));
  }
}

}  // namespace dorv
