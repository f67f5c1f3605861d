// Time-based one-time passwords (RFC 6238 over RFC 4226's HOTP) from the key
// a record keeps under "totp", in either of two forms:
//   - an otpauth URI, "otpauth://totp/LABEL?secret=BASE32&algorithm=SHA1
//     &digits=6&period=30" ("issuer" and other parameters are ignored; the
//     scheme, the type and parameter names compare without ASCII case;
//     values are %XX-decoded; a parameter given twice is refused);
//   - the base32 secret alone.
// The secret is RFC 4648 base32: letter case, spaces and tabs ignored, "="
// padding optional, a length whose last group cannot hold whole bytes
// refused. Defaults: SHA1, 6 digits, a 30-second period.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"
#include "secure_buffer.h"

namespace dorv {

// A key text longer than this is refused before it is read.
inline constexpr std::size_t kMaxTotpKeyText = 4096;
// The longest period accepted, in seconds (one day).
inline constexpr std::int64_t kMaxTotpPeriod = 86400;

enum class TotpAlgorithm { kSha1, kSha256, kSha512 };

struct TotpKey {
  SecureBytes secret;
  TotpAlgorithm algorithm = TotpAlgorithm::kSha1;
  int digits = 6;
  std::int64_t period = 30;
};

// The secret decoded into a buffer that wipes itself. Errors never show the
// text.
Result<SecureBytes> decodeBase32(std::string_view text);

// Reads either form above. Errors name what is wrong, never the secret.
Result<TotpKey> parseTotpKey(std::string_view text);

// The code at `unixSeconds`, zero-padded to the key's digits.
std::string totpCode(const TotpKey& key, std::int64_t unixSeconds);

// How many seconds from `unixSeconds` the code stays the same (1 to period).
std::int64_t totpSecondsLeft(const TotpKey& key, std::int64_t unixSeconds);

}  // namespace dorv
