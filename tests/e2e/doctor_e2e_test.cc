// dorv doctor end to end: a whole working chain (the development vault, a real
// ssh-agent, a real `dorv agent`, `dorv setup`'s files, real `ssh -G`), then
// one fault at a time and the line that names it.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base64.h"
#include "e2e/e2e_fixture.h"
#include "support/agent_fixture.h"
#include "support/silent_agent.h"
#include "support/ssh_keys.h"

namespace dorv::testing {
namespace {

// Each test starts from a working chain: alice registered, a real ssh-agent, an ssh_key record for
// host web, the files from `dorv setup`, and a running `dorv agent`.
class Doctor : public DorvE2E {
 protected:
  void SetUp() override {
    DorvE2E::SetUp();
    registerUser("alice");
    // The runtime directory is a temp dir, so the agent's socket and key files land under
    // runtime_.
    env_["XDG_RUNTIME_DIR"] = runtime_.path();
    authSock_ = home_ / "ssh-agent.sock";
    // ssh-agent runs in the foreground (-D) on a socket under home (-a), with a bare PATH.
    sshAgent_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"ssh-agent", "-D", "-a", authSock_},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
    ASSERT_TRUE(waitForPath(authSock_));
    env_["SSH_AUTH_SOCK"] = authSock_;
    // The first passphrase-free generated key becomes the record's private key, served for alias
    // web.
    const GeneratedKey key = plainKeysOfEachType().front();
    nlohmann::json members = {{"alias", "web"}, {"hostname", "web.example"}};
    members["privateKey"] = readTextFile(key.path);
    addRecord("ssh_key", "Web", members.dump());
    ProcessResult setup = dorv({"setup"});
    ASSERT_EQ(setup.exitCode, 0) << setup.err;
    // The agent's output goes to agent.out. Its socket and the web public key file are awaited
    // before any test runs doctor.
    agent_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{DORV_BINARY, "agent"},
                                                 env_, home_ / "agent.out");
    ASSERT_TRUE(waitForPath(agentSocket()));
    ASSERT_TRUE(waitForPath(keyFile()));
  }

  std::string agentSocket() const { return runtime_ / "dorv-agent.sock"; }
  std::string keyFile() const { return runtime_ / "dorv/keys/web.pub"; }
  std::string sshConfig() const { return home_ / ".ssh/config"; }
  std::string unitFile() const { return home_ / ".config/systemd/user/dorv-agent.service"; }

  // The line of `out` that begins with `verdict` and then `what`.
  static std::string lineOf(const std::string& out, const std::string& what) {
    for (const std::string& line : lines(out)) {
      if (line.size() > 5 && line.compare(5, what.size(), what) == 0) return line;
    }
    return "(no line for " + what + ")";
  }

  // Declared before the two processes, so it outlives them: members are destroyed in reverse
  // order.
  TempDir runtime_;
  std::string authSock_;
  std::unique_ptr<BackgroundProcess> sshAgent_;
  std::unique_ptr<BackgroundProcess> agent_;
};

