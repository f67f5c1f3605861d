// The keyring's lifetimes, on a clock of the test's own.
#include "agent_keyring.h"

#include <chrono>

#include <gtest/gtest.h>

#include "agent_protocol.h"
#include "agent_request.h"
#include "ssh_key.h"
#include "ssh_wire.h"
#include "support/ssh_keys.h"

namespace dorv {
namespace {

TEST(Keyring, LifetimesFollowTheKeyringsClock) {
  Keyring::Clock::time_point now{};
  Keyring keyring([&now] { return now; });
  const Result<SshKey> key = testing::opensslKey("ED25519");
  WireWriter add;
  add.byte(agentmsg::kAddIdConstrained);
  add.raw(*key->agentAddFields());
  add.string("timed");
  add.byte(agentmsg::kConstrainLifetime);
  add.u32(10);
  ASSERT_EQ(handleAgentRequest(keyring, add.data(), nullptr),
            std::string(1, static_cast<char>(agentmsg::kSuccess)));
  now += std::chrono::seconds(9);
  EXPECT_EQ(keyring.identities().size(), 1u);
  EXPECT_TRUE(keyring.sign(key->publicBlob(), "data", 0).ok());
  now += std::chrono::seconds(1);
  EXPECT_TRUE(keyring.identities().empty());
  EXPECT_FALSE(keyring.sign(key->publicBlob(), "data", 0).ok());
}

}  // namespace
}  // namespace dorv
