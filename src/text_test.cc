#include "text.h"

#include <gtest/gtest.h>

namespace dorv {
namespace {

TEST(Text, LowerCaseMapsCharacterByCharacter) {
  EXPECT_EQ(lowerCase("My BANK"), "my bank");
  EXPECT_EQ(lowerCase("ÄÖÜ ΣΑΣ"), "äöü σασ");  // simple mapping: no final sigma
  EXPECT_EQ(lowerCase("\xff"
                      "AB"),
            "\xff"
            "ab");                            // invalid bytes kept
  EXPECT_EQ(lowerCase("\xe2\x84\xaa"), "k");  // KELVIN SIGN
}

TEST(Text, EqualsAsciiNoCaseFoldsOnlyAsciiLetters) {
  const struct {
    std::string_view a;
    std::string_view b;
    bool want;
  } cases[] = {
      {"https", "HTTPS", true},
      {"OtpAuth://", "otpauth://", true},
      {"", "", true},
      {"sha1", "sha1", true},
      {"http", "https", false},  // a prefix is not equal
      {"https", "http", false},
      {"totp", "hotp", false},
      {"@", "`", false},       // the bytes just below A and just above Z...
      {"[", "{", false},       // ...are not letters and do not fold
      {"Ã", "Ã¤", false},   // Ä and ä: non-ASCII must match exactly
      {"âª", "k", false},  // KELVIN SIGN is not K here
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
      {std::string_view("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalsAsciiNoCase(c.a, c.b), c.want) << quote(c.a) << " " << quote(c.b);
    EXPECT_EQ(equalsAsciiNoCase(c.b, c.a), c.want) << quote(c.b) << " " << quote(c.a);
  }
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trimWhiteSpace("\t host.example\n"), "host.example");
  EXPECT_EQ(trimWhiteSpace("\xc2\xa0x\xe3\x80\x80"), "x");  // U+00A0, U+3000
  EXPECT_EQ(trimWhiteSpace("\xc2\x85x\xe2\x80\xa8"), "x");  // U+0085, U+2028
  EXPECT_EQ(trimWhiteSpace("a b"), "a b");
  EXPECT_EQ(trimWhiteSpace("\xe2\x80\x8bx"),
            "\xe2\x80\x8bx");  // zero width space is not white space
  EXPECT_EQ(trimWhiteSpace(" \n "), "");
  // ASCII white space after non-ASCII text, and a stray byte before it.
  EXPECT_EQ(trimWhiteSpace("caf\xc3\xa9 \t"), "caf\xc3\xa9");
  EXPECT_EQ(trimWhiteSpace("x\xc3 "), "x\xc3");
  EXPECT_EQ(trimWhiteSpace("x \xe3\x80\x80 \n"), "x");
  EXPECT_EQ(trimWhiteSpace("\xc2\xa0 "), "");
}

TEST(Text, TruncateCountsBytesAndMaySplitACharacter) {
  const struct {
    std::string text;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {std::string(32, 'a'), 32, std::string(32, 'a')},
      {std::string(33, 'a'), 32, std::string(31, 'a') + "…"},
      {"", 32, ""},
      // 40 two-byte characters: the cut after 31 bytes leaves half a character.
      {[] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += "é";
         return s;
       }(),
       32,
       [] {
         std::string s;
         for (int i = 0; i < 15; ++i) s += "é";
         return s + "\xc3" + "…";
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(truncateBytes(c.text, c.limit), c.want) << c.text;
}

TEST(Text, CharCountCountsInvalidBytesOneEach) {
  EXPECT_EQ(charCount("héllo"), 5u);
  EXPECT_EQ(charCount("\xff\xfe"), 2u);
  EXPECT_EQ(charCount("\xc3"), 1u);
  EXPECT_EQ(charCount("\xe2\x80"), 2u);
}

TEST(Text, QuoteEscapesWhatDoesNotPrint) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"my bank", "\"my bank\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {"\x1b[0m", "\"\\x1b[0m\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xe2\x80\x8b", "\"\\u200b\""},
      {"\xff", "\"\\xff\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want);
}

TEST(Text, VisibleEscapesControlsAndKeepsTheRestByteForByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain title 42", "plain title 42"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"a\tb\nc", "a\\tb\\nc"},
      {"end\x7f", "end\\x7f"},
      {"raw C1 \x9b"
       "2J",
       "raw C1 \\x9b2J"},
      {"caf\xc3\xa9 ok", "caf\xc3\xa9 ok"},
      {"\xc2\x9b", "\\u009b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(visible(in), want) << in;
}

TEST(Text, ParseDecimalInt64AcceptsOnlyASignAndDigits) {
  const struct {
    std::string text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"300", 300},
      {"+5", 5},
      {"-1", -1},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDecimalInt64(c.text), c.want) << c.text;
}

TEST(Text, TerminalJsonEscapesWhatPaintsAndStaysTheSameJson) {
  const struct {
    std::string json, want;
  } cases[] = {
      {R"({"a":"plain é"})", R"({"a":"plain é"})"},
      {"\"x\x7fy\"", R"("x\u007fy")"},
      // C1 controls (U+0080 to U+009F, two bytes each), CSI among them.
      {"\"\xc2\x9b"
       "2J\xc2\x80\"",
       R"("\u009b2J\u0080")"},
      // U+00A0 and later characters are not controls.
      {"\"\xc2\xa0\xc3\xa9\"", "\"\xc2\xa0\xc3\xa9\""},
      // A lone 0xc2 at the end is left as it is.
      {"\xc2", "\xc2"},
  };
  for (const auto& c : cases) {
    std::string out = "prefix:";
    appendTerminalJson(out, c.json);
    EXPECT_EQ(out, "prefix:" + c.want) << c.json;
    EXPECT_LE(out.size() - 7, c.json.size() * kMaxTerminalJsonGrowth);
  }
}

TEST(Text, PercentDecodeTakesEitherHexCaseAndRefusesAShortEscape) {
  const struct {
    std::string_view text;
    bool ok;
    std::string want;  // what `out` holds afterwards, after its "x"
  } cases[] = {
      {"plain", true, "plain"},
      {"a%2Fb%2fc", true, "a/b/c"},
      {"%00%FF", true, std::string("\0\xff", 2)},
      {"%", false, ""},
      {"ab%4", false, "ab"},
      {"%G0", false, ""},
      {"%20%2", false, " "},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    EXPECT_EQ(percentDecode(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, "x" + c.want) << c.text;
  }
}

}  // namespace
}  // namespace dorv
