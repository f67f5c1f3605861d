/*
 * Table-driven checks of the two pieces of `dorv ssh` that need no terminal. scanSSHArguments is
 * fed argument vectors, and its lifetime, name and pass-through words are compared, or else its
 * error text. pickSSHCredential is fed small record lists built by `record`, and the title it
 * picks is compared.
 */
#include "ssh_command.h"

#include <gtest/gtest.h>

namespace dorv {
namespace {

using Args = std::vector<std::string>;

// Each row traces one scan. {"web","--ttl","abc"} keeps 300 and drops the pair. A lone trailing
// "--ttl" after the name passes through to ssh. Only a "--" right after the name is removed, so
// {"web","--","--","x"} leaves {"--","x"}.
TEST(SSHArguments, ScanTtlPairsAnywhereAndTheNameFirst) {
  const struct {
    Args args;
    std::int64_t ttl;
    std::string name;
    Args extra;
  } cases[] = {
      {{"web"}, 300, "web", {}},
      {{"web", "--ttl", "60"}, 60, "web", {}},
      {{"--ttl", "60", "web"}, 60, "web", {}},
      {{"web", "--ttl", "abc"}, 300, "web", {}},
      {{"web", "--ttl", "60", "--ttl", "x"}, 60, "web", {}},
      {{"web", "--ttl", "+7"}, 7, "web", {}},
      {{"web", "--ttl", "0"}, 0, "web", {}},
      {{"web", "--ttl", "4294967295"}, 4294967295, "web", {}},
      {{"--ttl"}, 300, "--ttl", {}},
      {{"web", "--ttl"}, 300, "web", {"--ttl"}},
      {{"web", "--", "-v"}, 300, "web", {"-v"}},
      {{"web", "-v"}, 300, "web", {"-v"}},
      {{"web", "--", "--ttl", "5", "-v"}, 5, "web", {"-v"}},
      {{"web", "--", "--", "x"}, 300, "web", {"--", "x"}},
      {{"web", "-v", "--", "x"}, 300, "web", {"-v", "--", "x"}},
      {{"", "a b"}, 300, "", {"a b"}},
  };
  for (const auto& c : cases) {
    Result<SSHArguments> got = scanSSHArguments(c.args);
    // The argument count identifies the failing row, since the vector itself is not streamed.
    ASSERT_TRUE(got.ok()) << c.args.size() << " " << got.error().message();
    EXPECT_EQ(got->ttl, c.ttl);
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->extra, c.extra);
  }
}

// The usage text wins when no name remains once the "--ttl" pairs are taken, even for an
// out-of-range value, as {"--ttl","-1"} shows. With a name, -1 and 4294967296 (one past
// kMaxKeyLifetime) fail the range check.
TEST(SSHArguments, RefuseNoNameAndLifetimesTheAgentCannotHold) {
  const struct {
    Args args;
    std::string error;
  } cases[] = {
      {{}, "usage: dorv ssh <name> [--ttl secs] [-- extra ssh args]"},
      {{"--ttl", "60"}, "usage: dorv ssh <name> [--ttl secs] [-- extra ssh args]"},
      {{"--ttl", "-1"}, "usage: dorv ssh <name> [--ttl secs] [-- extra ssh args]"},
      {{"web", "--ttl", "-1"}, "--ttl must be between 0 and 4294967295 seconds"},
      {{"web", "--ttl", "4294967296"}, "--ttl must be between 0 and 4294967295 seconds"},
      {{"web", "--ttl", "-9223372036854775808"}, "--ttl must be between 0 and 4294967295 seconds"},
  };
  for (const auto& c : cases) {
    Result<SSHArguments> got = scanSSHArguments(c.args);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// A minimal record whose ID is derived from the title, so each distinct title yields a distinct
// ID.
credential record(const std::string& type, const std::string& title) {
  credential c;
  c.ID = title + "-id";
  c.Type = type;
  c.Title = title;
  return c;
}

// The "login" and "SSH_KEY" records show the type must equal "ssh_key" exactly, so "db" matches
// nothing. "WEB" picks "Web" over "web-old", which also contains it, and "ÜNÏX" shows that
// lower-casing covers non-ASCII letters.
TEST(PickSSHCredential, PrefersTheExactTitleAndConsidersSshKeysOnly) {
  const std::vector<credential> records = {
      record("ssh_key", "web-old"), record("ssh_key", "Web"),      record("login", "db"),
      record("SSH_KEY", "db box"),  record("ssh_key", "Ünïx Box"), record("ssh_key", "mail"),
  };
  const struct {
    std::string name, title;
  } picks[] = {{"WEB", "Web"}, {"old", "web-old"}, {"ÜNÏX", "Ünïx Box"}, {"ail", "mail"}};
  for (const auto& p : picks) {
    Result<credential> got = pickSSHCredential(records, p.name);
    ASSERT_TRUE(got.ok()) << p.name;
    EXPECT_EQ(got->Title, p.title);
  }
  Result<credential> none = pickSSHCredential(records, "db");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no SSH record matching \"db\"");
}

// An empty name is contained in every title, so it picks a lone record. Among three records it
// picks the empty title as the exact match.
TEST(PickSSHCredential, AnEmptyNameMatchesEveryTitleAndAnEmptyTitleExactly) {
  Result<credential> only = pickSSHCredential({record("ssh_key", "solo")}, "");
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(only->Title, "solo");
  Result<credential> empty = pickSSHCredential(
      {record("ssh_key", "a"), record("ssh_key", ""), record("ssh_key", "b")}, "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Title, "");
}

}  // namespace
}  // namespace dorv
