/*
 * Tests the hand-written JSON writer against fixed expectations and against nlohmann's own compact
 * dump. Strings are checked for escapes and replacement of bytes that are not UTF-8, whole
 * documents for byte-equal output that also parses back, and listing members for their order and
 * escaping, each through both the std::string and the SecureText overloads.
 */
#include "json_write.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dorv {
namespace {

TEST(JsonWrite, StringsCarryJsonsEscapesAndEverythingElseAsItIs) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      // DEL, C1 controls and other characters are JSON as they are.
      {"\x7f\xc2\x9b\xc3\xa9\xf0\x9f\x94\x91", "\"\x7f\xc2\x9b\xc3\xa9\xf0\x9f\x94\x91\""},
      // Bytes that are not UTF-8 become U+FFFD, one each.
      {"a\xff\xc3z", "\"a\xef\xbf\xbd\xef\xbf\xbdz\""},
  };
  for (const auto& c : cases) {
    // The "[" already in `out` checks that appendJsonString appends after existing text rather
    // than replacing it.
    std::string out = "[";
    appendJsonString(out, c.text);
    EXPECT_EQ(out, "[" + c.want) << c.text;
    SecureText secure;
    appendJsonString(secure, c.text);
    // The SecureText overload starts from empty, so its whole view is the string alone.
    EXPECT_EQ(secure.view(), c.want) << c.text;
  }
}

TEST(JsonWrite, DocumentsComeOutAsTheLibraryWritesThem) {
  // The library's own compact writer is the yardstick for valid documents.
  for (
      const std::string text : {
          R"({"zeta":"z","alpha":1,"nested":{"b":[1,2.5,"x",true,false,null],"a":{}},"e":[]})",
          R"([{"k":"Port","v":22},{"k":"x","v":"y\n\u0001\"é"}])",
          R"({"big":12345678901234,"neg":-3,"small":1e-05,"million":1000000.0,"u":18446744073709551615})",
          R"("just text")",
          "null",
          "3.25",
      }) {
    // Parsing first and dumping gives the yardstick, so texts like "1000000.0" are compared in the
    // form the library writes them, not as typed.
    const Json value = Json::parse(text);
    SecureText out;
    appendJson(out, value);
    EXPECT_EQ(out.view(), value.dump()) << text;
    // Beyond matching dump's bytes, reading the output back must give an equal value, so the
    // writer's text is valid JSON on its own.
    EXPECT_EQ(Json::parse(out.view()), value) << text;
  }
}

TEST(JsonWrite, ListingMembersComeInTheirOrderEachAsAJsonString) {
  const struct {
    ListingMembers entry;
    std::string want;
  } cases[] = {
      {{"0b7c21d9-1", "login", "My bank", "https://bank.example"},
       R"("id":"0b7c21d9-1","type":"login","title":"My bank","url":"https://bank.example")"},
      {{"", "", "", ""}, R"("id":"","type":"","title":"","url":"")"},
      {{"i", "t\"", "a\nb\x1b", "\xff"},
       "\"id\":\"i\",\"type\":\"t\\\"\",\"title\":\"a\\n"
       "b\\u001b\",\"url\":\"\xef\xbf\xbd\""},  // as appendJsonString writes them
  };
  for (const auto& c : cases) {
    // The "{" prefix again shows the members are appended to what `out` holds, without braces of
    // their own.
    std::string out = "{";
    appendListingMembers(out, c.entry);
    EXPECT_EQ(out, "{" + c.want);
    SecureText secure;
    appendListingMembers(secure, c.entry);
    EXPECT_EQ(secure.view(), c.want);
  }
}

}  // namespace
}  // namespace dorv
