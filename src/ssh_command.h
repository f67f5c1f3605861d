// The pieces of `dorv ssh` that can be tested without a terminal: the argument
// scan and the choice of the record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "result.h"
#include "service.h"

namespace dorv {

inline constexpr std::int64_t kDefaultKeyLifetime = 300;
inline constexpr std::int64_t kMaxKeyLifetime = 4294967295;  // the protocol's uint32 field

struct SSHArguments {
  std::int64_t ttl = kDefaultKeyLifetime;
  std::string name;
  std::vector<std::string> extra;  // for ssh, in order
};

// "--ttl N" pairs anywhere (also after "--") set the lifetime; the first
// positional is the name; a "--" right after it is dropped. Fails with the
// usage text when there is no name, and when the lifetime is out of range.
Result<SSHArguments> scanSSHArguments(const std::vector<std::string>& args);

// The one "ssh_key" record whose lower-cased title equals the lower-cased name,
// else the one that contains it. Several candidates are listed on standard
// error (exact matches first) and the choice fails.
Result<credential> pickSSHCredential(const std::vector<credential>& records,
                                     const std::string& name);

}  // namespace dorv
