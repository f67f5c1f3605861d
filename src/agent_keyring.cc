/*
 * Holds the agent's keys in a vector of entries, each a HeldKey with an optional expiry, behind
 * one mutex that every method except sign takes itself. Listing, copying and finding first call
 * dropExpired, so a key at or past its expiry disappears before anything is shown or signed. Each
 * accepted change raises changes_ by one, which lets a caller compare two changeCount readings.
 * While locked_, reads return empty and changes fail with the kKeyringLocked error.
 */
#include "agent_keyring.h"

#include <algorithm>
#include <ctime>
#include <unordered_map>

namespace dorv {
namespace {

// The kind lets callers tell a refusal because of the lock from other failures.
Error locked() {
  return Error("agent is locked").withKind(kKeyringLocked);
}

}  // namespace

// The caller must hold mutex_. It counts one change for the whole batch, however many entries go,
// and none when nothing expires.
void Keyring::dropExpired() {
  const auto now = now_();
  // The comparison uses <=, so a key that expires at t+10s is still listed at t+9s and is gone at
  // exactly t+10s.
  if (std::erase_if(entries_, [&](const Entry& e) { return e.expiry && *e.expiry <= now; }) > 0) {
    ++changes_;
  }
}

Status Keyring::add(SshKey key, std::string comment, std::optional<Clock::time_point> expiry) {
  // A key is refused before the mutex is taken, so neither this refusal nor the locked refusal
  // touches changes_.
  if (Status s = key.checkHeld(); !s) return s;
  std::lock_guard lock(mutex_);
  if (locked_) return locked();
  ++changes_;
  for (auto& e : entries_) {
    if (e.held.key.publicBlob() == key.publicBlob()) {
      // The replacement keeps the old entry's position but resets its use to empty and overwrites
      // its expiry, with nullopt when none is given.
      e = Entry{{std::move(key), std::move(comment), {}}, expiry};
      return {};
    }
  }
  entries_.push_back(Entry{{std::move(key), std::move(comment), {}}, expiry});
  return {};
}

Status Keyring::replaceAll(std::vector<HeldKey> keys, std::uint64_t* changes) {
  // A key listed twice keeps its first place and its last entry.
  std::vector<Entry> fresh;
  fresh.reserve(keys.size());
  std::unordered_map<std::string_view, std::size_t> placeOf;
  for (HeldKey& key : keys) {
    // emplace leaves an existing mapping alone, so `at` keeps the first position. For a, b, a the
    // second a overwrites fresh[0].
    auto [at, first] = placeOf.emplace(key.key.publicBlob(), fresh.size());
    if (first) {
      fresh.push_back(Entry{std::move(key), std::nullopt});
    } else {
      fresh[at->second] = Entry{std::move(key), std::nullopt};
    }
  }
  std::lock_guard lock(mutex_);
  // The new list is built before the mutex is taken. While locked nothing is swapped and nothing
  // is counted.
  if (!locked_) {
    // After the swap, fresh holds the old entries. It is destroyed after the lock_guard, so
    // outside the mutex.
    entries_.swap(fresh);
    ++changes_;
  }
  if (changes != nullptr) *changes = changes_;
  if (locked_) return locked();
  return {};
}

std::uint64_t Keyring::changeCount() {
  std::lock_guard lock(mutex_);
  return changes_;
}

std::vector<AgentIdentity> Keyring::identities() {
  std::lock_guard lock(mutex_);
  // Expiry is applied before the locked check, so keys that expire while locked are still dropped
  // and counted.
  dropExpired();
  std::vector<AgentIdentity> out;
  if (locked_) return out;
  for (const auto& e : entries_) out.push_back({e.held.key.publicBlob(), e.held.comment});
  return out;
}

std::vector<AgentIdentity> Keyring::identities(const std::function<bool(const KeyUse&)>& shown) {
  std::lock_guard lock(mutex_);
  dropExpired();
  std::vector<AgentIdentity> out;
  if (locked_) return out;
  for (const auto& e : entries_) {
    if (shown(e.held.use)) out.push_back({e.held.key.publicBlob(), e.held.comment});
  }
  return out;
}

std::vector<HeldKey> Keyring::held() {
  std::lock_guard lock(mutex_);
  dropExpired();
  std::vector<HeldKey> out;
  if (locked_) return out;
  for (const auto& e : entries_) out.push_back(e.held);
  return out;
}

Result<HeldKey> Keyring::find(std::string_view publicBlob) {
  std::lock_guard lock(mutex_);
  dropExpired();
  if (locked_) return locked();
  // The search returns a copy, which stays usable after the mutex is released.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->held.key.publicBlob() == publicBlob) return it->held;
  }
  return Error("key not found");
}

Result<std::string> Keyring::sign(std::string_view publicBlob, std::string_view data,
                                  std::uint32_t flags) {
  // A locked keyring, an expired key or an unknown blob all fail here with find's error.
  Result<HeldKey> found = find(publicBlob);
  if (!found) return found.error();
  // The key is immutable and shared: signing needs no lock, so connections sign in parallel.
  return found->key.sign(data, flags);
}

Status Keyring::remove(std::string_view publicBlob) {
  std::lock_guard lock(mutex_);
  if (locked_) return locked();
  const auto removed = std::erase_if(
      entries_, [&](const Entry& e) { return e.held.key.publicBlob() == publicBlob; });
  // Removing an absent key is an error and does not count as a change.
  if (removed == 0) return Error("key not found");
  ++changes_;
  return {};
}

Status Keyring::removeAll() {
  std::lock_guard lock(mutex_);
  if (locked_) return locked();
  entries_.clear();
  // The clear is counted even when the keyring was already empty.
  ++changes_;
  return {};
}

Status Keyring::lock(const SecureBytes& passphrase) {
  std::lock_guard lock(mutex_);
  if (locked_) return Error("agent is already locked").withKind(kKeyringLocked);
  locked_ = true;
  ++changes_;
  passphrase_ = passphrase;
  return {};
}

Status Keyring::unlock(const SecureBytes& passphrase) {
  std::lock_guard lock(mutex_);
  if (!locked_) return Error("agent is not locked");
  // A wrong passphrase leaves the keyring locked and uncounted.
  if (!passphrase_.equals(passphrase)) return Error("incorrect passphrase");
  locked_ = false;
  ++changes_;
  passphrase_ = SecureBytes();
  return {};
}

}  // namespace dorv
