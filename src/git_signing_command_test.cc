// The pieces of `dorv git-signing` that need neither git nor a vault: the
// argument scan, the allowed-signers lines, the second program name.
#include "git_signing_command.h"

#include <gtest/gtest.h>

namespace dorv {
namespace {

// Each case gives the arguments and either the exact usage error or the expected name and flags.
// The flags may stand before or after the name. A lone "--local", two names, a name together with
// "--off", or an unknown flag such as "--global" is refused. A lone "-" is taken as a name.
TEST(GitSigningArguments, TakeANameOrOffAndLocalAnywhere) {
  const std::string usage = "usage: dorv git-signing <name> [--local] | --off [--local]";
  struct Case {
    std::vector<std::string> args;
    std::string error, name;
    bool local, off;
  };
  const std::vector<Case> cases = {
      {{"github"}, "", "github", false, false},
      {{"--local", "github"}, "", "github", true, false},
      {{"github", "--local"}, "", "github", true, false},
      {{"--off"}, "", "", false, true},
      {{"--local", "--off"}, "", "", true, true},
      {{}, usage, "", false, false},
      {{"--local"}, usage, "", false, false},
      {{"a", "b"}, usage, "", false, false},
      {{"--off", "github"}, usage, "", false, false},
      {{"github", "--global"}, usage, "", false, false},
      {{"-"}, "", "-", false, false},
  };
  // All cases share one test, so the trace prints the failing case's arguments beside each failed
  // expectation.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Result<GitSigningArguments> got = scanGitSigningArguments(c.args);
    // A non-empty error marks a case that must fail with exactly that message; the name and flags
    // are not looked at then.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->local, c.local);
    EXPECT_EQ(got->off, c.off);
  }
}

TEST(AllowedSigners, OneLinePerKeyOtherLinesKeptByteForByte) {
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey";
  const std::string other = "ecdsa-sha2-nistp256 AAAAE2Other";
  const std::string mine = "me@example.com namespaces=\"git\" " + key;
  struct Case {
    const char* name;
    std::string before, with, without;
  };
  const std::vector<Case> cases = {
      {"an empty file", "", mine + "\n", ""},
      {"other keys and a comment stay; the line goes at the end",
       "# mine\nbob@example.com " + other + "\n",
       "# mine\nbob@example.com " + other + "\n" + mine + "\n",
       "# mine\nbob@example.com " + other + "\n"},
      {"the key's line is replaced in place, options and all",
       "a@x " + other + "\nold@example.com namespaces=\"git,file\" " + key + " comment\nz@x " +
           other + "\n",
       "a@x " + other + "\n" + mine + "\nz@x " + other + "\n",
       "a@x " + other + "\nz@x " + other + "\n"},
      {"a quoted option holding a blank is one word", "q@x namespaces=\"a b\" " + key + "\n",
       mine + "\n", ""},
      {"two lines of the key become one", "a@x " + key + "\nb@x " + key + "\n", mine + "\n", ""},
      {"the key only as a comment or a principal is another key's line",
       "# " + key + "\nssh-ed25519 " + other + "\n",
       "# " + key + "\nssh-ed25519 " + other + "\n" + mine + "\n",
       "# " + key + "\nssh-ed25519 " + other + "\n"},
      {"a last line without a line feed gains one", "a@x " + other,
       "a@x " + other + "\n" + mine + "\n", "a@x " + other + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withSignerLine(c.before, "me@example.com", key), c.with);
    EXPECT_EQ(withoutSignerLine(c.before, key), c.without);
    // Removing the key from withSignerLine's output must give the same text as removing it from
    // the original, so adding then removing changes no other line.
    EXPECT_EQ(withoutSignerLine(c.with, key), c.without);
  }
}

// Only the last path element counts: a directory named dorv-ssh-keygen does not qualify, and
// neither the plain ssh-keygen name nor an empty argv[0] is the signing program.
TEST(SigningProgram, IsKnownByTheLastElementOfItsName) {
  EXPECT_TRUE(invokedAsSigningProgram("dorv-ssh-keygen"));
  EXPECT_TRUE(invokedAsSigningProgram("/usr/bin/dorv-ssh-keygen"));
  EXPECT_FALSE(invokedAsSigningProgram("/usr/bin/dorv"));
  EXPECT_FALSE(invokedAsSigningProgram("/opt/dorv-ssh-keygen/dorv"));
  EXPECT_FALSE(invokedAsSigningProgram("ssh-keygen"));
  EXPECT_FALSE(invokedAsSigningProgram(""));
}

}  // namespace
}  // namespace dorv
