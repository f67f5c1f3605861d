/*
 * Checks both base64 forms against the RFC 4648 vectors and against malformed text. It compares
 * error messages word for word, so the reported byte positions are pinned down.
 */
#include "base64.h"

#include <gtest/gtest.h>

namespace dorv {
namespace {

// An empty error means the text must decode to bytes; otherwise decoding must fail with exactly
// that message.
struct DecodeCase {
  std::string text;
  std::string bytes;  // expected bytes when `error` is empty
  std::string error;
};

TEST(Base64, DecodesValidAndRejectsInvalidTextAtTheRightByte) {
  // Several cases cross from the four-at-a-time path into the slower one: "Zm9vYmFyYm=6" decodes
  // two groups, stops at the group holding "=", and the slow path rejects it at byte 10. "Zm 9v"
  // fails at the blank, byte 2, because only line ends are skipped.
  const DecodeCase cases[] = {
      // RFC 4648 section 10 vectors, without padding.
      {"", "", ""},
      {"Zg", "f", ""},
      {"Zm8", "fo", ""},
      {"Zm9v", "foo", ""},
      {"Zm9vYg", "foob", ""},
      {"Zm9vYmE", "fooba", ""},
      {"Zm9vYmFy", "foobar", ""},
      // URL-safe alphabet: 0xfb 0xff is "+/8" in the standard alphabet.
      {"-_8", "\xfb\xff", ""},
      // Line feeds and carriage returns are skipped anywhere.
      {"Zm9v\nYmFy", "foobar", ""},
      {"Zm9vYmFy\nYmF6", "foobarbaz", ""},
      {"Zm9vYm\nFyYmF6Zm9v", "foobarbazfoo", ""},
      {"Zm9vYmFyYm=6", "", "illegal base64 data at input byte 10"},
      {"\r\nZm9v\r\nYg\n", "foob", ""},
      // Leftover low bits of the last character are ignored.
      {"Zh", "f", ""},
      // Errors name the zero-based position of the offending character.
      {"Zg==", "", "illegal base64 data at input byte 2"},
      {"Zm9v+", "", "illegal base64 data at input byte 4"},
      {"a/", "", "illegal base64 data at input byte 1"},
      {"Zm 9v", "", "illegal base64 data at input byte 2"},
      {"Z", "", "illegal base64 data at input byte 0"},
      {"Zm9vY", "", "illegal base64 data at input byte 4"},
      {"\t", "", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = b64decode(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.bytes) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
    // The secret decoder is held only to the same success or failure and the same bytes; its
    // message is not compared.
    Result<SecureBytes> secret = b64decodeSecret(c.text);
    EXPECT_EQ(secret.ok(), c.error.empty()) << c.text;
    if (secret.ok()) {
      EXPECT_EQ(secret->view(), c.bytes);
    }
  }
}

TEST(Base64, EncodesWithoutPaddingInTheUrlSafeAlphabet) {
  EXPECT_EQ(b64encode(""), "");
  EXPECT_EQ(b64encode("f"), "Zg");
  EXPECT_EQ(b64encode("fo"), "Zm8");
  EXPECT_EQ(b64encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(b64encode("\xfb\xff"), "-_8");
  // 32 bytes give 43 unpadded characters, and whole groups of three give exactly four each: 24
  // bytes give 32.
  EXPECT_EQ(b64encode(std::string(32, '\x01')).size(), 43u);
  EXPECT_EQ(b64encode(std::string(24, '\x01')).size(), 32u);
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Every byte value, in order, must survive a round trip.
  EXPECT_EQ(*b64decode(b64encode(all)), all);
}

TEST(StandardBase64, EncodesAndDecodesWithFill) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(standardBase64(plain), encoded);
    Result<SecureBytes> back = standardBase64DecodeSecret(encoded);
    ASSERT_TRUE(back.ok()) << encoded;
    EXPECT_EQ(back->view(), plain);
  }
  // Blanks, tabs and CRLF line ends are skipped anywhere, including before the text and after the
  // fill.
  Result<SecureBytes> armoured = standardBase64DecodeSecret(" Zm9v\r\nYmE=\n\t");
  ASSERT_TRUE(armoured.ok());
  EXPECT_EQ(armoured->view(), "fooba");
}

TEST(StandardBase64, RefusesMisplacedFillAndForeignCharacters) {
  // A symbol after "=" fails at that symbol (4), and a third "=" fails at itself (4 or 6). A
  // character only the URL-safe alphabet has fails at itself (2), and a short or overlong group
  // fails at the last byte.
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9=vYmE", "illegal base64 data at input byte 4"},
      {"Zg===", "illegal base64 data at input byte 4"},
      {"Zg", "illegal base64 data at input byte 1"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zm9v====", "illegal base64 data at input byte 6"},
      {"Zm-v", "illegal base64 data at input byte 2"},
      {"Zm9v=", "illegal base64 data at input byte 4"},
  };
  for (const auto& [text, message] : cases) {
    Result<SecureBytes> r = standardBase64DecodeSecret(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

}  // namespace
}  // namespace dorv
