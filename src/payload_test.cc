/*
 * Tests parseJSONObject and the readers over it. The fast reader and the nlohmann fallback must
 * build the same tree, with numbers as doubles and the later duplicate key kept. Non-objects and
 * malformed JSON must give the exact error text, and that text quotes no input. str and secretStr
 * must trim Unicode white space and return empty for absent or non-text values. One payload must
 * also be readable from several threads.
 */
#include "payload.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json_read.h"

namespace dorv {
namespace {

// Every reading of a text, the fast path's and nlohmann's alike (a \u escape,
// a fraction or a long integer hands the text to nlohmann), gives the same
// object: numbers as doubles at any depth, the later of two keys.
TEST(Payload, ReadsOneObjectTheSameWhicheverReaderTakesIt) {
  // dump() writes a double with ".0", so a number left as an integer would show in the comparison.
  const struct {
    std::string text, want;  // want: the object as nlohmann writes it
  } cases[] = {
      {"{}", "{}"},
      {" \t\n{ } \n", "{}"},
      {"null", "{}"},
      {" null ", "{}"},
      {R"({"a":"x"})", R"({"a":"x"})"},
      {R"({"n":1,"m":-3,"z":0})", R"({"m":-3.0,"n":1.0,"z":0.0})"},
      {R"({"n":1.5e1})", R"({"n":15.0})"},
      {R"({"n":12345678901234567890})", R"({"n":1.2345678901234567e+19})"},
      {R"({"l":[1,{"b":2,"c":[true,null]}]})", R"({"l":[1.0,{"b":2.0,"c":[true,null]}]})"},
      {R"({"a":1,"a":"x"})", R"({"a":"x"})"},
      {R"({"a":"\u0041","a":"B","e":"\u00e9"})", R"({"a":"B","e":"é"})"},
      {R"({"k":"a\"b\\c\n"})", R"({"k":"a\"b\\c\n"})"},
  };
  for (const auto& c : cases) {
    Result<payload> p = parseJSONObject(c.text);
    ASSERT_TRUE(p.ok()) << c.text << ": " << p.error().message();
    EXPECT_EQ(p->object().dump(), c.want) << c.text;
    // Only top-level values are checked here; nested numbers are covered by the dump comparison.
    for (const auto& [key, value] : p->object().items()) {
      EXPECT_FALSE(value.is_number_integer() || value.is_number_unsigned()) << c.text;
    }
  }
}

TEST(Payload, RefusesAnythingButOneObjectOrNullWithTheReadersError) {
  // kMaxJsonDepth + 1 brackets put the array one level past the limit before the enclosing object
  // is counted.
  const std::string deep =
      std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  const struct {
    std::string text, error;
  } cases[] = {
      {"true", "json: cannot read boolean as a payload object"},
      {"-1.5", "json: cannot read number as a payload object"},
      {"7", "json: cannot read number as a payload object"},
      {"[]", "json: cannot read array as a payload object"},
      {R"("secret")", "json: cannot read string as a payload object"},
      {"",
       "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {R"({"a":1}{})",
       "invalid JSON: parse error at line 1, column 8: syntax error while parsing value - "
       "unexpected '{'; expected end of input"},
      {R"({"a":tru})",
       "invalid JSON: parse error at line 1, column 9: syntax error while parsing value - "
       "invalid literal"},
      {"{\"a\":\"\xff\"}",
       "invalid JSON: parse error at line 1, column 7: syntax error while parsing value - "
       "invalid string: ill-formed UTF-8 byte"},
      // The text read so far is a secret: the error names no byte of it.
      {R"({"password":"hunter2)",
       "invalid JSON: parse error at line 1, column 21: syntax error while parsing value - "
       "invalid string: missing closing quote"},
      {"{\"d\":" + deep + "}", "invalid JSON: nested deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    Result<payload> p = parseJSONObject(c.text);
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_EQ(p.error().message(), c.error) << c.text;
  }
  EXPECT_EQ(notAPayloadObject("object").message(), "json: cannot read object as a payload object");
}

TEST(Payload, GivesTextValuesTrimmedAndNothingForOtherTypes) {
  Result<payload> p = parseJSONObject(
      R"({"user":" u ","password":"\t pw \u3000","n":22,"b":true,"z":null,"o":{"x":"y"},)"
      R"("l":["a"],"e":"","User":"other"})");
  ASSERT_TRUE(p.ok());
  const struct {
    std::string key, want;
  } cases[] = {
      {"user", "u"}, {"User", "other"}, {"USER", ""},    {"password", "pw"},
      {"n", ""},     {"b", ""},         {"z", ""},       {"o", ""},
      {"l", ""},     {"e", ""},         {"missing", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(str(*p, c.key), c.want) << c.key;
    EXPECT_EQ(secretStr(*p, c.key).view(), c.want) << c.key;
  }
  EXPECT_EQ(p->find("missing"), nullptr);
  ASSERT_NE(p->find("n"), nullptr);
  // find returns the stored value itself, which holds 22 as a double.
  EXPECT_EQ(*p->find("n"), 22.0);
  EXPECT_EQ(payload().object().dump(), "{}");
  EXPECT_EQ(payload().find("user"), nullptr);
}

TEST(Payload, KeepsTheLaterDuplicateAndTrimsUnicodeWhiteSpace) {
  Result<payload> p = parseJSONObject(
      "{\"user\":\"first\",\"user\":\"second\",\"hostname\":\"\\t host.example\\n\","
      "\"alias\":\"\\u00a0web\\u3000\",\"n\":1e2}");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(str(*p, "user"), "second");
  EXPECT_EQ(str(*p, "hostname"), "host.example");
  EXPECT_EQ(str(*p, "alias"), "web");
  EXPECT_EQ(str(*p, "missing"), "");
  EXPECT_TRUE(p->find("n")->is_number_float());
}

TEST(Payload, IsReadableFromSeveralThreads) {
  Result<payload> p = parseJSONObject(R"({"user":"shared"})");
  std::vector<std::thread> readers;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    // Each thread captures its own copy of the payload, sharing one tree; 4 threads times 1000
    // reads must all match, giving 4000.
    readers.emplace_back([&, copy = *p] {
      for (int j = 0; j < 1000; ++j) good += str(copy, "user") == "shared";
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(good.load(), 4000);
}

}  // namespace
}  // namespace dorv
