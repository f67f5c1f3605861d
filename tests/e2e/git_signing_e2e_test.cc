// dorv git-signing end to end: the real dorv agent, git and OpenSSH's
// ssh-keygen; commits signed whatever SSH_AUTH_SOCK holds, verified by git,
// refused with the agent stopped, and git's configuration put back by --off.
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "e2e/agent_e2e_fixture.h"

namespace dorv::testing {
namespace {

class GitSigning : public Agent {
 protected:
  void SetUp() override {
    Agent::SetUp();
    env_["GIT_CONFIG_NOSYSTEM"] = "1";
    addKeyRecord("github", key_);
    addKeyRecord("github old", keyNamed("ecdsa256-openssh"));
    ASSERT_EQ(git({"config", "--global", "user.name", "Alice"}).exitCode, 0);
    ASSERT_EQ(git({"config", "--global", "user.email", "alice@example.com"}).exitCode, 0);
    // Settings of the user's own that --off must put back.
    ASSERT_EQ(git({"config", "--global", "commit.gpgSign", "false"}).exitCode, 0);
    ASSERT_EQ(git({"config", "--global", "gpg.format", "openpgp"}).exitCode, 0);
    ASSERT_EQ(git({"init", "-q", repo_.path()}).exitCode, 0);
  }

  // git in the repository, with `env_` and the changes in `extra` ("" removes).
  ProcessResult git(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> argv = {"git", "-C", repo_.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env = env_;
    for (const auto& [k, v] : extra) {
      if (v.empty()) {
        options.env.erase(k);
      } else {
        options.env[k] = v;
      }
    }
    return runProcess(argv, options);
  }
  // What git reads from the global configuration, in order (--unset may
  // leave an empty section header behind, which holds nothing).
  std::string globalConfig() { return git({"config", "--global", "--list"}).out; }
  std::string signers() const { return home_ / ".config/dorv/allowed_signers"; }
  std::string program() const {
    const std::string binary = DORV_BINARY;
    return binary.substr(0, binary.find_last_of('/')) + "/dorv-ssh-keygen";
  }

  // The line of `dorv doctor` that begins with `what` after its verdict.
  std::string doctorLine(const std::string& what) {
    for (const std::string& line : lines(dorv({"doctor"}).out)) {
      if (line.size() > 5 && line.compare(5, what.size(), what) == 0) return line;
    }
    return "";
  }
  static std::string fingerprint(const GeneratedKey& key) {
    std::string out;
    EXPECT_EQ(sshKeygen({"-l", "-E", "sha256", "-f", key.path + ".pub"}, &out), 0);
    const auto start = out.find("SHA256:");
    return out.substr(start, out.find(' ', start) - start);
  }

  const GeneratedKey& key_ = keyNamed("ed25519-openssh");
  TempDir repo_;
};

TEST_F(GitSigning, CommitsAreSignedThroughTheAgentWhateverTheEnvironmentHolds) {
  auto agent = startAgent({"--refresh", "0"});
  ASSERT_TRUE(agent->running()) << readTextFile(output());
  const std::string before = globalConfig();

  ProcessResult on = dorv({"git-signing", "github"});
  ASSERT_EQ(on.exitCode, 0) << on.err;
  EXPECT_EQ(on.out,
            "git signs commits and tags with \"github\" (global configuration):\n"
            "  gpg.format ssh\n"
            "  user.signingKey key::" +
                publicLine(key_) +
                "\n"
                "  commit.gpgSign true\n"
                "  tag.gpgSign true\n"
                "  gpg.ssh.allowedSignersFile " +
                signers() + "\n  gpg.ssh.program " + program() +
                "\n"
                "allowed signers: alice@example.com in " +
                signers() + "\n");
  EXPECT_EQ(readTextFile(signers()),
            "alice@example.com namespaces=\"git\" " + publicLine(key_) + "\n");
  EXPECT_EQ(git({"config", "--get", "user.signingKey"}).out, "key::" + publicLine(key_) + "\n");

  EXPECT_EQ(doctorLine("git signing"), "ok   git signing: commits signed with " +
                                           fingerprint(key_) +
                                           " (dorv:github), served by the agent");

  // SSH_AUTH_SOCK unset, then at another agent that holds nothing.
  const std::string elsewhere = home_ / "other-agent.sock";
  BackgroundProcess other({"ssh-agent", "-D", "-a", elsewhere}, {{"PATH", "/usr/bin:/bin"}});
  ASSERT_TRUE(waitForPath(elsewhere));
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"unset", {{"SSH_AUTH_SOCK", ""}}},
      {"another agent", {{"SSH_AUTH_SOCK", elsewhere}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult commit = git({"commit", "-q", "--allow-empty", "-m", c.name}, c.env);
    ASSERT_EQ(commit.exitCode, 0) << commit.err;
    ProcessResult verify = git({"verify-commit", "HEAD"});
    EXPECT_EQ(verify.exitCode, 0) << verify.err;
    EXPECT_NE(verify.err.find("Good \"git\" signature for alice@example.com with ED25519 key"),
              std::string::npos)
        << verify.err;
  }
  ProcessResult tag = git({"tag", "-m", "release", "v1"}, {{"SSH_AUTH_SOCK", ""}});
  EXPECT_EQ(tag.exitCode, 0) << tag.err;
  EXPECT_EQ(git({"verify-tag", "v1"}).exitCode, 0);

  // A commit signed by another key does not verify against the allowed signers.
  ProcessResult forged = git({"-c", "user.signingKey=" + keyNamed("ecdsa256-openssh").path,
                              "commit", "-q", "--allow-empty", "-m", "other key"});
  ASSERT_EQ(forged.exitCode, 0) << forged.err;
  EXPECT_NE(git({"verify-commit", "HEAD"}).exitCode, 0);

  // The agent stopped: the commit fails with one line naming the socket.
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->wait(), 0);
  ProcessResult refused = git({"commit", "-q", "--allow-empty", "-m", "no agent"});
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_NE(refused.err.find("dorv-ssh-keygen: dorv's agent does not answer at " + socket_ +
                             " — start it with `dorv agent`, or once for good with `dorv setup`\n"),
            std::string::npos)
      << refused.err;

