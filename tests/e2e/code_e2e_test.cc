// dorv code: the current one-time code of a record's TOTP key, checked
// against Python's hmac module computing RFC 6238 on its own.
#include <ctime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/e2e_fixture.h"

namespace dorv::testing {
namespace {

// RFC 6238's seeds, base32 (Python's base64.b32encode).
constexpr const char* kSeed20 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// The 20-byte seed is exactly 32 base32 characters, but 32 and 64 bytes do not fill whole
// 8-character groups, so those seeds end in '=' padding.
constexpr const char* kSeed32 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA====";
constexpr const char* kSeed64 =
    "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3"
    "TQOJQGEZDGNA=";

// Each test starts with alice registered, so dorv code can read and decrypt her records.
class Code : public DorvE2E {
 protected:
  void SetUp() override {
    DorvE2E::SetUp();
    registerUser("alice");
  }

  // The code at `time`, from Python's standard library.
  std::string reference(const std::string& seed, const std::string& algorithm, int digits,
                        int period, std::time_t time) {
    // The script follows RFC 6238. The counter is t // period, packed as 8 big-endian bytes and
    // HMACed with the given hash. The low 4 bits of the last MAC byte pick the offset of 4 bytes,
    // which are masked to 31 bits, reduced mod 10^digits and left-padded with zeros. For example,
    // t = 59 with period 30 gives counter 1.
    const std::string script =
        "import base64, hashlib, hmac, struct, sys\n"
        "seed, alg, digits, period, t = sys.argv[1:]\n"
        "key = base64.b32decode(seed)\n"
        "mac = hmac.new(key, struct.pack('>Q', int(t) // int(period)), alg).digest()\n"
        "o = mac[-1] & 15\n"
        "v = (int.from_bytes(mac[o:o + 4], 'big') & 0x7fffffff) % 10 ** int(digits)\n"
        "print(str(v).zfill(int(digits)))\n";
    ProcessOptions options;
    options.env = env_;
    // Each value goes in as its own argument, so nothing is quoted inside the script.
    ProcessResult r =
        runProcess({"/usr/bin/python3", "-c", script, seed, algorithm, std::to_string(digits),
                    std::to_string(period), std::to_string(time)},
                   options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // print leaves a trailing newline in the result, just as dorv's plain output has one.
    return r.out;
  }
};

// The bare secret is lower case with spaces. The URIs set digits, algorithm and period only where
// they differ from sha1, 6 and 30, and the sha256 label is percent-encoded.
TEST_F(Code, MatchesAnIndependentReferenceForEachAlgorithm) {
  const struct {
    std::string title, totp, seed, algorithm;
    int digits, period;
  } cases[] = {
      {"sha1 bare", "gezd gnbv gy3t qojq gezd gnbv gy3t qojq", kSeed20, "sha1", 6, 30},
      {"sha1 uri", std::string("otpauth://totp/A:me?secret=") + kSeed20 + "&digits=8", kSeed20,
       "sha1", 8, 30},
      {"sha256 uri",
       std::string("otpauth://totp/Issuer%3Ame%40x?secret=") + kSeed32 +
           "&algorithm=SHA256&digits=7&period=60&issuer=Issuer",
       kSeed32, "sha256", 7, 60},
      {"sha512 uri",
       std::string("otpauth://totp/B?secret=") + kSeed64 + "&algorithm=SHA512&digits=8&period=15",
       kSeed64, "sha512", 8, 15},
  };
  for (const auto& c : cases) {
    // All records are stored first, so each title later picks exactly one record.
    addRecord("login", c.title, nlohmann::json{{"totp", c.totp}}.dump());
  }
  for (const auto& c : cases) {
    // The clock is read before and after both runs, so the expected code is one of the two
    // references.
    const std::time_t before = std::time(nullptr);
    ProcessResult r = dorv({"code", c.title});
    ProcessResult json = dorv({"code", "--json", c.title});
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(r.exitCode, 0) << c.title << ": " << r.err;
    EXPECT_EQ(r.err, "");
    // A plain code is the digits plus one newline, with nothing else on the line.
    EXPECT_EQ(r.out.size(), static_cast<std::size_t>(c.digits) + 1) << r.out;
    // The period may turn between the two readings of the clock.
    const std::string early = reference(c.seed, c.algorithm, c.digits, c.period, before);
    const std::string late = reference(c.seed, c.algorithm, c.digits, c.period, after);
    EXPECT_TRUE(r.out == early || r.out == late) << c.title << ": " << r.out << " vs " << early;

    ASSERT_EQ(json.exitCode, 0) << json.err;
    const nlohmann::json parsed = nlohmann::json::parse(json.out);
    // The JSON code has no newline, so one character is stripped from each reference before
    // comparing.
    EXPECT_TRUE(parsed["code"] == early.substr(0, early.size() - 1) ||
                parsed["code"] == late.substr(0, late.size() - 1))
        << json.out;
    // validFor is the number of seconds left in the current period: at least 1 and at most the
    // period. code and validFor are the only keys.
    const int validFor = parsed["validFor"];
    EXPECT_GE(validFor, 1);
    EXPECT_LE(validFor, c.period);
    EXPECT_EQ(parsed.size(), 2u) << json.out;
  }
}

TEST_F(Code, RefusalsAreOneClearErrorWithoutTheSecret) {
  addRecord("login", "No key", R"({"password":"p"})");
  addRecord("login", "Bad key", R"({"totp":"SECRETX1SECRET"})");
  addRecord("login", "Bad uri", R"({"totp":"otpauth://totp/x?secret=GEZDGNBV&digits=10"})");
  addRecord("login", "Hotp", R"({"totp":"otpauth://hotp/x?secret=GEZDGNBV&counter=3"})");
  addRecord("login", "Number", R"({"totp":123456})");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"code", "no key"}, "error: record \"No key\" has no field \"totp\"\n"},
      {{"code", "bad key"}, "error: record \"Bad key\": invalid totp secret: not base32\n"},
      {{"code", "bad", "uri"},
       "error: record \"Bad uri\": invalid otpauth URI: digits \"10\" is not 6, 7 or 8\n"},
      {{"code", "hotp"},
       "error: record \"Hotp\": invalid otpauth URI: the type is \"hotp\", only totp is "
       "supported\n"},
      {{"code", "number"}, "error: record \"Number\": invalid totp secret: not text\n"},
      {{"code", "bad"},
       "error: 2 credentials match \"bad\" — be more specific\n  " +
           dorv({"read", "id", "bad key"}).out.substr(0, 8) + "  Bad key\n  " +
           dorv({"read", "id", "bad uri"}).out.substr(0, 8) + "  Bad uri\n"},
      {{"code", "missing"}, "error: no credential matching \"missing\"\n"},
      {{"code"}, "error: usage: dorv code [--json] <id|title>\n"},
      {{"code", "--json"}, "error: usage: dorv code [--json] <id|title>\n"},
  };
  // No case prints anything on standard output, and each error is exactly one line, naming the
  // record but not its secret.
  for (const auto& c : cases) {
    ProcessResult r = dorv(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
}

}  // namespace
}  // namespace dorv::testing
