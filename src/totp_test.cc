/*
 * Pins the TOTP code generator against RFC 6238's published vectors for SHA1, SHA256 and SHA512,
 * then checks the defaults, the bare-secret and URI forms, the exact refusal messages and base32
 * tail handling. Each test turns key text into a TotpKey with parseTotpKey (or into bytes with
 * decodeBase32) and asserts success before reading codes, so a parse failure shows its message
 * instead of a dereferenced failed Result.
 */
#include "totp.h"

#include <gtest/gtest.h>

namespace dorv {
namespace {

// RFC 6238's seeds (the ASCII digits 1234567890 repeated to the hash's
// length), base32-encoded with Python's base64.b32encode.
constexpr const char* kSeed20 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// 32 bytes for SHA256: 256 bits need 52 symbols, and four "=" pad them to 56, a multiple of 8.
constexpr const char* kSeed32 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA====";
// 64 bytes for SHA512: 512 bits need 103 symbols, and one "=" brings the text to 104.
constexpr const char* kSeed64 =
    "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3"
    "TQOJQGEZDGNA=";

TEST(Totp, Rfc6238TestVectorsForEachAlgorithm) {
  // RFC 6238, Appendix B: time, then the 8-digit codes for SHA1, SHA256, SHA512.
  const struct {
    // Signed 64-bit, since the last vector, 20000000000, lies beyond the 32-bit range.
    std::int64_t time;
    const char* sha1;
    const char* sha256;
    const char* sha512;
  } vectors[] = {
      {59, "94287082", "46119246", "90693936"},
      {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"},
      {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"},
      {20000000000, "65353130", "77737706", "47863826"},
  };
  const struct {
    const char* algorithm;
    const char* seed;
  } keys[] = {{"SHA1", kSeed20}, {"sha256", kSeed32}, {"SHA512", kSeed64}};
  // k indexes keys and selects the matching column below; the lowercase "sha256" shows that the
  // algorithm value is accepted in either case.
  for (std::size_t k = 0; k < 3; ++k) {
    const std::string uri = std::string("otpauth://totp/RFC:test?secret=") + keys[k].seed +
                            "&algorithm=" + keys[k].algorithm + "&digits=8&period=30";
    Result<TotpKey> key = parseTotpKey(uri);
    ASSERT_TRUE(key.ok()) << uri << ": " << key.error().message();
    for (const auto& v : vectors) {
      const char* want = k == 0 ? v.sha1 : k == 1 ? v.sha256 : v.sha512;
      EXPECT_EQ(totpCode(*key, v.time), want) << keys[k].algorithm << " at " << v.time;
    }
  }
}

TEST(Totp, DefaultsAndTheSecretAlone) {
  // A bare secret: SHA1, 6 digits, 30 seconds; the last 6 of the 8-digit code.
  for (const std::string& text :
       {std::string(kSeed20), std::string("gezd gnbv gy3t qojq gezd gnbv gy3t qojq\n"),
        std::string("otpauth://totp/x?secret=") + kSeed20,
        std::string("OTPAUTH://TOTP/x?issuer=Me%20Inc&SECRET=") + kSeed20 + "#frag"}) {
    // All four texts (bare, lowercase with blanks and a trailing newline, a minimal URI, and an
    // upper-case URI with an escaped issuer and a fragment) must yield the same 20-byte secret.
    Result<TotpKey> key = parseTotpKey(text);
    ASSERT_TRUE(key.ok()) << text << ": " << key.error().message();
    EXPECT_EQ(key->digits, 6);
    EXPECT_EQ(key->period, 30);
    // A 6-digit code is the 8-digit one mod 10^6: 94287082 gives 287082.
    EXPECT_EQ(totpCode(*key, 59), "287082") << text;
    EXPECT_EQ(totpCode(*key, 1111111109), "081804") << text;
    EXPECT_EQ(key->secret.view(), "12345678901234567890");
  }
  // Every parameter: 7 digits over 60 seconds counts periods of 60.
  Result<TotpKey> key = parseTotpKey(std::string("otpauth://totp/Issuer:me%40x?secret=") + kSeed32 +
                                     "&algorithm=SHA256&digits=7&period=60&issuer=I");
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(key->algorithm, TotpAlgorithm::kSha256);
  // At 2 * 1111111109 the counter is the same as at 1111111109 with 30 s.
  EXPECT_EQ(totpCode(*key, 2LL * 1111111109), "8084774");
  // 120 is a period boundary: 120 mod 60 is 0, so a full 60 seconds remain; at 179 the remainder
  // 59 leaves 1, and at 121 the remainder 1 leaves 59.
  EXPECT_EQ(totpSecondsLeft(*key, 120), 60);
  EXPECT_EQ(totpSecondsLeft(*key, 179), 1);
  EXPECT_EQ(totpSecondsLeft(*key, 121), 59);
}

TEST(Totp, MalformedKeysAreRefusedWithoutShowingThem) {
  const struct {
    // Messages are compared whole; none carries the secret, only an offending non-secret value
    // such as "MD5" or "5".
    std::string text, error;
  } cases[] = {
      {"", "invalid totp secret: empty"},
      {"   ", "invalid totp secret: empty"},
      {"GEZDGNB1", "invalid totp secret: not base32"},   // 1 is not base32
      {"GEZDGNBVG", "invalid totp secret: not base32"},  // 9 symbols: no whole byte
      {"GEZ=DGNB", "invalid totp secret: not base32"},   // data after padding
      {std::string(kMaxTotpKeyText + 1, 'A'), "invalid totp secret: longer than 4096 bytes"},
      {"otpauth://hotp/x?secret=GEZDGNBV&counter=1",
       "invalid otpauth URI: the type is \"hotp\", only totp is supported"},
      {"otpauth://totp/x", "invalid otpauth URI: no secret"},
      {"otpauth://totp/x?issuer=a", "invalid otpauth URI: no secret"},
      {"otpauth://totp/x?secret=GEZDGNBV&secret=GEZDGNBV",
       "invalid otpauth URI: secret given twice"},
      {"otpauth://totp/x?secret=GEZ%ZZ", "invalid otpauth URI: a malformed %-escape in secret"},
      {"otpauth://totp/x?secret=GEZDGNBV&algorithm=MD5",
       "invalid otpauth URI: algorithm \"MD5\" is not SHA1, SHA256 or SHA512"},
      {"otpauth://totp/x?secret=GEZDGNBV&digits=5",
       "invalid otpauth URI: digits \"5\" is not 6, 7 or 8"},
      {"otpauth://totp/x?secret=GEZDGNBV&digits=9",
       "invalid otpauth URI: digits \"9\" is not 6, 7 or 8"},
      {"otpauth://totp/x?secret=GEZDGNBV&digits=+6",
       "invalid otpauth URI: digits \"+6\" is not 6, 7 or 8"},
      {"otpauth://totp/x?secret=GEZDGNBV&period=0",
       "invalid otpauth URI: period \"0\" is not a number of seconds from 1 to 86400"},
      {"otpauth://totp/x?secret=GEZDGNBV&period=86401",
       "invalid otpauth URI: period \"86401\" is not a number of seconds from 1 to 86400"},
      {"otpauth://totp/x?secret=GEZDGNBV&period=99999999999999999999",
       "invalid otpauth URI: period \"99999999999999999999\" is not a number of seconds from 1 to "
       "86400"},
      {"otpauth://totp/x?secret=NOT-BASE32", "invalid totp secret: not base32"},
  };
  // ASSERT_FALSE stops the loop at the first text wrongly accepted, before error() is read.
  for (const auto& c : cases) {
    Result<TotpKey> key = parseTotpKey(c.text);
    ASSERT_FALSE(key.ok()) << c.text;
    EXPECT_EQ(key.error().message(), c.error) << c.text;
  }
}

// A last group of 2, 4, 5, 7 or 8 symbols carries 1 to 5 whole bytes ("MY======" gives "f"); the
// 9-symbol case above leaves a group of 1 and is refused.
TEST(Totp, Base32DecodesEveryTailLength) {
  // RFC 4648's test vectors, with and without padding, in either case.
  const struct {
    std::string text, bytes;
  } cases[] = {
      {"MY======", "f"},        {"MZXQ====", "fo"},     {"MZXW6===", "foo"},
      {"MZXW6YQ=", "foob"},     {"MZXW6YTB", "fooba"},  {"MZXW6YTBOI======", "foobar"},
      {"mzxw6ytboi", "foobar"}, {"MZ XW\t6YQ", "foob"},
  };
  for (const auto& c : cases) {
    Result<SecureBytes> decoded = decodeBase32(c.text);
    ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error().message();
    EXPECT_EQ(decoded->view(), c.bytes) << c.text;
  }
}

}  // namespace
}  // namespace dorv
