#include "base64.h"

#include <gtest/gtest.h>

namespace dorv {
namespace {

struct DecodeCase {
  std::string text;
  std::string bytes;  // expected bytes when `error` is empty
  std::string error;
};

TEST(Base64, DecodesValidAndRejectsInvalidTextAtTheRightByte) {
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
  EXPECT_EQ(b64encode(std::string(32, '\x01')).size(), 43u);
  EXPECT_EQ(b64encode(std::string(24, '\x01')).size(), 32u);
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(*b64decode(b64encode(all)), all);
}

}  // namespace
}  // namespace dorv