  EXPECT_EQ(doctorLine("git signing"),
            "warn git signing: set up through dorv, but no agent answers at " + socket_ +
                ", so commits fail — start it with `systemctl --user start dorv-agent` or "
                "`dorv agent`");

  // Off: git's configuration as it was, the allowed-signers line gone.
  ProcessResult off = dorv({"git-signing", "--off"});
  ASSERT_EQ(off.exitCode, 0) << off.err;
  EXPECT_EQ(globalConfig(), before);
  EXPECT_EQ(readTextFile(signers()), "");
  EXPECT_EQ(off.out,
            "git signing through dorv is off (global configuration):\n"
            "  gpg.format openpgp again\n"
            "  user.signingKey removed\n"
            "  commit.gpgSign false again\n"
            "  tag.gpgSign removed\n"
            "  gpg.ssh.allowedSignersFile removed\n"
            "  gpg.ssh.program removed\n"
            "allowed signers: its line removed from " +
                signers() + "\n");
  EXPECT_EQ(doctorLine("git signing"),
            "ok   git signing: not set up through dorv (`dorv git-signing NAME` signs commits "
            "with a vault key)");
  ProcessResult again = dorv({"git-signing", "--off"});
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.out,
            "git signing is not set up by dorv in the global configuration; nothing changed\n");
}

// Run twice, then a setting changed by hand: --off puts back what the user had
// before the first run, and leaves the changed setting alone.
TEST_F(GitSigning, OffRestoresWhatTheUserHadAndLeavesWhatTheyChanged) {
  ASSERT_EQ(dorv({"git-signing", "github"}).exitCode, 0);
  ASSERT_EQ(dorv({"git-signing", "github old"}).exitCode, 0);
  EXPECT_EQ(readTextFile(signers()), "alice@example.com namespaces=\"git\" " + publicLine(key_) +
                                         "\nalice@example.com namespaces=\"git\" " +
                                         publicLine(keyNamed("ecdsa256-openssh")) + "\n");
  ASSERT_EQ(git({"config", "--global", "tag.gpgSign", "false"}).exitCode, 0);
  ProcessResult off = dorv({"git-signing", "--off"});
  ASSERT_EQ(off.exitCode, 0) << off.err;
  EXPECT_NE(off.out.find("  tag.gpgSign left as it is (changed since)\n"), std::string::npos)
      << off.out;
  EXPECT_EQ(git({"config", "--global", "--get", "commit.gpgSign"}).out, "false\n");
  EXPECT_EQ(git({"config", "--global", "--get", "gpg.format"}).out, "openpgp\n");
  EXPECT_EQ(git({"config", "--global", "--get", "tag.gpgSign"}).out, "false\n");
  EXPECT_EQ(git({"config", "--global", "--get", "user.signingKey"}).exitCode, 1);
  // Only the line of the key in use goes.
  EXPECT_EQ(readTextFile(signers()),
            "alice@example.com namespaces=\"git\" " + publicLine(key_) + "\n");
}

TEST_F(GitSigning, LocalSetsOnlyTheRepositoryAndErrorsAreNamed) {
  ProcessOptions options;
  options.env = env_;
  options.cwd = repo_.path();
  ProcessResult local = runProcess({DORV_BINARY, "git-signing", "github", "--local"}, options);
  ASSERT_EQ(local.exitCode, 0) << local.err;
  EXPECT_NE(local.out.find("(configuration of " + repo_.path() + "/.git):\n"), std::string::npos)
      << local.out;
  EXPECT_EQ(git({"config", "--local", "--get", "gpg.format"}).out, "ssh\n");
  EXPECT_EQ(git({"config", "--global", "--get", "gpg.format"}).out, "openpgp\n");
  ProcessResult off = runProcess({DORV_BINARY, "git-signing", "--off", "--local"}, options);
  ASSERT_EQ(off.exitCode, 0) << off.err;
  EXPECT_EQ(git({"config", "--local", "--get", "gpg.format"}).exitCode, 1);

  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"git-signing"}, "error: usage: dorv git-signing <name> [--local] | --off [--local]\n"},
      {{"git-signing", "nothing"}, "error: no SSH record matching \"nothing\"\n"},
      {{"git-signing", "GITHUB"}, ""},  // exact match wins over "github old"
      {{"git-signing", "git"},
       "Multiple SSH records match — be more specific:\n  github\n  github old\n"
       "error: ambiguous name \"git\"\n"},
      {{"git-signing", "github", "--local"},
       "error: not in a git repository (--local sets the current repository's configuration)\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = dorv(c.args);  // in the home directory, outside any repository
    EXPECT_EQ(r.exitCode, c.err.empty() ? 0 : 1) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
}

