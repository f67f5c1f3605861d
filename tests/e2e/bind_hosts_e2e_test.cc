// dorv agent --bind-hosts end to end: two real sshd on loopback with their own
// host keys (A and B), a known_hosts file listing both, and OpenSSH's ssh,
// ssh-add and git reaching the agent directly and through agent forwarding.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_client.h"
#include "agent_protocol.h"
#include "e2e/agent_e2e_fixture.h"
#include "host_key.h"
#include "known_hosts.h"
#include "support/agent_messages.h"
#include "support/sshd.h"

namespace dorv::testing {
namespace {

class BindHosts : public Agent {
 protected:
  void SetUp() override {
    Agent::SetUp();
    const std::string authorized = publicLine(keyA_) + "\n" + publicLine(keyB_) + "\n";
    a_ = std::make_unique<SshdServer>(authorized);
    b_ = std::make_unique<SshdServer>(authorized);
    ASSERT_TRUE(a_->ready() && b_->ready());
    // What ssh trusts, and what the agent reads ($HOME/.ssh/known_hosts).
    knownHostsText_ = "[127.0.0.1]:" + std::to_string(a_->port()) + " " + a_->hostKey() + "\n" +
                      "[127.0.0.1]:" + std::to_string(b_->port()) + " " + b_->hostKey() + "\n";
    writeTextFile(clientKnownHosts(), knownHostsText_);
    mkdir((home_ / ".ssh").c_str(), 0700);
    writeTextFile(agentKnownHosts(), knownHostsText_);
    addKeyRecord("box a", keyA_, record(*a_));
    addKeyRecord("box b", keyB_, record(*b_));
    writeTextFile(home_ / "ssh_config", "Include \"" + run_ + "/conf.d/*.conf\"\n");
  }

  nlohmann::json record(const SshdServer& server) const {
    return {
        {"hostname", "127.0.0.1"},
        {"port", std::to_string(server.port())},
        {"user", SshdServer::userName()},
        {"options", nlohmann::json::array({{{"k", "UserKnownHostsFile"}, {"v", clientKnownHosts()}},
                                           {{"k", "StrictHostKeyChecking"}, {"v", "yes"}},
                                           {{"k", "BatchMode"}, {"v", "yes"}},
                                           {{"k", "LogLevel"}, {"v", "ERROR"}}})}};
  }
  std::string clientKnownHosts() const { return home_ / "client_known_hosts"; }
  std::string agentKnownHosts() const { return home_ / ".ssh/known_hosts"; }

  ProcessResult ssh(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ssh", "-F", home_ / "ssh_config"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runWithAgent(socket_, argv, {{"HOME", home_.path()}});
  }
  // A command for host A that logs in to `server` with the vault key whose
  // public key file is `alias`.pub, through the agent forwarded to A.
  std::string hopTo(const SshdServer& server, const std::string& alias) const {
    return "ssh -F /dev/null -o UserKnownHostsFile=" + clientKnownHosts() +
           " -o StrictHostKeyChecking=yes -o BatchMode=yes -o LogLevel=ERROR"
           " -o IdentitiesOnly=yes -o IdentityFile=" +
           keyFile(alias) + " -p " + std::to_string(server.port()) + " " + SshdServer::userName() +
           "@127.0.0.1 echo hopped";
  }
  std::string log() const { return readTextFile(output()); }
  std::string where(const SshdServer& server) const {
    return SshdServer::userName() + "@[127.0.0.1]:" + std::to_string(server.port());
  }

