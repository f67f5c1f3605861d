// The agent client against OpenSSH's own ssh-agent.
#include "agent_client.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/agent_fixture.h"
#include "support/ssh_keys.h"

namespace dorv {
namespace {

using namespace dorv::testing;

class AgentClientWithSshAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_ / "agent.sock";
    // -D keeps ssh-agent in the foreground, so BackgroundProcess owns it, and -a binds it to the
    // socket in the test's temp directory.
    agent_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"ssh-agent", "-D", "-a", socket_},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
    // The socket must exist before any test connects or runs ssh-add.
    ASSERT_TRUE(waitForPath(socket_));
  }
  ProcessResult sshAdd(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ssh-add"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runWithAgent(socket_, argv);
  }
  std::string publicLine(const GeneratedKey& k) {
    std::string line = readTextFile(k.path + ".pub");
    // Keeps the first two space-separated fields of the .pub line, the key type and the blob, and
    // drops its comment, so the expected line carries the comment that was given to the agent.
    return line.substr(0, line.find(' ', line.find(' ') + 1));
  }

  TempDir dir_;
  std::string socket_;
  std::unique_ptr<BackgroundProcess> agent_;
};

TEST_F(AgentClientWithSshAgent, AddsEveryKeyTypeWithItsCommentAndRemovesIt) {
  for (const auto& k : plainKeysOfEachType()) {
    Result<SshKey> key = parsePrivateKey(readTextFile(k.path), nullptr);
    ASSERT_TRUE(key.ok());
    Result<AgentClient> client = AgentClient::connect(socket_);
    ASSERT_TRUE(client.ok()) << client.error().message();
    Status added = client->addIdentity(*key, "dorv:" + k.name, 0);
    ASSERT_TRUE(added.ok()) << k.name << ": " << added.error().message();
    ProcessResult listed = sshAdd({"-L"});
    // ssh-add -L prints each key with the comment the agent stored, which checks that addIdentity
    // sent the comment.
    EXPECT_EQ(listed.out, publicLine(k) + " dorv:" + k.name + "\n") << k.name;
    ProcessResult fingerprints = sshAdd({"-l"});
    EXPECT_NE(fingerprints.out.find("dorv:" + k.name), std::string::npos);

    ASSERT_TRUE(client->removeIdentity(key->publicBlob()).ok());
    EXPECT_EQ(sshAdd({"-l"}).out, "The agent has no identities.\n");
    // Removing a key the agent no longer holds must come back as a refusal.
    EXPECT_FALSE(client->removeIdentity(key->publicBlob()).ok());  // already gone
  }
}

TEST_F(AgentClientWithSshAgent, ALifetimeMakesTheAgentForgetTheKey) {
  const GeneratedKey k = plainKeysOfEachType().back();
  Result<SshKey> key = parsePrivateKey(readTextFile(k.path), nullptr);
  Result<AgentClient> client = AgentClient::connect(socket_);
  ASSERT_TRUE(client->addIdentity(*key, "dorv:short", 2).ok());
  EXPECT_EQ(sshAdd({"-L"}).out, publicLine(k) + " dorv:short\n");
  // The key was added with a two-second lifetime; sleeping four seconds leaves a margin before
  // checking that the agent has dropped it.
  sleep(4);
  EXPECT_EQ(sshAdd({"-l"}).out, "The agent has no identities.\n");
}

TEST(AgentClient, ConnectingToNothingFails) {
  TempDir dir;
  Result<AgentClient> client = AgentClient::connect(dir / "none.sock");
  ASSERT_FALSE(client.ok());
  // The error must name the socket path that failed.
  EXPECT_NE(client.error().message().find("none.sock"), std::string::npos);
}

}  // namespace
}  // namespace dorv