// Twelve lines, all ok. Nine are compared whole; vault (timing), ssh (version) and service are
// compared by their start.
TEST_F(Doctor, AWholeChainIsOkLineByLine) {
  ProcessResult r = dorv({"doctor"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> got = lines(r.out);
  ASSERT_EQ(got.size(), 12u) << r.out;
  for (const std::string& line : got) EXPECT_EQ(line.substr(0, 5), "ok   ") << line;
  const Config config = readConfig();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"configuration", "ok   configuration: " + configFile()},
      {"session",
       "ok   session: alice on " + vault_->url() + ", token valid until " + config.TokenExpiresAt},
      {"keys", "ok   keys: this device's key pair and the master public key match the account"},
      {"SSH_AUTH_SOCK", "ok   SSH_AUTH_SOCK: " + authSock_ + " holds 0 key(s)"},
      {"agent", "ok   agent: " + agentSocket() + " serves 1 key(s), 1 host entry"},
      {"bindings",
       "ok   bindings: the agent does not bind keys to hosts; a host it is forwarded to can use "
       "every vault key (`dorv agent --bind-hosts` limits each key to its own host)"},
      {"ssh config", "ok   ssh config: " + sshConfig() + " includes the agent's host entries"},
      {"ssh -G", "ok   ssh -G web: the agent's socket, IdentitiesOnly yes"},
      {"git signing",
       "ok   git signing: not set up through dorv (`dorv git-signing NAME` signs commits with a "
       "vault key)"},
  };
  for (const auto& [what, line] : want) EXPECT_EQ(lineOf(r.out, what), line);
  EXPECT_EQ(
      lineOf(r.out, "vault").rfind("ok   vault: " + vault_->url() + " answered for alice in ", 0),
      0u);
  EXPECT_EQ(lineOf(r.out, "ssh:").rfind("ok   ssh: OpenSSH_", 0), 0u);
  EXPECT_EQ(lineOf(r.out, "service").rfind("ok   service: " + unitFile(), 0), 0u);
  // No secret reaches the report, and without a terminal there is no colour.
  EXPECT_EQ(r.out.find(config.Token), std::string::npos);
  EXPECT_EQ(r.out.find(config.UserPriv), std::string::npos);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST_F(Doctor, ABindingAgentIsNamedAndEachHostWithoutAKnownKeyWarned) {
  // The running agent is stopped with SIGTERM and must exit 0 before one with --bind-hosts
  // replaces it on the same paths.
  agent_->signal(SIGTERM);
  ASSERT_EQ(agent_->wait(), 0);
  agent_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{DORV_BINARY, "agent", "--bind-hosts"}, env_, home_ / "agent.out");
  ASSERT_TRUE(waitForPath(agentSocket()));
  ASSERT_TRUE(waitForPath(keyFile()));
  ProcessResult r = dorv({"doctor"});
  // Doctor still exits 0 while the bindings line is only a warning.
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(lineOf(r.out, "bindings"),
            "warn bindings: host web (web.example) has no known host key, so a login there is "
            "offered no vault key (ssh says \"Permission denied (publickey)\" or asks for a "
            "password) — add it with `ssh-keyscan web.example >> ~/.ssh/known_hosts` once its "
            "fingerprint is checked, or connect once without the agent");

  // Setup has already written .ssh/config, so mkdir may find the directory there, in which case it
  // stays as it is.
  mkdir((home_ / ".ssh").c_str(), 0700);
  writeTextFile(home_ / ".ssh/known_hosts",
                "web.example " + publicLine(plainKeysOfEachType().back()) + "\n");
  ProcessResult known = dorv({"doctor"});
  EXPECT_EQ(lineOf(known.out, "bindings"),
            "ok   bindings: vault keys are offered to and sign for only their own hosts; every "
            "host entry's host key is known");
}

