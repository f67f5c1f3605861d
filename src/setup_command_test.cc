/*
 * Tests agentUnitText's escaping and refusals against a case table, and cmdSetup end to end in a
 * temporary home with HOME and the XDG variables overridden. The end-to-end tests check the files
 * written, their modes and the start of standard output. A last test checks what a runtime path
 * the OpenSSH client cannot read leaves behind.
 */
#include "setup_command.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "commands.h"
#include "support/env_guard.h"
#include "support/file_mode.h"
#include "support/process.h"
#include "text.h"

namespace dorv {
namespace {

using testing::EnvGuard;
using testing::modeOf;
using testing::readTextFile;
using testing::TempDir;
using testing::writeTextFile;

// The whole expected unit; `agent` is the argument tail after the executable, "agent" or "agent
// --bind-hosts".
std::string unitText(const std::string& execStart, const char* agent) {
  return "[Unit]\nDescription=dorv SSH agent\nAfter=default.target\n\n[Service]\nExecStart=" +
         execStart + " " + agent + "\nRestart=on-failure\n\n[Install]\nWantedBy=default.target\n";
}

TEST(AgentUnitText, EscapesForSystemdOrRefusesThePath) {
  const struct {
    std::string executable;
    bool bindHosts;
    // A refused case also checks the exact error text, quoted path included.
    std::string execStart;  // empty: refused
  } cases[] = {
      {"/usr/bin/dorv", false, "ExecStart=/usr/bin/dorv agent\n"},
      {"/usr/bin/dorv", true, "ExecStart=/usr/bin/dorv agent --bind-hosts\n"},
      {"/opt/100%/dorv", false, "ExecStart=/opt/100%%/dorv agent\n"},
      {"/opt/my apps/dorv", false, "ExecStart=\"/opt/my apps/dorv\" agent\n"},
      {"/opt/a b%c/dorv", true, "ExecStart=\"/opt/a b%%c/dorv\" agent --bind-hosts\n"},
      {"/opt/$HOME;x/dorv", false, "ExecStart=/opt/$HOME;x/dorv agent\n"},
      {"/opt/a\\b/dorv", false, ""},
      {"/opt/it's/dorv", false, ""},
      {"/opt/\"q\"/dorv", false, ""},
      {"/opt/a\tb/dorv", false, ""},
      {"/opt/a\x7f/dorv", false, ""},
  };
  for (const auto& c : cases) {
    Result<std::string> unit = agentUnitText(c.executable, c.bindHosts);
    if (c.execStart.empty()) {
      ASSERT_FALSE(unit.ok()) << c.executable;
      EXPECT_EQ(unit.error().message(),
                "cannot write a systemd unit for " + quote(c.executable) +
                    ": systemd cannot run a path with a backslash, a quote or a control "
                    "character; install dorv under a plain path");
      continue;
    }
    ASSERT_TRUE(unit.ok()) << c.executable;
    // The ExecStart line must sit right after "[Service]" and right before "Restart=", so a
    // misplaced or extra line fails the test. The "$HOME;x" case shows that shell characters pass
    // unchanged.
    EXPECT_NE(unit->find("\n[Service]\n" + c.execStart + "Restart=on-failure\n"), std::string::npos)
        << *unit;
  }
}

// The whole command in a temporary home: the unit for this executable, and
// the Include line for the runtime directory of the environment, quoted when
// the client needs it, in front of the user's configuration unless it is
// there already in either form.
TEST(Setup, WritesTheUnitAndTheIncludeLineForThisEnvironment) {
  const std::string kComment = "# dorv-managed SSH hosts (added by `dorv setup`)\n";
  const struct {
    std::string name;
    // An empty string differs from nullopt only in the variable being set. Both fall back to the
    // configuration directory under HOME, as the expected lines show.
    std::optional<std::string> runtime;  // nullopt: XDG_RUNTIME_DIR unset
    std::optional<std::string> before;   // ~/.ssh/config, nullopt: none
    std::string line;                    // the Include line setup names
    // `after` is the full expected ~/.ssh/config; a case with `added` false leaves `line` empty
    // because nothing is named.
    std::string after;                   // "<HOME>" stands for the home directory
    bool added;
  } cases[] = {
      {"a fresh home", "/run/user/7", std::nullopt, "Include /run/user/7/dorv/conf.d/*.conf",
       kComment + "Include /run/user/7/dorv/conf.d/*.conf\n\n", true},
      {"no runtime directory", std::nullopt, "Host x\n",
       "Include <HOME>/.config/dorv/run/conf.d/*.conf",
       kComment + "Include <HOME>/.config/dorv/run/conf.d/*.conf\n\nHost x\n", true},
      {"an empty runtime directory", "", std::nullopt,
       "Include <HOME>/.config/dorv/run/conf.d/*.conf",
       kComment + "Include <HOME>/.config/dorv/run/conf.d/*.conf\n\n", true},
      {"a blank in the path", "/run/a b", "Host x\n", "Include \"/run/a b/dorv/conf.d/*.conf\"",
       kComment + "Include \"/run/a b/dorv/conf.d/*.conf\"\n\nHost x\n", true},
      {"glob characters in the path", "/run/[x]", std::nullopt,
       "Include \"/run/\\\\[x]/dorv/conf.d/*.conf\"",
       kComment + "Include \"/run/\\\\[x]/dorv/conf.d/*.conf\"\n\n", true},
      {"the quoted line there", "/run/a b", "Host x\nInclude \"/run/a b/dorv/conf.d/*.conf\"\n", "",
       "Host x\nInclude \"/run/a b/dorv/conf.d/*.conf\"\n", false},
      {"the unquoted line an earlier setup wrote", "/run/a b",
       "Include /run/a b/dorv/conf.d/*.conf\n", "", "Include /run/a b/dorv/conf.d/*.conf\n", false},
      {"the line of another runtime directory", "/run/user/7",
       "Include /run/user/8/dorv/conf.d/*.conf\n", "Include /run/user/7/dorv/conf.d/*.conf",
       kComment +
           "Include /run/user/7/dorv/conf.d/*.conf\n\nInclude /run/user/8/dorv/conf.d/*.conf\n",
       true},
  };
  // cmdSetup is expected to write this test binary's own path. The assertion makes sure that path
  // needs no escaping, so unitText(self, ...) can match it character for character.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  ASSERT_EQ(self.find_first_of(" %\\\"'"), std::string::npos) << self;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    EnvGuard env;
    env.set("HOME", home.path());
    // Unset so that every expected path follows from HOME alone.
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("XDG_RUNTIME_DIR", c.runtime);
    const std::string sshConfig = home / ".ssh/config";
    const std::string unit = home / ".config/systemd/user/dorv-agent.service";
    if (c.before) {
      writeTextFile(sshConfig, *c.before);
      // Mode 0640 tells the rewritten file keeping its mode apart from a newly created one, which
      // is 0600.
      ASSERT_EQ(::chmod(sshConfig.c_str(), 0640), 0);
    }
    // Replaces every "<HOME>" in turn. The 6 is the length of "<HOME>"; each search starts from
    // the beginning again, since the text before it has no marker left.
    auto withHome = [&](std::string text) {
      for (auto at = text.find("<HOME>"); at != std::string::npos; at = text.find("<HOME>")) {
        text.replace(at, 6, home.path());
      }
      return text;
    };

    ::testing::internal::CaptureStdout();
    const Status status = cmdSetup({});
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(status.ok()) << status.error().message();

    EXPECT_EQ(readTextFile(sshConfig), withHome(c.after));
    EXPECT_EQ(modeOf(sshConfig), c.before ? 0640u : 0600u);  // an existing file keeps its mode
    EXPECT_EQ(readTextFile(unit), unitText(self, "agent"));
    EXPECT_EQ(modeOf(unit), 0644u);
    const std::string middle =
        c.added ? "Added to " + sshConfig + ":\n  " + withHome(c.line) + "\n\n"
                : sshConfig + " already contains the Include line — left as-is.\n\n";
    // Only the text before "Enable the agent" is compared; the rest holds the agent's socket path,
    // which depends on the environment.
    EXPECT_EQ(out.substr(0, out.find("Enable the agent")),
              "Wrote systemd user service:\n  " + unit + "\n\n" + middle);
  }
}

// A newline in XDG_RUNTIME_DIR gives an Include path the client cannot read. setup has then
// written the unit but not created ~/.ssh.
TEST(Setup, AnIncludeLineTheClientCannotReadLeavesTheConfigurationAlone) {
  TempDir home;
  EnvGuard env;
  env.set("HOME", home.path());
  env.set("XDG_RUNTIME_DIR", "/run/a\nb");
  ::testing::internal::CaptureStdout();
  const Status status = cmdSetup({"--bind-hosts"});
  // Empty, because the report is built and written only after every step succeeds.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "cannot write the Include line: the OpenSSH client cannot read the path "
            "\"/run/a\\nb/dorv/conf.d/*.conf\" (a control character)");
  // What is done stays done: the unit is written first.
  EXPECT_EQ(readTextFile(home / ".config/systemd/user/dorv-agent.service"),
            unitText(std::filesystem::read_symlink("/proc/self/exe"), "agent --bind-hosts"));
  EXPECT_FALSE(std::filesystem::exists(home / ".ssh"));
}

}  // namespace
}  // namespace dorv
