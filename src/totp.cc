/*
 * Turns TOTP key text into a TotpKey and derives codes from it. parseTotpKey caps and trims the
 * text, then either hands an otpauth URI to parseUri, which reads secret, algorithm, digits and
 * period from the query, or decodes bare base32 through decodeBase32. totpCode MACs the period
 * counter with HMAC and truncates the result to the key's digits. totpSecondsLeft gives the
 * seconds until the next period.
 */
#include "totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <optional>

#include "text.h"

namespace dorv {
namespace {

Error uriError(std::string_view reason) {
  return Error("invalid otpauth URI: " + std::string(reason));
}

// A small whole number of at most 9 digits; nothing else.
std::optional<std::int64_t> smallNumber(std::string_view text) {
  // At most 9 digits and no sign means the value always fits and parseDecimalInt64 cannot fail; +6
  // and 1234567890 are refused here.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != text.npos) {
    return std::nullopt;
  }
  return parseDecimalInt64(text);
}

Result<TotpKey> parseUri(std::string_view uri) {
  constexpr std::string_view kScheme = "otpauth://";
  // The caller has already matched the 10-byte scheme case-insensitively, so it is dropped
  // unchecked.
  std::string_view rest = uri.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view type = rest.substr(0, slash);
  if (!equalsAsciiNoCase(type, "totp")) {
    return uriError("the type is " + quote(type) + ", only totp is supported");
  }
  const std::size_t question = rest.find('?');
  if (question == std::string_view::npos) return uriError("no secret");
  std::string_view query = rest.substr(question + 1);
  if (const std::size_t hash = query.find('#'); hash != std::string_view::npos) {
    query = query.substr(0, hash);
  }

  TotpKey key;
  bool seenSecret = false, seenAlgorithm = false, seenDigits = false, seenPeriod = false;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs from && or a trailing & are skipped, and a pair without = gets an empty value.
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view raw = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    bool* seen = equalsAsciiNoCase(name, "secret")      ? &seenSecret
                 : equalsAsciiNoCase(name, "algorithm") ? &seenAlgorithm
                 : equalsAsciiNoCase(name, "digits")    ? &seenDigits
                 : equalsAsciiNoCase(name, "period")    ? &seenPeriod
                                                        : nullptr;
    if (seen == nullptr) continue;  // issuer, image and the like
    // Names match case-insensitively, so secret followed by SECRET counts as one name given twice.
    if (*seen) return uriError(lowerCase(name) + " given twice");
    *seen = true;
    std::string value;
    // Clears the decoded value on every exit from this iteration, error returns included, since it
    // may hold the secret.
    struct Wiped {
      std::string& text;
      ~Wiped() { wipe(text); }
    } wiped{value};
    if (!percentDecode(raw, value)) return uriError("a malformed %-escape in " + lowerCase(name));
    if (seen == &seenSecret) {
      Result<SecureBytes> secret = decodeBase32(value);
      if (!secret) return secret.error();
      key.secret = std::move(*secret);
    } else if (seen == &seenAlgorithm) {
      if (equalsAsciiNoCase(value, "SHA1")) {
        key.algorithm = TotpAlgorithm::kSha1;
      } else if (equalsAsciiNoCase(value, "SHA256")) {
        key.algorithm = TotpAlgorithm::kSha256;
      } else if (equalsAsciiNoCase(value, "SHA512")) {
        key.algorithm = TotpAlgorithm::kSha512;
      } else {
        return uriError("algorithm " + quote(value) + " is not SHA1, SHA256 or SHA512");
      }
    } else if (seen == &seenDigits) {
      const std::optional<std::int64_t> digits = smallNumber(value);
      if (!digits || *digits < 6 || *digits > 8) {
        return uriError("digits " + quote(value) + " is not 6, 7 or 8");
      }
      key.digits = static_cast<int>(*digits);
    } else {
      const std::optional<std::int64_t> period = smallNumber(value);
      if (!period || *period < 1 || *period > kMaxTotpPeriod) {
        return uriError("period " + quote(value) + " is not a number of seconds from 1 to " +
                        std::to_string(kMaxTotpPeriod));
      }
      key.period = *period;
    }
  }
  if (!seenSecret) return uriError("no secret");
  return key;
}

}  // namespace

