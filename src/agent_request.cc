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

std::string boundExtension(BoundConnection& bound, WireReader& in, const AgentFailureLog& log) {
  const auto name = in.string();
  if (name && *name == kSessionBind) {
    const auto hostKey = in.string();
    const auto sessionId = in.string();
    const auto signature = in.string();
    const auto forwarding = in.byte();
    Status s =
        (!hostKey || !sessionId || !signature || !forwarding || !in.empty() || *forwarding > 1)
            ? bound.bindings.refuse("malformed request")
            : bound.bindings.bind(*hostKey, *sessionId, *signature, *forwarding == 1,
                                  bound.knownHosts->current());
    if (!s) {
      if (log) log(agentmsg::kExtension, s.error().message());
      return single(agentmsg::kFailure);
    }
    return single(agentmsg::kSuccess);
  }
  if (name && *name == "query" && in.empty()) {
    WireWriter w;
    w.byte(agentmsg::kExtensionResponse);
    w.string("query");
    w.string(kSessionBind);
    return w.take();
  }
  return single(agentmsg::kFailure);
}

std::string boundSign(Keyring& keyring, BoundConnection& bound, std::string_view blob,
                      std::string_view data, std::uint32_t flags,
                      const std::function<std::string(const Error&)>& failure) {
  Result<HeldKey> found = keyring.find(blob);
  if (!found) return failure(found.error());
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
  if (!signature) return failure(signature.error());
  if (bound.log) {
    bound.log(verdict.where.empty() ? "signed locally with " + title + peer
                                    : "signed for " + verdict.where + " with " + title + peer);
  }
  return signAnswer(*signature);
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
  const std::uint8_t number = *first;
  auto failure = [&](const Error& cause) {
    if (cause.kind() != kKeyringLocked && logFailure) logFailure(number, cause.message());
    return single(agentmsg::kFailure);
  };
  auto answer = [&](const Status& s) {
    return s ? single(agentmsg::kSuccess) : failure(s.error());
  };
  const Error malformed("malformed request");

  switch (number) {
    case agentmsg::kRequestIdentities: {
      if (bound == nullptr) return identitiesAnswer(keyring.identities());
      const SessionBindings& bindings = bound->bindings;
      if (bindings.bound() && !bindings.refused() && !bindings.chain().back().forwarded &&
          !bindings.knownHosts().unreadable().empty() && bound->log) {
        // A login offered none of the vault keys: the log says why.
        bound->log("offered no vault key for " +
                   hostKeyFingerprint(bindings.chain().back().hostKey) + ": " +
                   bindings.knownHosts().unreadable() + " (peer " + bound->peer + ")");
      }
      const ShownKeys shown(bindings);
      return identitiesAnswer(
          keyring.identities([&shown](const KeyUse& use) { return shown.shown(use); }));
    }
    case agentmsg::kSignRequest: {
      auto blob = in.string(), data = in.string();
      auto flags = in.u32();
      if (!blob || !data || !flags) return failure(malformed);
      if (bound != nullptr) return boundSign(keyring, *bound, *blob, *data, *flags, failure);
      Result<std::string> signature = keyring.sign(*blob, *data, *flags);
      if (!signature) return failure(signature.error());
      return signAnswer(*signature);
    }
    case agentmsg::kAddIdentity:
    case agentmsg::kAddIdConstrained: {
      auto type = in.string();
      if (!type) return failure(malformed);
      Result<SshKey> key = readPrivateFields(*type, in);
      if (!key) return failure(key.error());
      auto comment = in.string();
      if (!comment) return failure(malformed);
      std::optional<Keyring::Clock::time_point> expiry;
      if (number == agentmsg::kAddIdConstrained) {
        while (!in.empty()) {
          const std::uint8_t constraint = *in.byte();
          if (constraint != agentmsg::kConstrainLifetime) {
            return failure(Error("unsupported constraint " + std::to_string(constraint)));
          }
          auto seconds = in.u32();
          if (!seconds) return failure(malformed);
          expiry = keyring.now() + std::chrono::seconds(*seconds);
        }
      }
      return answer(keyring.add(std::move(*key), std::string(*comment), expiry));
    }
    case agentmsg::kRemoveIdentity: {
      auto blob = in.string();
      if (!blob) return failure(malformed);
      return answer(keyring.remove(*blob));
    }
    case agentmsg::kRemoveAllIdentities:
      return answer(keyring.removeAll());
    case agentmsg::kLock:
    case agentmsg::kUnlock: {
      auto passphrase = in.string();
      if (!passphrase) return failure(malformed);
      const SecureBytes secret(*passphrase);
      return answer(number == agentmsg::kLock ? keyring.lock(secret) : keyring.unlock(secret));
    }
    case agentmsg::kExtension:
      if (bound != nullptr) return boundExtension(*bound, in, logFailure);
      return single(agentmsg::kFailure);  // no extensions; not worth a log line
    case agentmsg::kRsaIdentitiesRequest: {
      WireWriter w;
      w.byte(agentmsg::kRsaIdentitiesAnswer);
      w.u32(0);
      return w.take();
    }
    case agentmsg::kRsaRemoveAll:
      return single(agentmsg::kSuccess);
    default:
      return failure(Error("unknown request"));
  }
}

}  // namespace dorv
