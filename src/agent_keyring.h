// The agent's in-memory keyring.
//
// One mutex guards the keyring; every operation is atomic. Keys may carry an
// expiry and are dropped once past it whenever identities are listed or a
// signature is asked for; time comes from the keyring's clock, which tests
// replace. While locked, identities come back empty and every change or
// signature fails; unlocking compares the passphrase in constant time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_protocol.h"
#include "result.h"
#include "secure_buffer.h"
#include "ssh_key.h"

namespace dorv {

// Error kind of a refusal because the keyring is locked.
inline constexpr const char* kKeyringLocked = "keyring-locked";

// What a key is for, as agent_binding.h applies it to bound connections.
struct KeyUse {
  bool vault = false;              // served from the vault, not added by a client
  std::string title;               // its first record's title, as stored
  std::vector<std::string> hosts;  // known-hosts names of its records' hosts
};

// A key as the keyring holds it.
struct HeldKey {
  SshKey key;
  std::string comment;
  KeyUse use;
};

class Keyring {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit Keyring(Now now = Clock::now) : now_(std::move(now)) {}
  Clock::time_point now() const { return now_(); }

  // Adds a key; an entry with the same public key is replaced. A key that
  // fails SshKey::checkHeld is refused.
  Status add(SshKey key, std::string comment, std::optional<Clock::time_point> expiry = {});
  // Replaces every entry by `keys` (no expiry) in one step, so no client ever
  // sees a partial set; keys already checked. Fails when locked. With
  // `changes`, stores changeCount() as it is right after, replaced or not.
  Status replaceAll(std::vector<HeldKey> keys, std::uint64_t* changes = nullptr);
  // How many times the entries or the lock have changed so far (a key added,
  // replaced, removed or expired, a lock or unlock): equal counts mean the
  // keyring is as it was.
  std::uint64_t changeCount();
  std::vector<AgentIdentity> identities();
  // The identities of the keys whose use `shown` accepts; asked under the
  // lock, so it must not call back into the keyring.
  std::vector<AgentIdentity> identities(const std::function<bool(const KeyUse&)>& shown);
  // Every key listed with what it is for.
  std::vector<HeldKey> held();
  // A copy of the key with this public blob ("key not found" when none).
  Result<HeldKey> find(std::string_view publicBlob);
  Result<std::string> sign(std::string_view publicBlob, std::string_view data, std::uint32_t flags);
  // Removes every entry with this public key.
  Status remove(std::string_view publicBlob);
  Status removeAll();
  Status lock(const SecureBytes& passphrase);
  Status unlock(const SecureBytes& passphrase);

 private:
  struct Entry {
    HeldKey held;
    std::optional<Clock::time_point> expiry;
  };
  void dropExpired();

  Now now_;
  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t changes_ = 0;
  bool locked_ = false;
  SecureBytes passphrase_;
};

}  // namespace dorv
