/*
 * Table-driven tests pin down the exact results of parseReference, isValidEnvName and parseDotenv,
 * including the full wording of each error message, so a change to the splitting rules or to a
 * message shows up here.
 */
#include "env_reference.h"

#include <gtest/gtest.h>

namespace dorv {
namespace {

TEST(EnvReference, QueryAndFieldSplitAtTheLastSlash) {
  // A row with an empty error expects success and compares query and field; a row with an error
  // expects failure and an exact message match, and none of the expected messages contains the
  // input.
  const struct {
    std::string text, query, field, error;
  } cases[] = {
      {"dorv://db/password", "db", "password", ""},
      {"dorv://Prod DB/username", "prod db", "username", ""},  // lower-cased as queries are
      {"dorv://a%2Fb/url", "a/b", "url", ""},
      {"dorv://a/b/url", "a/b", "url", ""},  // the last slash divides
      {"dorv://100%25 sure/notes", "100% sure", "notes", ""},
      {"dorv://%c3%89t%C3%A9/x", "été", "x", ""},
      {"dorv://db/Pass%2F", "db", "Pass%2F", ""},  // the field is not decoded
      {"dorv://db", "", "", "malformed reference: no field (dorv://QUERY/FIELD)"},
      {"dorv://db/", "", "", "malformed reference: empty field (dorv://QUERY/FIELD)"},
      {"dorv:///password", "", "", "malformed reference: empty query (dorv://QUERY/FIELD)"},
      {"dorv://a%2/x", "", "", "malformed reference: a % not followed by two hex digits"},
      {"dorv://a%zz/x", "", "", "malformed reference: a % not followed by two hex digits"},
      {"dorv://a%/x", "", "", "malformed reference: a % not followed by two hex digits"},
      {"DORV://db/password", "", "", "not a dorv:// reference"},
  };
  for (const auto& c : cases) {
    Result<EnvReference> r = parseReference(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
      EXPECT_EQ(r->query, c.query) << c.text;
      EXPECT_EQ(r->field, c.field) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

// A leading digit, the empty name and any character outside [A-Za-z0-9_], a non-ASCII letter such
// as "É" included, must all be refused.
TEST(EnvReference, NamesAreWhatAShellAccepts) {
  for (const char* good : {"A", "_", "db_PASS2", "_9"}) EXPECT_TRUE(isValidEnvName(good)) << good;
  for (const char* bad : {"", "9A", "A-B", "A B", "A=B", "É", "a.b"}) {
    EXPECT_FALSE(isValidEnvName(bad)) << bad;
  }
}

TEST(EnvReference, DotenvLinesInEachForm) {
  const std::string text =
      "# a comment\n"
      "\n"
      "   \t\n"
      "BARE=plain value   \n"
      "export EXPORTED=dorv://db/password\n"
      "  SPACED  =  x\n"
      "SINGLE='lit \\n $HOME \"q\"' # trailing comment\n"
      "DOUBLE=\"a \\\"q\\\" b\\\\c\\nd \\t\"\n"
      "HASH=a#b # comment\n"
      "EMPTY=\n"
      "EMPTYQ=''\n"
      "CRLF=v\r\n"
      "REF='dorv://a%2Fb/url'\n"
      "BARE=again";  // no final line feed; the later wins for the caller
  Result<std::vector<EnvAssignment>> r = parseDotenv(text);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::vector<std::tuple<std::string, std::string, std::size_t>> want = {
      {"BARE", "plain value", 4},
      {"EXPORTED", "dorv://db/password", 5},
      {"SPACED", "x", 6},
      {"SINGLE", "lit \\n $HOME \"q\"", 7},
      {"DOUBLE", "a \"q\" b\\c\nd \\t", 8},
      {"HASH", "a#b", 9},
      {"EMPTY", "", 10},
      {"EMPTYQ", "", 11},
      {"CRLF", "v", 12},
      {"REF", "dorv://a%2Fb/url", 13},
      {"BARE", "again", 14},
  };
  ASSERT_EQ(r->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*r)[i].name, std::get<0>(want[i])) << i;
    EXPECT_EQ((*r)[i].value, std::get<1>(want[i])) << i;
    EXPECT_EQ((*r)[i].line, std::get<2>(want[i])) << i;
  }
}

// An escaped quote does not close a double-quoted value, and a quote left open fails on its own
// line even when a later line would close it.
TEST(EnvReference, MalformedDotenvLinesNameTheirLine) {
  const struct {
    std::string text, error;
  } cases[] = {
      {"A=1\nnot an assignment\n", "line 2: expected NAME=VALUE"},
      {"1A=x", "line 1: invalid variable name \"1A\""},
      {"A B=x", "line 1: invalid variable name \"A B\""},
      {"=x", "line 1: invalid variable name \"\""},
      {"A='open", "line 1: no closing ' on the line"},
      {"A=\"open\\\"", "line 1: no closing \" on the line"},
      {"A='x' y", "line 1: text after the closing quote"},
      {"A=\"x\"y", "line 1: text after the closing quote"},
      {"A='multi\nline'", "line 1: no closing ' on the line"},
  };
  for (const auto& c : cases) {
    Result<std::vector<EnvAssignment>> r = parseDotenv(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace dorv