// Each fault is made on the working chain, checked, and undone.
TEST_F(Doctor, EachFaultIsNamedWithItsFix) {
  // The healthy files and config are saved here so each case's undo can put them back.
  const Config saved = readConfig();
  const std::string sshConfigText = readTextFile(sshConfig());
  const std::string unitText = readTextFile(unitFile());
  const std::string keyText = readTextFile(keyFile());
  const std::string other = home_ / "other.sock";
  const std::string glob = runtime_ / "dorv/conf.d/*.conf";
  // Thirty-two bytes 1 to 32, base64-encoded, make a well-formed device key that is not the
  // account's.
  Config anotherKey = saved;
  {
    unsigned char bytes[32];
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<unsigned char>(i + 1);
    anotherKey.UserPriv = b64encode(std::string_view(reinterpret_cast<char*>(bytes), 32));
  }
  Config loggedOut = saved;
  loggedOut.Token = "";
  Config expiredNoKey = saved;
  // A past expiry with no device key leaves no way to renew the session.
  expiredNoKey.TokenExpiresAt = "2001-01-01T00:00:00Z";
  expiredNoKey.UserPriv = "";
  std::unique_ptr<SilentAgent> silent;
  // Returns a make function. The inner lambda captures name and mode by value because this call's
  // parameters are gone by the time the case runs; silent is captured by reference and lives in
  // the test's scope.
  auto silentAuthSock = [&](const std::string& name, SilentAgent::Mode mode) {
    return [&, name, mode] {
      silent = std::make_unique<SilentAgent>(home_ / name, mode);
      env_["SSH_AUTH_SOCK"] = home_ / name;
    };
  };
  auto noSilentAgent = [&] {
    silent.reset();
    env_["SSH_AUTH_SOCK"] = authSock_;
  };

  // exitCode is the run's overall status, so a warning can still come with 1, as the ssh config
  // cases show.
  const struct {
    std::string name;
    std::function<void()> make, undo;
    std::string what;  // the check's line, from its name on
    std::string line;  // the whole line, or its beginning when it ends in "…"
    int exitCode;
  } cases[] = {
      {"a configuration others can read", [&] { chmod(configFile().c_str(), 0644); },
       [&] { chmod(configFile().c_str(), 0600); }, "configuration",
       "warn configuration: " + configFile() + " has mode 0644 — run `chmod 600 " + configFile() +
           "`: it holds your session and device key",
       0},
      {"a configuration others can write", [&] { chmod(configFile().c_str(), 0666); },
       [&] { chmod(configFile().c_str(), 0600); }, "configuration", "fail configuration: …", 1},
      {"no configuration file",
       [&] { std::filesystem::rename(configFile(), home_ / "config.away"); },
       [&] { std::filesystem::rename(home_ / "config.away", configFile()); }, "configuration",
       "fail configuration: " + configFile() + " is missing — run `dorv register` or `dorv login`",
       1},
      {"logged out", [&] { writeConfig(loggedOut); }, [&] { writeConfig(saved); }, "session",
       "fail session: not logged in — run `dorv login`", 1},
      {"an expired token and no device key", [&] { writeConfig(expiredNoKey); },
       [&] { writeConfig(saved); }, "session",
       "fail session: alice on " + vault_->url() +
           ", token expired and this device holds no key — run `dorv login`",
       1},
      {"a device key that is not the account's", [&] { writeConfig(anotherKey); },
       [&] { writeConfig(saved); }, "keys",
       "fail keys: this device's key is not the account's — run `dorv login` to recover the "
       "account's key with the master password",
       1},
      {"no ssh on PATH", [&] { env_["PATH"] = "/nonexistent"; },
       [&] { env_["PATH"] = "/usr/bin:/bin"; },
       "ssh:", "fail ssh: not found on PATH — install the OpenSSH client (openssh-client)", 1},
      {"no SSH_AUTH_SOCK", [&] { env_.erase("SSH_AUTH_SOCK"); },
       [&] { env_["SSH_AUTH_SOCK"] = authSock_; }, "SSH_AUTH_SOCK",
       "warn SSH_AUTH_SOCK: not set — …", 0},
      {"an SSH_AUTH_SOCK nothing answers at", [&] { env_["SSH_AUTH_SOCK"] = home_ / "none.sock"; },
       [&] { env_["SSH_AUTH_SOCK"] = authSock_; }, "SSH_AUTH_SOCK",
       "fail SSH_AUTH_SOCK: " + (home_ / "none.sock") + " does not answer: …", 1},
      {"a mute SSH_AUTH_SOCK", silentAuthSock("mute.sock", SilentAgent::kMute), noSilentAgent,
       "SSH_AUTH_SOCK",
       "fail SSH_AUTH_SOCK: the agent at " + (home_ / "mute.sock") + " does not answer — …", 1},
      {"an SSH_AUTH_SOCK that answers half a message",
       silentAuthSock("half.sock", SilentAgent::kHalf), noSilentAgent, "SSH_AUTH_SOCK",
       "fail SSH_AUTH_SOCK: the agent at " + (home_ / "half.sock") + " does not answer — …", 1},
      {"no persistent agent where this shell looks",
       [&] { env_["XDG_RUNTIME_DIR"] = home_ / "elsewhere"; },
       [&] { env_["XDG_RUNTIME_DIR"] = runtime_.path(); }, "agent",
       "warn agent: nothing answers at " + (home_ / "elsewhere/dorv-agent.sock") +
           " — start it with `systemctl --user start dorv-agent` or `dorv agent`",
       0},
      {"six keys in the user's agent",
       [&] {
         // Every passphrase-free generated key is loaded into the user's ssh-agent, so doctor
         // reports its key count.
         for (const GeneratedKey& k : generatedKeys()) {
           if (k.passphrase.empty()) runWithAgent(authSock_, {"ssh-add", "-q", k.path});
         }
       },
       [&] {
         // ssh-add -D empties the user's agent again.
         runWithAgent(authSock_, {"ssh-add", "-D"});
       },
       "SSH_AUTH_SOCK", "warn SSH_AUTH_SOCK: " + authSock_ + " holds …", 0},
      {"a key file gone", [&] { unlink(keyFile().c_str()); },
       [&] { writeTextFile(keyFile(), keyText); }, "agent",
       "fail agent: host web names the missing key file " + keyFile() +
           " — restart the agent: `systemctl --user restart dorv-agent`",
       1},
      {"no Include line", [&] { writeTextFile(sshConfig(), "# nothing\n"); },
       [&] { writeTextFile(sshConfig(), sshConfigText); }, "ssh config",
       "warn ssh config: " + sshConfig() + " lacks the line Include " + glob +
           " — run `dorv setup`",
       1},
      {"the Include line inside a Host block",
       [&] { writeTextFile(sshConfig(), "Host other\n    User x\nInclude " + glob + "\n"); },
       [&] { writeTextFile(sshConfig(), sshConfigText); }, "ssh config",
       "warn ssh config: the Include " + glob + " line of " + sshConfig() +
           " is inside a Host or Match block — move it above the first Host line",
       1},
      {"another runtime directory's Include line",
       [&] { writeTextFile(sshConfig(), "Include /run/user/4242/dorv/conf.d/*.conf\n"); },
       [&] { writeTextFile(sshConfig(), sshConfigText); }, "ssh config",
       "warn ssh config: " + sshConfig() + " includes /run/user/4242/dorv/conf.d/*.conf, not " +
           glob + " — …",
       1},
      {"a global IdentityAgent before the Include line",
       [&] { writeTextFile(sshConfig(), "IdentityAgent " + other + "\n" + sshConfigText); },
       [&] { writeTextFile(sshConfig(), sshConfigText); }, "ssh -G",
       "fail ssh -G web: identityagent " + other +
           ", identitiesonly yes — ~/.ssh/config sets line 1: IdentityAgent " + other +
           " before the Include line, and the first value wins",
       1},
      {"no unit", [&] { std::filesystem::rename(unitFile(), home_ / "unit.away"); },
       [&] { std::filesystem::rename(home_ / "unit.away", unitFile()); }, "service",
       "warn service: " + unitFile() + " is missing — run `dorv setup`", 0},
      {"a unit that runs another dorv",
       [&] {
         // 10 is the length of "ExecStart=". The value is replaced up to the end of its line, and
         // the rest of the unit is kept.
         std::string text = unitText;
         const auto at = text.find("ExecStart=") + 10;
         text.replace(at, text.find('\n', at) - at, "/usr/local/bin/dorv agent");
         writeTextFile(unitFile(), text);
       },
       [&] { writeTextFile(unitFile(), unitText); }, "service",
       "warn service: the unit runs /usr/local/bin/dorv agent, not this dorv — run `dorv setup` "
       "again",
       0},
  };
  for (const auto& c : cases) {
    // The fault is undone right after the run, before any check, so the next case starts from the
    // healthy chain.
    c.make();
    ProcessResult r = dorv({"doctor"});
    c.undo();
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name << "\n" << r.out;
    const std::string line = lineOf(r.out, c.what);
    // A want ending in "…" is a prefix: the ellipsis's UTF-8 bytes are removed and only that start
    // is compared.
    if (c.line.ends_with("…")) {
      const std::string start = c.line.substr(0, c.line.size() - std::string("…").size());
      EXPECT_EQ(line.substr(0, start.size()), start) << c.name;
    } else {
      EXPECT_EQ(line, c.line) << c.name;
    }
  }
  // A final healthy run shows that every undo restored the chain.
  ProcessResult healthy = dorv({"doctor"});
  EXPECT_EQ(healthy.exitCode, 0) << healthy.out;
}

