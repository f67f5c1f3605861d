// dorv agent: a persistent SSH agent serving every vault SSH key, and the
// files that point the OpenSSH client at it (layout in agent_paths.h,
// hosts.conf in host_entry.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent_keyring.h"
#include "config.h"
#include "result.h"
#include "secure_buffer.h"
#include "ssh_key.h"

namespace dorv {

inline constexpr std::int64_t kDefaultRefreshSeconds = 300;
// The refresh timer keeps its period in signed 64-bit nanoseconds; a larger
// interval is clamped to the largest it can hold.
inline constexpr std::int64_t kMaxRefreshSeconds = INT64_MAX / 1'000'000'000;

inline constexpr const char* kHostsHeader = "# managed by dorv agent — do not edit\n\n";

// The interval from "--refresh N" (the last valid pair wins), clamped.
std::int64_t scanRefreshInterval(const std::vector<std::string>& args);

// An alias from a record's "alias" is one Host pattern and one file name:
// ASCII letters, digits, ".", "_" and "-", and not "." or "..".
bool isUsableAlias(std::string_view alias);

// The keys parsed at the last reload, by a keyed hash of their private key
// text, so that a reload parses only the records that changed. The process
// holds these keys in its keyring anyway; the cache holds nothing more.
class ParsedKeyCache {
 public:
  ParsedKeyCache();
  const SshKey* find(const SecureBytes& keyText) const;
  // Starts the set of the next reload; keys not put again are forgotten.
  void beginReload();
  void put(const SecureBytes& keyText, const SshKey& key);

 private:
  std::string digest(const SecureBytes& keyText) const;
  SecureBytes hashKey_;
  std::map<std::string, SshKey> previous_, current_;
};

// Fetches every record, holds the keys of the "ssh_key" records in the
// keyring (replacing all it held, in one step) and writes their public key
// files and hosts.conf. Returns the number of keys held; the vault's errors
// are returned before anything is touched. With a cache, unchanged keys are
// not parsed again.
Result<int> agentReload(Keyring& keyring, Config& config, const SecureBytes& sharedSecret,
                        ParsedKeyCache* cache = nullptr);

}  // namespace dorv
