#include "agent_keyring.h"

#include <algorithm>
#include <ctime>

#include "agent_protocol.h"
#include "output.h"
#include "ssh_wire.h"

namespace dorv {
namespace {

Error locked() {
  return Error("agent is locked").withKind(kKeyringLocked);
}

std::string single(std::uint8_t number) {
  return std::string(1, static_cast<char>(number));
}

}  // namespace

void Keyring::dropExpired() {
  const auto now = Clock::now();
  std::erase_if(entries_, [&](const Entry& e) { return e.expiry && *e.expiry <= now; });
}

Status Keyring::add(SshKey key, std::string comment, std::optional<Clock::time_point> expiry) {
  if (Status s = key.checkHeld(); !s) return s;
  std::lock_guard lock(mutex_);
  if (locked_) return locked();
  for (auto& e : entries_) {
    if (e.key.publicBlob() == key.publicBlob()) {
      e = Entry{std::move(key), std::move(comment), expiry};
      return {};
    }
  }
  entries_.push_back(Entry{std::move(key), std::move(comment), expiry});
  return {};
}

Status Keyring::replaceAll(std::vector<std::pair<SshKey, std::string>> keys) {
  std::vector<Entry> fresh;
  for (auto& [key, comment] : keys) {
    auto same = std::find_if(fresh.begin(), fresh.end(), [&](const Entry& e) {
      return e.key.publicBlob() == key.publicBlob();
    });
    if (same != fresh.end()) {
      *same = Entry{std::move(key), std::move(comment), std::nullopt};
    } else {
      fresh.push_back(Entry{std::move(key), std::move(comment), std::nullopt});
    }
  }
  std::lock_guard lock(mutex_);
  if (locked_) return locked();
  entries_.swap(fresh);
  return {};
}

std::vector<AgentIdentity> Keyring::identities() {
  std::lock_guard lock(mutex_);
  dropExpired();
  std::vector<AgentIdentity> out;
  if (locked_) return out;
  for (const auto& e : entries_) out.push_back({e.key.publicBlob(), e.comment});
  return out;
}

Result<std::string> Keyring::sign(std::string_view publicBlob, std::string_view data,
                                  std::uint32_t flags) {
  std::optional<SshKey> key;
  {
    std::lock_guard lock(mutex_);
    dropExpired();
    if (locked_) return locked();
    for (const auto& e : entries_) {
      if (e.key.publicBlob() == publicBlob) key = e.key;
    }
  }
  if (!key) return Error("key not found");
  // The key is immutable and shared: signing needs no lock, so connections sign in parallel.
  return key->sign(data, flags);
}

Status Keyring::remove(std::string_view publicBlob) {
  std::lock_guard lock(mutex_);
  if (locked_) return locked();
  const auto removed =
      std::erase_if(entries_, [&](const Entry& e) { return e.key.publicBlob() == publicBlob; });
  if (removed == 0) return Error("key not found");
  return {};
}

Status Keyring::removeAll() {
  std::lock_guard lock(mutex_);
  if (locked_) return locked();
  entries_.clear();
  return {};
}

Status Keyring::lock(const SecureBytes& passphrase) {
  std::lock_guard lock(mutex_);
  if (locked_) return Error("agent is already locked").withKind(kKeyringLocked);
  locked_ = true;
  passphrase_ = passphrase;
  return {};
}

Status Keyring::unlock(const SecureBytes& passphrase) {
  std::lock_guard lock(mutex_);
  if (!locked_) return Error("agent is not locked");
  if (!passphrase_.equals(passphrase)) return Error("incorrect passphrase");
  locked_ = false;
  passphrase_ = SecureBytes();
  return {};
}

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
          expiry = Keyring::Clock::now() + std::chrono::seconds(*seconds);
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