// A FIFO or a link put in place of the state file or the allowed-signers
// file: the command fails at once with the path named, waits on no writer,
// and neither follows the link nor changes what it points to.
TEST_F(GitSigning, AFifoOrALinkInPlaceOfItsFilesIsRefusedAtOnce) {
  const std::string dir = home_ / ".config/dorv";
  const std::string state = dir + "/git-signing.json";
  const std::string target = home_ / "elsewhere";
  const std::string targetText = "{\"scopes\": {}}\n";
  const std::string notRegular = ": not a regular file\n";
  const std::string aLink = ": too many levels of symbolic links\n";
  const std::vector<std::string> on = {"git-signing", "github"}, off = {"git-signing", "--off"};
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string path;
    bool fifo;  // else a link
    std::string err;
  } cases[] = {
      {"state a FIFO", on, state, true, "error: " + state + notRegular},
      {"state a FIFO, off", off, state, true, "error: " + state + notRegular},
      {"state a link", on, state, false, "error: open " + state + aLink},
      {"state a link, off", off, state, false, "error: open " + state + aLink},
      {"allowed signers a FIFO", on, signers(), true, "error: " + signers() + notRegular},
      {"allowed signers a link", on, signers(), false, "error: open " + signers() + aLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(state);
    std::filesystem::remove(signers());
    std::filesystem::remove(target);
    std::filesystem::create_directories(dir);
    if (c.fifo) {
      ASSERT_EQ(mkfifo(c.path.c_str(), 0600), 0);
    } else {
      writeTextFile(target, targetText);
      std::filesystem::create_symlink(target, c.path);
    }
    // A read that waited on the FIFO would be ended here, with status 124.
    std::vector<std::string> argv = {"/usr/bin/timeout", "20", DORV_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessOptions options;
    options.env = env_;
    options.cwd = home_.path();
    ProcessResult r = runProcess(argv, options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
    const auto status = std::filesystem::symlink_status(c.path);
    if (c.fifo) {
      EXPECT_TRUE(std::filesystem::is_fifo(status));
    } else {
      EXPECT_TRUE(std::filesystem::is_symlink(status));
      EXPECT_EQ(readTextFile(target), targetText);
    }
  }
  // git's configuration was not touched.
  EXPECT_EQ(git({"config", "--global", "--get", "gpg.format"}).out, "openpgp\n");
}

}  // namespace
}  // namespace dorv::testing
