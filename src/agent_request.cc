#include "agent_request.h"

#include <ctime>

#include "agent_protocol.h"
#include "output.h"
#include "ssh_wire.h"

namespace dorv {
namespace {

std::string single(std::uint8_t number) {
  return std::string(1, static_cast<char>(number));
}

}  // namespace

std::string agentFailureLine(std::time_t when, int request, const std::string& cause) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(stamp) + " agent " + std::to_string(request) + ": " + cause + "\n";
}

void logAgentFailure(int request, const std::string& cause) {
  writeErr(agentFailureLine(std::time(nullptr), request, cause));
}

std::string handleAgentRequest(Keyring& keyring, std::string_view request,
                               const AgentFailureLog& logFailure) {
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
      const auto list = keyring.identities();
      WireWriter w;
      w.byte(agentmsg::kIdentitiesAnswer);
      w.u32(static_cast<std::uint32_t>(list.size()));
      for (const auto& id : list) {
        w.string(id.publicBlob);
        w.string(id.comment);
      }
      return w.take();
    }
    case agentmsg::kSignRequest: {
      auto blob = in.string(), data = in.string();
      auto flags = in.u32();
      if (!blob || !data || !flags) return failure(malformed);
      Result<std::string> signature = keyring.sign(*blob, *data, *flags);
      if (!signature) return failure(signature.error());
      WireWriter w;
      w.byte(agentmsg::kSignResponse);
      w.string(*signature);
      return w.take();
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