  const GeneratedKey& keyA_ = keyNamed("ed25519-openssh");
  const GeneratedKey& keyB_ = keyNamed("ecdsa256-openssh");
  std::unique_ptr<SshdServer> a_, b_;
  std::string knownHostsText_;
};

TEST_F(BindHosts, EachVaultKeyLogsInOnlyToItsOwnListedHost) {
  auto agent = startAgent({"--bind-hosts", "--refresh", "0"});
  ASSERT_TRUE(agent->running()) << log();
  EXPECT_NE(log().find("vault keys sign only for their own hosts (--bind-hosts)\n"),
            std::string::npos);
  for (const std::string alias : {"box-a", "box-b"}) {
    ProcessResult r = ssh({alias, "echo", "ok"});
    EXPECT_EQ(r.exitCode, 0) << r.err << log();
    EXPECT_EQ(r.out, "ok\n");
  }
  EXPECT_NE(log().find(" signed for " + where(*a_) + " with \"box a\" (peer "), std::string::npos)
      << log();
  EXPECT_NE(log().find(" signed for " + where(*b_) + " with \"box b\" (peer "), std::string::npos);

  // Key A asked for by a login to host B, which would accept it: the agent
  // does not list it there, let alone sign with it.
  ProcessResult wrongHost = ssh({"-p", std::to_string(b_->port()), "box-a", "echo", "ok"});
  EXPECT_NE(wrongHost.exitCode, 0);
  EXPECT_NE(wrongHost.err.find("Permission denied (publickey)"), std::string::npos)
      << wrongHost.err;
  EXPECT_EQ(log().find(" signed for " + where(*b_) + " with \"box a\""), std::string::npos)
      << log();

  // Host A's key gone from the agent's known_hosts: refused; back: signed again.
  writeTextFile(agentKnownHosts(), knownHostsText_.substr(knownHostsText_.find('\n') + 1));
  EXPECT_NE(ssh({"box-a", "echo", "ok"}).exitCode, 0);
  writeTextFile(agentKnownHosts(), knownHostsText_);
  ProcessResult again = ssh({"box-a", "echo", "ok"});
  EXPECT_EQ(again.exitCode, 0) << again.err << log();
}

// A known-hosts file too large to read whole may revoke a key another file
// lists (OpenSSH says "REVOKED HOST KEY DETECTED"): no vault key signs, the
// log and doctor name the file.
TEST_F(BindHosts, AKnownHostsFileThatCannotBeReadWholeFailsClosed) {
  const std::string revoking = home_ / ".ssh/known_hosts2";
  std::string text = "@revoked * " + a_->hostKey() + "\n";
  text.resize(kMaxKnownHostsBytes + 1, '#');
  writeTextFile(revoking, text);
  auto agent = startAgent({"--bind-hosts", "--refresh", "0"});
  ASSERT_TRUE(agent->running()) << log();
  for (const std::string alias : {"box-a", "box-b"}) {
    ProcessResult r = ssh({alias, "echo", "ok"});
    EXPECT_NE(r.exitCode, 0) << alias;
  }
  EXPECT_EQ(log().find(" signed for "), std::string::npos) << log();
  EXPECT_NE(log().find(" offered no vault key for SHA256:"), std::string::npos) << log();
  EXPECT_NE(log().find(": known-hosts file " + revoking + " could not be read whole"),
            std::string::npos)
      << log();
  ProcessResult doctor = dorv({"doctor"});
  EXPECT_NE(doctor.out.find("bindings: known-hosts file " + revoking + " could not be read whole"),
            std::string::npos)
      << doctor.out;

  // Within the limit again, the revocation is read: B signs, A never.
  writeTextFile(revoking, "@revoked * " + a_->hostKey() + "\n");
  EXPECT_EQ(ssh({"box-b", "echo", "ok"}).exitCode, 0) << log();
  EXPECT_NE(ssh({"box-a", "echo", "ok"}).exitCode, 0);
}

TEST_F(BindHosts, AForwardedAgentLetsEachKeyGoOnlyToItsOwnHost) {
  auto agent = startAgent({"--bind-hosts", "--refresh", "0"});
  ASSERT_TRUE(agent->running()) << log();
  // On A, the forwarded agent lists only the key that can go on from A.
  ProcessResult listed = ssh({"-A", "box-a", "ssh-add", "-L"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out.find(publicLine(keyA_)), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(publicLine(keyB_)), std::string::npos) << listed.out;

  ProcessResult hop = ssh({"-A", "box-a", hopTo(*b_, "box-b")});
  EXPECT_EQ(hop.exitCode, 0) << hop.err << log();
  EXPECT_EQ(hop.out, "hopped\n");
  EXPECT_NE(log().find(" signed for " + where(*b_) + " with \"box b\" (peer "), std::string::npos)
      << log();

  // From B back to A with A's key is fine; from A to B with A's key is not.
  ProcessResult back = ssh({"-A", "box-b", hopTo(*a_, "box-a")});
  EXPECT_EQ(back.exitCode, 0) << back.err << log();
  ProcessResult wrong = ssh({"-A", "box-a", hopTo(*b_, "box-a")});
  EXPECT_NE(wrong.exitCode, 0);
  EXPECT_NE(wrong.err.find("Permission denied (publickey)"), std::string::npos) << wrong.err;
  EXPECT_EQ(log().find(" signed for " + where(*b_) + " with \"box a\""), std::string::npos)
      << log();
}

TEST_F(BindHosts, GitSignsLocallyButNotThroughAForwardedAgent) {
  auto agent = startAgent({"--bind-hosts", "--refresh", "0"});
  ASSERT_TRUE(agent->running()) << log();
  TempDir repo;
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", repo.path()});
    return runWithAgent(socket_, args, {{"HOME", home_.path()}, {"GIT_CONFIG_NOSYSTEM", "1"}});
  };
  for (const std::vector<std::string>& setting :
       {std::vector<std::string>{"init", "-q"},
        {"config", "user.name", "Alice"},
        {"config", "user.email", "alice@example.com"},
        {"config", "gpg.format", "ssh"},
        {"config", "user.signingKey", keyFile("box-a")}}) {
    ProcessResult r = git(setting);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  ProcessResult local = git({"commit", "-q", "-S", "--allow-empty", "-m", "local"});
  EXPECT_EQ(local.exitCode, 0) << local.err << log();
  EXPECT_NE(log().find(" signed locally with \"box a\" (peer "), std::string::npos) << log();

  ProcessResult remote =
      ssh({"-A", "box-b", "git -C " + repo.path() + " commit -q -S --allow-empty -m forwarded"});
  EXPECT_NE(remote.exitCode, 0) << remote.err;
  EXPECT_NE(log().find(" refused \"box a\" for SHA256:"), std::string::npos) << log();
  EXPECT_NE(log().find(": only logins are signed on a bound connection (peer "), std::string::npos);
}

// More vault keys than sshd's default MaxAuthTries (6), for eight hosts, the
// right one listed last: a login with SSH_AUTH_SOCK at the agent and no host
// entry is offered only that key, while an unbound `ssh-add -L` lists all.
class BoundListing : public Agent {
 protected:
  GeneratedKey makeKey(const std::string& name) {
    const std::string path = home_ / name;
    EXPECT_EQ(sshKeygen({"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path}), 0);
    return {name, path, "", "ed25519"};
  }
};

TEST_F(BoundListing, ALoginIsOfferedOnlyItsHostsKeysAmongMoreThanMaxAuthTries) {
  std::vector<GeneratedKey> keys;
  for (int i = 1; i <= 8; ++i) keys.push_back(makeKey("id" + std::to_string(i)));
  const GeneratedKey otherHost = makeKey("other_host");
  SshdServer sshd(publicLine(keys.back()) + "\n");
  ASSERT_TRUE(sshd.ready());
  const std::string sshdName = "[127.0.0.1]:" + std::to_string(sshd.port());
  std::string otherNames;
  for (int i = 1; i <= 7; ++i) {
    addKeyRecord("box " + std::to_string(i), keys[i - 1],
                 {{"hostname", "host" + std::to_string(i) + ".example"}});
    otherNames += (i == 1 ? "" : ",") + ("host" + std::to_string(i) + ".example");
  }
  addKeyRecord("box 8", keys.back(),
               {{"hostname", "127.0.0.1"},
                {"port", std::to_string(sshd.port())},
                {"user", SshdServer::userName()}});
  const std::string knownHosts =
      otherNames + " " + publicLine(otherHost) + "\n" + sshdName + " " + sshd.hostKey() + "\n";
  writeTextFile(home_ / ".ssh/known_hosts", knownHosts);
  chmod((home_ / ".ssh").c_str(), 0700);

  auto agent = startAgent({"--bind-hosts", "--refresh", "0"});
  ASSERT_TRUE(agent->running()) << readTextFile(output());
  std::vector<std::string> all = served();
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all.back(), publicLine(keys.back()) + " dorv:box 8");

  ProcessResult r = runWithAgent(
      socket_,
      {"ssh", "-F", "/dev/null", "-o", "UserKnownHostsFile=" + (home_ / ".ssh/known_hosts"), "-o",
       "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "-p",
       std::to_string(sshd.port()), SshdServer::userName() + "@127.0.0.1", "echo", "ok"},
      {{"HOME", home_.path()}});
  EXPECT_EQ(r.exitCode, 0) << r.err << readTextFile(output());
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_NE(readTextFile(output()).find(" signed for " + SshdServer::userName() + "@" + sshdName +
                                        " with \"box 8\" (peer "),
            std::string::npos)
      << readTextFile(output());
  EXPECT_EQ(served(), all);

  // A connection bound for a login to the other hosts' key is listed only
  // their keys; asked to sign with box 8's anyway, the agent refuses and logs.
  Result<SshKey> host = parsePrivateKey(readTextFile(otherHost.path), nullptr);
  Result<SshKey> key8 = parsePrivateKey(readTextFile(keys.back().path), nullptr);
  ASSERT_TRUE(host && key8);
  Result<AgentClient> client = AgentClient::connect(socket_);
  ASSERT_TRUE(client.ok());
  const std::string sid(32, 's');
  ASSERT_EQ(*client->exchange(sessionBindRequest(host->publicBlob(), sid, *host->sign(sid, 0))),
            std::string(1, static_cast<char>(agentmsg::kSuccess)));
  Result<std::vector<AgentIdentity>> listed = client->identities();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 7u);
  for (const AgentIdentity& id : *listed) EXPECT_NE(id.comment, "dorv:box 8");
  EXPECT_FALSE(client->sign(key8->publicBlob(), userauthRequest(sid, *key8), 0).ok());
  const std::string fingerprint = hostKeyFingerprint(host->publicBlob());
  EXPECT_NE(
      readTextFile(output()).find(" refused \"box 8\" for alice@" + fingerprint + ": host key " +
                                  fingerprint + " is not listed in known_hosts for " + sshdName),
      std::string::npos)
      << readTextFile(output());
}

}  // namespace
}  // namespace dorv::testing
