// The JSON fast path against nlohmann's own SAX parser: for every text it
// takes, the same events in the same order; for every text it is unsure of,
// nothing decided. The common shapes of an answer must be taken.
#include "json_fast.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/json_events.h"

namespace dorv {
namespace {

using testing::nlohmannEvents;
using testing::RecordingSax;

TEST(JsonFast, TakesWhatNlohmannTakesWithTheSameEvents) {
  const std::string deep = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  const std::vector<std::string> taken = {
      R"({"items": [{"id": "a1", "title": "Web \u00e9", "epoch": 1}], "meta": {"total": 1}})",
      R"({"items":[{"id":"a","title":"caf\u00e9"}],"meta":{"page":1,"lastPage":1,"total":-5}})",
      "{\"title\": \"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91 \x7f\"}",
      R"(["esc \" \\ \/ \b \f \n \r \t", true, false, null, 0, -0, 123456789012345678])",
      " \t\r\n{ \"a\" : [ ] , \"b\" : { } , \"a\" : null } \n",
      "\"just text\"",
      "42",
      deep,
  };
  for (const std::string& text : taken) {
    SCOPED_TRACE(text);
    RecordingSax fast;
    const FastJson outcome = fastSaxParse(text, fast);
    // \u escapes are left to nlohmann.
    if (text.find("\\u") != std::string::npos) {
      EXPECT_EQ(outcome, FastJson::kUnsure);
      continue;
    }
    ASSERT_EQ(outcome, FastJson::kParsed);
    EXPECT_EQ(fast.events, nlohmannEvents(text, static_cast<std::size_t>(-1)));
  }
}

TEST(JsonFast, IsUnsureOfEverythingItDoesNotDecideExactly) {
  const std::vector<std::string> unsure = {
      "",
      " ",
      "{",
      "[1,]",
      "{\"a\":1,}",
      "{,}",
      "{\"a\" 1}",
      "{\"a\":}",
      "[1 2]",
      "01",
      "-",
      "1.5",
      "1e3",
      "1234567890123456789",  // 19 digits: nlohmann may need a double
      "tru",
      "truex",
      "nul",
      "[1]x",
      "\"unterminated",
      "\"a\x01b\"",
      "\"\\x\"",
      "\"\\u0041\"",
      "\xef\xbb\xbf{}",        // a byte-order mark
      "\"\xc0\xaf\"",          // an overlong form
      "\"\xed\xa0\x80\"",      // a surrogate
      "\"\xf4\x90\x80\x80\"",  // past U+10FFFF
      "\"\xe2\x82\"",          // cut short
      std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'),
      std::string("\"a\0b\"", 5),
  };
  for (const std::string& text : unsure) {
    SCOPED_TRACE(text);
    RecordingSax fast;
    EXPECT_EQ(fastSaxParse(text, fast), FastJson::kUnsure);
  }
}

TEST(JsonFast, AHandlerThatStopsStopsItWhereItStopsNlohmann) {
  const std::string text = R"({"a": [1, "two", {"b": null}], "c": true})";
  for (std::size_t stop = 1; stop <= 9; ++stop) {
    SCOPED_TRACE(stop);
    RecordingSax fast;
    fast.stopAfter = stop;
    EXPECT_EQ(fastSaxParse(text, fast), FastJson::kStopped);
    EXPECT_EQ(fast.events, nlohmannEvents(text, stop));
  }
}

}  // namespace
}  // namespace dorv