// Doctor renews a due token to reach the vault but saves nothing: the file
// keeps its bytes and its modification time.
TEST_F(Doctor, ADueTokenIsRenewedInMemoryOnlyAndAnUnreachableVaultFails) {
  // A past expiry makes the token due while the device key is still present.
  Config due = readConfig();
  due.TokenExpiresAt = "2001-01-01T00:00:00Z";
  writeConfig(due);
  // The bytes and modification time are taken here to show that doctor does not save the renewed
  // token.
  const std::string before = readTextFile(configFile());
  const auto mtime = std::filesystem::last_write_time(configFile());
  ProcessResult renewed = dorv({"doctor"});
  EXPECT_EQ(renewed.exitCode, 0) << renewed.out;
  EXPECT_EQ(lineOf(renewed.out, "session"),
            "ok   session: alice on " + vault_->url() +
                ", token due; the next command renews it with this device's key and saves it");
  EXPECT_EQ(lineOf(renewed.out, "vault").rfind("ok   vault: ", 0), 0u) << renewed.out;
  EXPECT_EQ(readTextFile(configFile()), before);
  EXPECT_EQ(std::filesystem::last_write_time(configFile()), mtime);
  EXPECT_EQ(readConfig().Token, due.Token);

  // The URL is kept before the vault stops so the expected error can name it.
  const std::string url = vault_->url();
  vault_->stop();
  ProcessResult down = dorv({"doctor"});
  EXPECT_EQ(down.exitCode, 1);
  // The token is still due: renewing it is the first request that fails.
  EXPECT_EQ(lineOf(down.out, "vault")
                .rfind("fail vault: the session could not be renewed: POST " + url +
                           "/api/auth/challenge: ",
                       0),
            0u)
      << down.out;
  // Without an answer from the vault, the keys check can only confirm that both keys decode.
  EXPECT_EQ(lineOf(down.out, "keys"),
            "warn keys: both decode, but the vault did not answer to compare them — run `dorv "
            "doctor` again when the vault answers");
}

// A damaged config.json whose device key holds a raw control character: the
// reader's error names where and why, never the text it read.
TEST_F(Doctor, ADamagedConfigurationNeverShowsItsBytes) {
  // Byte 0x01 is a raw control character, which JSON does not allow inside a string, so reading
  // the config fails.
  const std::string secret = "S3CRETKEYMATERIAL";
  writeTextFile(configFile(),
                "{\"server\":\"x\",\"userPriv\":\"" + secret + "\x01" + secret + "\"}");
  // Each command fails and reports invalid JSON without showing the secret on either stream.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"doctor"}, {"whoami"}, {"list"}, {"agent"}}) {
    ProcessResult r = dorv(args);
    EXPECT_NE(r.exitCode, 0) << args.front();
    EXPECT_EQ(r.out.find(secret), std::string::npos) << args.front() << ": " << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << args.front() << ": " << r.err;
    EXPECT_NE((r.out + r.err).find("invalid JSON: "), std::string::npos) << args.front();
  }
}

}  // namespace
}  // namespace dorv::testing
