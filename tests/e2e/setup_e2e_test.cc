// dorv setup end to end, with systemd-analyze as the judge of the unit.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"
#include "ssh_config.h"
#include "support/file_mode.h"
#include "support/file_size_limit.h"

namespace dorv::testing {
namespace {

// Builds the exact expected unit file; ExecStart is execStart, a space, then agentArgs, so
// unitText("/x/dorv", "agent --bind-hosts") gives "ExecStart=/x/dorv agent --bind-hosts". Tests
// compare whole files against it, so any change in the unit's layout must be mirrored here.
std::string unitText(const std::string& execStart, const std::string& agentArgs = "agent") {
  return "[Unit]\nDescription=dorv SSH agent\nAfter=default.target\n\n[Service]\nExecStart=" +
         execStart + " " + agentArgs +
         "\nRestart=on-failure\n\n[Install]\nWantedBy=default.target\n";
}

class Setup : public DorvE2E {
 protected:
  void SetUp() override {
    DorvE2E::SetUp();
    // Set after the base SetUp so it wins over the base fixture's env_; kBlock and instructions()
    // hard-code /run/user/4242 and only match with this value.
    env_["XDG_RUNTIME_DIR"] = "/run/user/4242";
  }
  std::string unitFile() const { return home_ / ".config/systemd/user/dorv-agent.service"; }
  std::string sshConfig() const { return home_ / ".ssh/config"; }
  // The whole expected standard output of a successful setup: the unit path, then middle, which
  // reports what happened to the ssh config and must end with a blank line, then the fixed enable
  // and check hints.
  std::string instructions(const std::string& middle) const {
    return "Wrote systemd user service:\n  " + unitFile() + "\n\n" + middle +
           "Enable the agent (starts now and on login):\n"
           "  systemctl --user enable --now dorv-agent\n\n"
           "Then `ssh <alias>` works for your dorv hosts. Check with:\n"
           "  SSH_AUTH_SOCK=/run/user/4242/dorv-agent.sock ssh-add -l\n";
  }
};

// The exact text setup prepends to an ssh config: a marker comment, the Include line, and a blank
// line that separates it from earlier content.
const std::string kBlock =
    "# dorv-managed SSH hosts (added by `dorv setup`)\n"
    "Include /run/user/4242/dorv/conf.d/*.conf\n\n";

TEST_F(Setup, AFreshHomeGetsTheUnitAndTheIncludeBlock) {
  // The extra words after setup must be ignored rather than rejected, since exit code 0 is
  // required.
  ProcessResult r = dorv({"setup", "ignored", "--words"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, instructions("Added to " + sshConfig() +
                                ":\n  Include /run/user/4242/dorv/conf.d/*.conf\n\n"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readTextFile(unitFile()), unitText(DORV_BINARY));
  EXPECT_EQ(modeOf(unitFile()), 0644u);
  for (const std::string dir : {".config", ".config/systemd", ".config/systemd/user"}) {
    EXPECT_EQ(modeOf(home_ / dir), 0755u) << dir;
  }
  EXPECT_EQ(readTextFile(sshConfig()), kBlock);
  EXPECT_EQ(modeOf(sshConfig()), 0600u);
  EXPECT_EQ(modeOf(home_ / ".ssh"), 0700u);
  EXPECT_FALSE(configExists());  // no login needed, nothing of the account touched

  // A second run must find the Include line and leave the config byte-identical, while the unit is
  // written again with the same content.
  ProcessResult again = dorv({"setup"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out,
            instructions(sshConfig() + " already contains the Include line — left as-is.\n\n"));
  EXPECT_EQ(readTextFile(sshConfig()), kBlock);
  EXPECT_EQ(readTextFile(unitFile()), unitText(DORV_BINARY));
}

// The unit reflects only the latest run's flags, so a plain setup after --bind-hosts drops the
// flag again.
TEST_F(Setup, BindHostsGoesIntoTheUnitsCommandLineAndOutAgain) {
  ProcessResult bound = dorv({"setup", "--bind-hosts"});
  ASSERT_EQ(bound.exitCode, 0) << bound.err;
  EXPECT_EQ(readTextFile(unitFile()), unitText(DORV_BINARY, "agent --bind-hosts"));
  ProcessResult plain = dorv({"setup"});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(readTextFile(unitFile()), unitText(DORV_BINARY));
}

// Content without the exact Include line gets kBlock prepended unchanged, even with no final
// newline, NUL and 0xff bytes, or a dorv block naming another conf.d path; text that merely
// contains the Include line, commented out or with other characters around it, counts as present
// and is left alone. The explicit length 4 keeps the NUL in that std::string.
TEST_F(Setup, EarlierContentFollowsTheBlockOrAlreadyCounts) {
  const struct {
    std::string before, after;
  } cases[] = {
      {"Host a\n  User x\n\tNo newline at end", kBlock + "Host a\n  User x\n\tNo newline at end"},
      {"# Include /run/user/4242/dorv/conf.d/*.conf\n",
       "# Include /run/user/4242/dorv/conf.d/*.conf\n"},
      {"XInclude /run/user/4242/dorv/conf.d/*.confY",
       "XInclude /run/user/4242/dorv/conf.d/*.confY"},
      {std::string("\0\xff\r\n", 4), kBlock + std::string("\0\xff\r\n", 4)},
      {"# dorv-managed SSH hosts (added by `dorv setup`)\nInclude "
       "/home/u/.config/dorv/run/conf.d/*.conf\n\n",
       kBlock + "# dorv-managed SSH hosts (added by `dorv setup`)\nInclude "
                "/home/u/.config/dorv/run/conf.d/*.conf\n\n"},
  };
  for (const auto& c : cases) {
    writeTextFile(sshConfig(), c.before);
    // Mode 0640 is set first so the check below shows setup rewrites an existing file without
    // resetting its permissions to the 0600 it gives a file it creates.
    chmod(sshConfig().c_str(), 0640);
    ProcessResult r = dorv({"setup"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readTextFile(sshConfig()), c.after);
    EXPECT_EQ(modeOf(sshConfig()), 0640u);  // an existing file keeps its mode
  }
}

// With ~/.ssh/config a relative symlink, setup must write through to the target and keep the link,
// not replace it with a regular file.
TEST_F(Setup, ASymlinkedSshConfigKeepsItsLink) {
  const std::string target = home_ / "dotfiles/ssh_config";
  writeTextFile(target, "Host x\n");
  std::filesystem::create_directories(home_ / ".ssh");
  std::filesystem::create_symlink("../dotfiles/ssh_config", sshConfig());
  ProcessResult r = dorv({"setup"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(sshConfig()));
  EXPECT_EQ(readTextFile(target), kBlock + "Host x\n");
}

// Each case runs a copy of the binary from a directory with a special name, so setup writes that
// copy's own path into ExecStart: a path with a blank is double-quoted and each % is doubled, e.g.
// "a b%h" becomes "\"<home>/a b%%h/dorv\"".
TEST_F(Setup, ExecutablePathsAreWrittenSoSystemdRunsThem) {
  const struct {
    std::string dir, execStart;
  } cases[] = {
      {"plain", "@/plain/dorv"},
      {"with blank", "\"@/with blank/dorv\""},
      {"100%", "@/100%%/dorv"},
      {"a b%h", "\"@/a b%%h/dorv\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string exe = home_ / (c.dir + "/dorv");
    std::filesystem::create_directories(home_ / c.dir);
    std::filesystem::copy_file(DORV_BINARY, exe, std::filesystem::copy_options::overwrite_existing);
    ProcessOptions options;
    options.env = env_;
    ProcessResult r = runProcess({exe, "setup"}, options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string execStart = c.execStart;
    // Puts the home directory where the first '@' stands, so "@/100%%/dorv" becomes
    // "<home>/100%%/dorv".
    execStart.replace(execStart.find('@'), 1, home_.path());
    EXPECT_EQ(readTextFile(unitFile()), unitText(execStart));
    // systemd-analyze verify judges the unit; it must exit 0 and print nothing on stderr, so even
    // a warning fails the case.
    ProcessResult verify = runProcess({"systemd-analyze", "verify", unitFile()}, options);
    EXPECT_EQ(verify.exitCode, 0) << verify.err;
    EXPECT_EQ(verify.err, "");
  }
}

// A backslash or a quote in the binary's path makes setup exit 1 with the quoted path, the
// backslash doubled in the message; neither ~/.config nor ~/.ssh may exist afterwards, so the path
// check must come before any directory or file is created.
TEST_F(Setup, APathSystemdCannotRunIsRefusedBeforeAnythingIsWritten) {
  const struct {
    std::string dir, quoted;
  } cases[] = {
      {"back\\slash", "back\\\\slash"},
      {"it's", "it's"},  // systemd refuses a quote in an executable name, quoted or not
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string exe = home_ / (c.dir + "/dorv");
    std::filesystem::create_directories(home_ / c.dir);
    std::filesystem::copy_file(DORV_BINARY, exe);
    ProcessOptions options;
    options.env = env_;
    ProcessResult r = runProcess({exe, "setup"}, options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "error: cannot write a systemd unit for \"" + home_.path() + "/" + c.quoted +
                         "/dorv\": systemd cannot run a path with a backslash, a "
                         "quote or a control character; install dorv under a plain path\n");
    EXPECT_FALSE(std::filesystem::exists(home_ / ".config"));
    EXPECT_FALSE(std::filesystem::exists(home_ / ".ssh"));
  }
}

// A regular file where ~/.ssh belongs makes mkdir fail; the error names the operation, path and OS
// message, stdout stays empty, and the unit written earlier in the same run remains.
TEST_F(Setup, FailuresAreOperatingSystemErrorsNamingThePath) {
  writeTextFile(home_ / ".ssh", "a file where the directory goes");
  ProcessResult r = dorv({"setup"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: mkdir " + (home_ / ".ssh") + ": not a directory\n");
  EXPECT_EQ(readTextFile(unitFile()), unitText(DORV_BINARY));  // what is done stays done
}

// Calls ensureIncludeLine directly with a 4000-byte file under a 1000-byte size limit, so writing
// the new copy fails; the error must name the temporary file (path plus ".tmp-"), the original
// must stay byte-identical, and the directory must again hold only that file.
TEST(EnsureIncludeLine, AFailedWriteLeavesTheOldFileByteForByte) {
  TempDir dir;
  const std::string path = dir / "config";
  const std::string old(4000, 'x');
  writeTextFile(path, old);
  // The immediately invoked lambda confines the FileSizeLimit object to the ensureIncludeLine
  // call; it is destroyed before any check below runs.
  Result<bool> added = [&] {
    FileSizeLimit limit(1000);
    EXPECT_TRUE(limit.applied());
    return ensureIncludeLine(path, "Include /x/*.conf");
  }();
  ASSERT_FALSE(added.ok());
  EXPECT_NE(added.error().message().find("write " + path + ".tmp-"), std::string::npos)
      << added.error().message();
  EXPECT_EQ(readTextFile(path), old);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);  // no temporary file left behind
}

}  // namespace
}  // namespace dorv::testing
