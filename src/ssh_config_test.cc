/*
 * Table-driven tests of the configuration helpers. Each row feeds a line, path or directory to one
 * function and compares the output. One test runs includeLine's output back through readConfigLine
 * and inspectSshConfig, showing that what setup writes is what the reader finds. ensureIncludeLine
 * runs against real files in a fresh TempDir per case, checking content, the returned flag, file
 * and directory modes, and symbolic links.
 */
#include "ssh_config.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "support/file_mode.h"
#include "support/process.h"

namespace dorv {
namespace {

using testing::modeOf;
using testing::readTextFile;
using testing::TempDir;
using testing::writeTextFile;

TEST(ConfigWords, SplitsAndUnquotesAsTheClientDoes) {
  const struct {
    std::string line;
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {"a b\tc", std::vector<std::string>{"a", "b", "c"}},
      {"\"a b\" 'c d'", std::vector<std::string>{"a b", "c d"}},
      {"\"it's\" 'say \"x\"'", std::vector<std::string>{"it's", "say \"x\""}},
      {"\"a\\\\b\\\"c\"", std::vector<std::string>{"a\\b\"c"}},
      {"a\\ b", std::vector<std::string>{"a b"}},
      {"a\\qb", std::vector<std::string>{"a\\qb"}},
      {"\"open", std::nullopt},
      {"", std::vector<std::string>{}},
  };
  for (const auto& c : cases) EXPECT_EQ(configWords(c.line), c.want) << c.line;
}

// The "\r" row shows a CRLF line end does not reach the last argument. The "'it''s'" row shows
// adjacent quoted pieces join into one word.
TEST(ReadConfigLine, TakesTheKeywordInAnyCaseAndTheArgumentsAfterBlanksOrEquals) {
  const struct {
    std::string line, keyword;
    std::vector<std::string> args;
  } cases[] = {
      {"", "", {}},
      {"   ", "", {}},
      {"# Include /a/*.conf", "", {}},
      {"  \t# IdentityAgent /x", "", {}},
      {"Include /a/*.conf", "include", {"/a/*.conf"}},
      {"\tINCLUDE\t/a/*.conf  /b ", "include", {"/a/*.conf", "/b"}},
      {"Include=/a", "include", {"/a"}},
      {"Include = /a b", "include", {"/a", "b"}},
      {"IdentityAgent=\"/run/a b/agent.sock\"", "identityagent", {"/run/a b/agent.sock"}},
      {"Include /a\r", "include", {"/a"}},
      {"Host", "host", {}},
      {"Include 'it''s' x\\ y", "include", {"its", "x y"}},
      // An unterminated quote: split at white space as it stands.
      {"Include \"/open b", "include", {"\"/open", "b"}},
  };
  for (const auto& c : cases) {
    const ConfigLine read = readConfigLine(c.line);
    EXPECT_EQ(read.keyword, c.keyword) << c.line;
    EXPECT_EQ(read.args, c.args) << c.line;
  }
}

// "$HOME" passes unchanged because only "${" is refused. "%" is doubled both inside and outside
// quotes, and a lone backslash or single quote is enough to force quoting.
TEST(SshConfigPath, QuotesPathsTheClientWouldSplitOrExpand) {
  const struct {
    std::string path, want;
  } cases[] = {
      {"/run/user/1/dorv-agent.sock", "/run/user/1/dorv-agent.sock"},
      {"/home/a b/agent.sock", "\"/home/a b/agent.sock\""},
      {"/home/100%/agent.sock", "/home/100%%/agent.sock"},
      {"/home/a b%d/x", "\"/home/a b%%d/x\""},
      {"/home/a\"q/x", "\"/home/a\\\"q/x\""},
      {"/home/a\\b c/x", "\"/home/a\\\\b c/x\""},
      {"/home/a\\b/x", "\"/home/a\\\\b/x\""},
      {"/home/a'b/x", "\"/home/a'b/x\""},
      {"/home/$HOME/x", "/home/$HOME/x"},
  };
  for (const auto& c : cases) {
    Result<std::string> written = sshConfigPath(c.path);
    ASSERT_TRUE(written.ok()) << c.path;
    EXPECT_EQ(*written, c.want) << c.path;
  }
  // Each must fail: a line feed, "${", and DEL, which counts as a control character.
  for (const std::string path : {"/home/a\nb", "/home/${HOME}/x", "/a\x7f"}) {
    EXPECT_FALSE(sshConfigPath(path).ok()) << path;
  }
}

// Unlike sshConfigPath, "%" is not doubled here. In the last two rows the backslashes come first
// from glob escaping and are then doubled for the client's quotes, so one backslash in a directory
// becomes four in the line.
TEST(IncludeLine, KeepsThePlainFormAndEscapesForGlobAndQuotes) {
  const struct {
    std::string dir, want;
  } cases[] = {
      {"/run/user/1/dorv/conf.d", "Include /run/user/1/dorv/conf.d/*.conf"},
      {"/run/100%/conf.d", "Include /run/100%/conf.d/*.conf"},  // Include expands no % tokens
      {"/run/a b/conf.d", "Include \"/run/a b/conf.d/*.conf\""},
      {"/run/it's/conf.d", "Include \"/run/it's/conf.d/*.conf\""},
      {"/run/q\"/conf.d", "Include \"/run/q\\\"/conf.d/*.conf\""},
      {"/run/b\\s/conf.d", "Include \"/run/b\\\\\\\\s/conf.d/*.conf\""},
      {"/run/[x]*/conf.d", "Include \"/run/\\\\[x]\\\\*/conf.d/*.conf\""},
  };
  for (const auto& c : cases) {
    Result<std::string> line = includeLine(c.dir, "*.conf");
    ASSERT_TRUE(line.ok()) << c.dir;
    EXPECT_EQ(*line, c.want) << c.dir;
  }
  EXPECT_FALSE(includeLine("/run/a\nb", "*.conf").ok());
}

// What setup writes is what doctor looks for: the line includeLine writes,
// read as the client reads it, names exactly includeArgument.
TEST(IncludeLine, IsFoundByItsArgumentAsTheClientReadsIt) {
  for (const std::string dir :
       {"/run/user/1/dorv/conf.d", "/run/100%/conf.d", "/run/a b/conf.d", "/run/it's/conf.d",
        "/run/q\"/conf.d", "/run/b\\s/conf.d", "/run/[x]*?/conf.d", "/run/a\\ b/x"}) {
    Result<std::string> line = includeLine(dir, "*.conf");
    ASSERT_TRUE(line.ok()) << dir;
    const ConfigLine read = readConfigLine(*line);
    EXPECT_EQ(read.keyword, "include") << dir;
    EXPECT_EQ(read.args, std::vector<std::string>{includeArgument(dir, "*.conf")}) << dir;
    // "Host *" comes first, so every directory must be reported both present and inside a block.
    const IncludeState state = inspectSshConfig("Host *\n" + *line + "\n", read.args.at(0));
    EXPECT_TRUE(state.present) << dir;
    EXPECT_TRUE(state.insideBlock) << dir;
  }
}

// All rows use one glob. The "another runtime directory" row shows a different dorv conf.d glob is
// reported in otherDorvGlob, not as present. The "agent settings" row shows a setting after the
// Include line is left out, with line numbers counted from 1.
TEST(InspectSshConfig, FindsTheIncludeLineAsTheClientReadsIt) {
  const std::string glob = "/run/user/1000/dorv/conf.d/*.conf";
  const struct {
    std::string name;
    std::string text;
    bool present, insideBlock;
    std::string otherGlob;
    std::vector<std::string> earlier;
  } cases[] = {
      {"the line setup writes", "# c\nInclude " + glob + "\n\nHost a\n", true, false, "", {}},
      {"keyword in any case, after blanks, with =",
       "  INCLUDE=" + glob + "\n",
       true,
       false,
       "",
       {}},
      {"one of several patterns", "Include ~/.ssh/other " + glob + "\n", true, false, "", {}},
      {"a comment is not a line", "# Include " + glob + "\n", false, false, "", {}},
      {"inside a Host block", "Host x\n  User y\nInclude " + glob + "\n", true, true, "", {}},
      {"inside a Match block", "Match all\nInclude " + glob + "\n", true, true, "", {}},
      {"another runtime directory",
       "Include /run/user/7/dorv/conf.d/*.conf\n",
       false,
       false,
       "/run/user/7/dorv/conf.d/*.conf",
       {}},
      {"agent settings before the line",
       "IdentityAgent /x.sock\nidentitiesonly no\nInclude " + glob + "\nIdentityAgent /late\n",
       true,
       false,
       "",
       {"line 1: IdentityAgent /x.sock", "line 2: identitiesonly no"}},
      {"an empty file", "", false, false, "", {}},
      {"the quoted form", "Include \"" + glob + "\"\n", true, false, "", {}},
      {"CRLF line ends", "Host x\r\n  User y\r\nInclude " + glob + "\r\n", true, true, "", {}},
      {"the keyword alone, then the line",
       "Include\nidentityagent=/y\nInclude\t" + glob + "\n",
       true,
       false,
       "",
       {"line 2: identityagent=/y"}},
      {"no line, settings reported all the same",
       "IdentitiesOnly yes\n",
       false,
       false,
       "",
       {"line 1: IdentitiesOnly yes"}},
  };
  for (const auto& c : cases) {
    const IncludeState state = inspectSshConfig(c.text, glob);
    EXPECT_EQ(state.present, c.present) << c.name;
    EXPECT_EQ(state.insideBlock, c.insideBlock) << c.name;
    EXPECT_EQ(state.otherDorvGlob, c.otherGlob) << c.name;
    EXPECT_EQ(state.earlierAgentSettings, c.earlier) << c.name;
  }
  // A runtime directory with a blank: only the quoted line reaches it.
  const std::string blank = "/run/a b/dorv/conf.d/*.conf";
  EXPECT_TRUE(inspectSshConfig("Include \"/run/a b/dorv/conf.d/*.conf\"\n", blank).present);
  EXPECT_FALSE(inspectSshConfig("Include /run/a b/dorv/conf.d/*.conf\n", blank).present);
}

// kLine and kBlock restate what ensureIncludeLine writes, comment line included, so the expected
// files are built from them.
const std::string kLine = "Include /x/*.conf";
const std::string kBlock = "# dorv-managed SSH hosts (added by `dorv setup`)\n" + kLine + "\n\n";

// Each row gives the content before (or no file), the content expected after, whether the block is
// added, and the mode, which must come out unchanged. The comment row shows a line inside a
// comment counts as present; the keyword-less row shows the bare glob does not.
TEST(EnsureIncludeLine, PutsTheBlockInFrontUnlessTheLineOccursAnywhere) {
  const struct {
    std::string name;
    std::optional<std::string> before;  // nullopt: no file (and no directory)
    std::string after;
    bool added;
    mode_t mode;  // of the file, set before when there is one
  } cases[] = {
      {"no file", std::nullopt, kBlock, true, 0600},
      {"an empty file", "", kBlock, true, 0640},
      {"hosts without the line", "Host a\n  User x\n", kBlock + "Host a\n  User x\n", true, 0644},
      {"no line feed at the end", "Host a", kBlock + "Host a", true, 0600},
      {"CRLF line ends", "Host a\r\n  User x\r\n", kBlock + "Host a\r\n  User x\r\n", true, 0600},
      {"already included", "# mine\n" + kLine + "\n", "# mine\n" + kLine + "\n", false, 0600},
      {"included after a Host block", "Host a\n  User x\n" + kLine + "\n",
       "Host a\n  User x\n" + kLine + "\n", false, 0600},
      {"included after a Match block", "Match all\n" + kLine + "\n", "Match all\n" + kLine + "\n",
       false, 0600},
      {"included, CRLF", "Host a\r\n" + kLine + "\r\n", "Host a\r\n" + kLine + "\r\n", false, 0600},
      {"the line inside a comment", "# " + kLine + "\n", "# " + kLine + "\n", false, 0600},
      {"another glob", "Include /y/*.conf\n", kBlock + "Include /y/*.conf\n", true, 0600},
      {"the glob without its keyword", "/x/*.conf\n", kBlock + "/x/*.conf\n", true, 0600},
      {"an earlier form of the same include", "Include /old/*.conf\n", "Include /old/*.conf\n",
       false, 0600},
  };
  // The empty entry checks that an empty alternative does not match every file. The second stands
  // for an earlier form of the include, so a file containing it is left alone.
  const std::string sameInclude[] = {"", "Include /old/*.conf"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::string path = home / ".ssh/config";
    if (c.before) {
      writeTextFile(path, *c.before);
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
      // Setting 0755 lets the later check tell an existing directory, left as it was, from a
      // missing one, made 0700.
      ASSERT_EQ(::chmod((home / ".ssh").c_str(), 0755), 0);
    }
    Result<bool> added = ensureIncludeLine(path, kLine, sameInclude);
    ASSERT_TRUE(added.ok()) << added.error().message();
    EXPECT_EQ(*added, c.added);
    EXPECT_EQ(readTextFile(path), c.after);
    // For the "no file" row this is 0600, the mode a newly created file gets.
    EXPECT_EQ(modeOf(path), c.mode);
    EXPECT_EQ(modeOf(home / ".ssh"), c.before ? 0755u : 0700u);  // made only when missing
    // A plain file must stay a plain file after the replacement.
    EXPECT_FALSE(std::filesystem::is_symlink(path));
  }
}

TEST(EnsureIncludeLine, KeepsALinkAndRewritesItsTargetButRefusesALoop) {
  TempDir home;
  const std::string path = home / ".ssh/config";
  std::filesystem::create_directories(home / ".ssh");

  // A link to an existing file, and a dangling one: the file at the end of
  // the chain gets the block, the links stay.
  writeTextFile(home / "dotfiles/ssh_config", "Host x\n");
  // The link target is relative to the link's directory, so from .ssh it names
  // home/dotfiles/ssh_config.
  std::filesystem::create_symlink("../dotfiles/ssh_config", path);
  Result<bool> added = ensureIncludeLine(path, kLine);
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_TRUE(*added);
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(readTextFile(home / "dotfiles/ssh_config"), kBlock + "Host x\n");

  std::filesystem::remove(path);
  // A dangling link: its target is created holding only the block, with mode 0600, and the link
  // stays.
  std::filesystem::create_symlink("../dotfiles/new_config", path);
  added = ensureIncludeLine(path, kLine);
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(readTextFile(home / "dotfiles/new_config"), kBlock);
  EXPECT_EQ(modeOf(home / "dotfiles/new_config"), 0600u);

  std::filesystem::remove(path);
  // "config" points at itself, so opening it fails with the loop message, and the link is left in
  // place.
  std::filesystem::create_symlink("config", path);
  added = ensureIncludeLine(path, kLine);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message(), "open " + path + ": too many levels of symbolic links");
  EXPECT_TRUE(std::filesystem::is_symlink(path));
}

}  // namespace
}  // namespace dorv
