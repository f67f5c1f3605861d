/*
 * Checks formatValue for each JSON type and the exponent cut-offs on both sides, and renderPayload
 * for key order, skipped values and the options block. Values go through parseJSONObject, so
 * numbers arrive as doubles just as they would in use.
 */
#include "payload_print.h"

#include <gtest/gtest.h>

namespace dorv {
namespace {

TEST(FormatValue, WritesEachJsonTypeInItsPlainForm) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("text as is")", "text as is"},
      {"22", "22"},
      {"2.5", "2.5"},
      {"-0.5", "-0.5"},
      {"1000000", "1e+06"},
      {"999999", "999999"},
      {"123456789", "1.23456789e+08"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"1e300", "1e+300"},
      {"0.1", "0.1"},
      {"100", "100"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {R"([1,"a",[true]])", "[1 a [true]]"},
      {R"({"b":1,"a":"x"})", "map[a:x b:1]"},
      {"[]", "[]"},
  };
  for (const auto& [json, want] : cases) {
    // Each value is wrapped as {"v": ...} because parseJSONObject accepts only an object or null.
    Result<payload> p = parseJSONObject(std::string(R"({"v":)") + json + "}");
    ASSERT_TRUE(p.ok()) << json;
    EXPECT_EQ(formatValue(p->find("v")), want) << json;
  }
  EXPECT_EQ(formatValue(nullptr), "<nil>");
}

TEST(RenderPayload, ShowsOnlyNonEmptyTextOfKnownKeysThenOptions) {
  // " h " keeps its spaces because rendering does not trim. Entries of options that are not
  // objects are skipped, but the heading still prints. A missing k prints "<nil>".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"password":"p","username":"u","notes":""})", "  username: u\n  password: p\n"},
      {R"({"port":22,"hostname":" h "})", "  hostname:  h \n"},
      {R"({"options":[]})", ""},
      {R"({"options":"Port 22"})", ""},
      {R"({"options":["x",1]})", "  options:\n"},
      {R"({"options":[{"k":"Port","v":"2222"},{"v":1}]})",
       "  options:\n    Port 2222\n    <nil> 1\n"},
      {R"({"other":"x","content":"c","url":"u","key":"k","user":"us","publicKey":"pk"})",
       "  user: us\n  key: k\n  url: u\n  publicKey: pk\n  content: c\n"},
      {"null", ""},
  };
  for (const auto& [json, want] : cases) {
    Result<payload> p = parseJSONObject(json);
    ASSERT_TRUE(p.ok()) << json;
    SecureText rendered;
    renderPayload(*p, rendered);
    EXPECT_EQ(rendered.view(), want) << json;
  }
}

}  // namespace
}  // namespace dorv
