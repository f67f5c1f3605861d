// The agent's in-memory keyring and its request handler.
//
// One mutex guards the keyring; every operation is atomic. Keys may carry an
// expiry and are dropped once past it whenever identities are listed or a
// signature is asked for. While locked, identities come back empty and every
// change or signature fails; unlocking compares the passphrase in constant time.
//
// Requests answered (message numbers in agent_protocol.h): request identities,
// sign (flags 0, rsa-sha2-256, rsa-sha2-512), add and add-constrained (lifetime
// only), remove, remove all, lock, unlock; extensions fail; protocol 1's
// identities request gets an empty list and its remove-all succeeds; any other
// number fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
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

class Keyring {
 public:
  using Clock = std::chrono::steady_clock;

  // Adds a key; an entry with the same public key is replaced. A key that
  // fails SshKey::checkHeld is refused.
  Status add(SshKey key, std::string comment, std::optional<Clock::time_point> expiry = {});
  // Replaces every entry by `keys` (comment, no expiry) in one step, so no
  // client ever sees a partial set; keys already checked. Fails when locked.
  Status replaceAll(std::vector<std::pair<SshKey, std::string>> keys);
  std::vector<AgentIdentity> identities();
  Result<std::string> sign(std::string_view publicBlob, std::string_view data, std::uint32_t flags);
  // Removes every entry with this public key.
  Status remove(std::string_view publicBlob);
  Status removeAll();
  Status lock(const SecureBytes& passphrase);
  Status unlock(const SecureBytes& passphrase);

 private:
  struct Entry {
    SshKey key;
    std::string comment;
    std::optional<Clock::time_point> expiry;
  };
  void dropExpired();

  std::mutex mutex_;
  std::vector<Entry> entries_;
  bool locked_ = false;
  SecureBytes passphrase_;
};

// Called for each request answered with SSH_AGENT_FAILURE that is logged.
using AgentFailureLog = std::function<void(int request, const std::string& cause)>;

// The reply to one request message (without its length).
std::string handleAgentRequest(Keyring& keyring, std::string_view request,
                               const AgentFailureLog& logFailure);

// "YYYY/MM/DD HH:MM:SS agent <request>: <cause>\n" in local time.
std::string agentFailureLine(std::time_t when, int request, const std::string& cause);
// Writes agentFailureLine for now on standard error.
void logAgentFailure(int request, const std::string& cause);

}  // namespace dorv