Result<SecureBytes> decodeBase32(std::string_view text) {
  // Every 8 symbols yield 5 bytes, so this rounded-up size covers each byte written.
  SecureBytes out(text.size() * 5 / 8 + 1);
  std::size_t size = 0;
  std::uint32_t bits = 0;
  int held = 0;
  std::size_t symbols = 0;
  bool padding = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    if (c >= 'a' && c <= 'z') value = c - 'a';
    if (c >= '2' && c <= '7') value = c - '2' + 26;
    // Anything outside A-Z, a-z and 2-7, or any symbol after an =, rejects the text; spaces and
    // tabs were skipped above.
    if (value < 0 || padding) {
      bits = 0;
      return Error("invalid totp secret: not base32");
    }
    bits = (bits << 5) | static_cast<std::uint32_t>(value);
    held += 5;
    ++symbols;
    // A byte leaves once 8 bits are held, so bits never exceeds 12 bits. For MY, the values 12 and
    // 24 give 10 bits, the byte 0x66 and 2 bits kept.
    if (held >= 8) {
      held -= 8;
      out.data()[size++] = static_cast<std::uint8_t>(bits >> held);
      bits &= (1u << held) - 1;
    }
  }
  bits = 0;
  const std::size_t tail = symbols % 8;
  // Groups ending after 2, 4, 5 or 7 symbols close on whole bytes. A tail of 1, 3 or 6 has a last
  // symbol that adds no whole byte.
  if (tail == 1 || tail == 3 || tail == 6) return Error("invalid totp secret: not base32");
  if (size == 0) return Error("invalid totp secret: empty");
  return SecureBytes(out.data(), size);
}

Result<TotpKey> parseTotpKey(std::string_view text) {
  if (text.size() > kMaxTotpKeyText) {
    return Error("invalid totp secret: longer than " + std::to_string(kMaxTotpKeyText) + " bytes");
  }
  text = trimWhiteSpace(text);
  if (text.size() >= 10 && equalsAsciiNoCase(text.substr(0, 10), "otpauth://")) {
    return parseUri(text);
  }
  Result<SecureBytes> secret = decodeBase32(text);
  if (!secret) return secret.error();
  TotpKey key;
  key.secret = std::move(*secret);
  return key;
}

std::string totpCode(const TotpKey& key, std::int64_t unixSeconds) {
  // The counter is the number of whole periods since the epoch.
  const auto counter = static_cast<std::uint64_t>(
      unixSeconds >= 0 ? unixSeconds / key.period : (unixSeconds - key.period + 1) / key.period);
  std::array<unsigned char, 8> message;
  for (int i = 7; i >= 0; --i)
    message[static_cast<std::size_t>(i)] = static_cast<unsigned char>(counter >> (8 * (7 - i)));
  const EVP_MD* md = key.algorithm == TotpAlgorithm::kSha1     ? EVP_sha1()
                     : key.algorithm == TotpAlgorithm::kSha256 ? EVP_sha256()
                                                               : EVP_sha512();
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac;
  unsigned int macSize = 0;
  HMAC(md, key.secret.data(), static_cast<int>(key.secret.size()), message.data(), message.size(),
       mac.data(), &macSize);
  // Dynamic truncation (RFC 4226, 5.3).
  const unsigned offset = mac[macSize - 1] & 0x0f;
  const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                               static_cast<std::uint32_t>(mac[offset + 3]);
  OPENSSL_cleanse(mac.data(), mac.size());
  std::uint32_t modulus = 1;
  for (int i = 0; i < key.digits; ++i) modulus *= 10;
  // From a URI, digits is 6 to 8, so modulus fits in 32 bits. The code is left-padded with zeros,
  // so 4321 with 6 digits becomes 004321.
  std::string code = std::to_string(binary % modulus);
  code.insert(0, static_cast<std::size_t>(key.digits) - code.size(), '0');
  return code;
}

std::int64_t totpSecondsLeft(const TotpKey& key, std::int64_t unixSeconds) {
  // The remainder is made non-negative for times before the epoch: with period 30, -1 is 29 into
  // the period with 1 second left, and 60 leaves 30.
  const std::int64_t into = ((unixSeconds % key.period) + key.period) % key.period;
  return key.period - into;
}

}  // namespace dorv
