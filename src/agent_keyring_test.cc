// The keyring's lifetimes, on a clock of the test's own, and its count of changes.
#include "agent_keyring.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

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
  // The lambda captures now by reference, so each += below moves the keyring's time without
  // sleeping.
  Keyring keyring([&now] { return now; });
  const Result<SshKey> key = testing::opensslKey("ED25519");
  WireWriter add;
  add.byte(agentmsg::kAddIdConstrained);
  add.raw(*key->agentAddFields());
  add.string("timed");
  add.byte(agentmsg::kConstrainLifetime);
  // A 10-second lifetime, given as a uint32.
  add.u32(10);
  ASSERT_EQ(handleAgentRequest(keyring, add.data(), nullptr),
            std::string(1, static_cast<char>(agentmsg::kSuccess)));
  now += std::chrono::seconds(9);
  EXPECT_EQ(keyring.identities().size(), 1u);
  EXPECT_TRUE(keyring.sign(key->publicBlob(), "data", 0).ok());
  // The clock now reaches 9+1 = 10 s, equal to the expiry, so dropExpired's <= removes the key and
  // signing fails through find.
  now += std::chrono::seconds(1);
  EXPECT_TRUE(keyring.identities().empty());
  EXPECT_FALSE(keyring.sign(key->publicBlob(), "data", 0).ok());
}

// Every change to what the keyring holds or to its lock counts once; looking,
// signing and a refused change do not.
TEST(Keyring, CountsEachChangeAndNothingElse) {
  Keyring::Clock::time_point now{};
  Keyring keyring([&now] { return now; });
  const Result<SshKey> a = testing::opensslKey("ED25519");
  const Result<SshKey> b = testing::opensslKey("ED25519");
  ASSERT_TRUE(a.ok() && b.ok());
  const SecureBytes pass(std::string_view("pw"));
  const struct {
    std::string name;
    std::function<void()> act;
    int counted;
  } steps[] = {
      {"add", [&] { ASSERT_TRUE(keyring.add(*a, "a").ok()); }, 1},
      {"add with a lifetime",
       [&] { ASSERT_TRUE(keyring.add(*b, "b", now + std::chrono::seconds(5)).ok()); }, 1},
      {"look and sign",
       [&] {
         // The results are discarded; these calls only show that looking and signing leave the
         // count unchanged.
         keyring.identities();
         keyring.held();
         ASSERT_TRUE(keyring.sign(a->publicBlob(), "x", 0).ok());
       },
       0},
      {"expiry, seen when looking",
       [&] {
         // Reaching b's expiry (added at now+5s), the next identities call drops b, leaves a and
         // counts one change.
         now += std::chrono::seconds(5);
         EXPECT_EQ(keyring.identities().size(), 1u);
       },
       1},
      {"remove a key not held", [&] { EXPECT_FALSE(keyring.remove(b->publicBlob()).ok()); }, 0},
      {"replace all, the first place with the last entry",
       [&] {
         std::uint64_t after = 0;
         // a is listed twice: the first place with the last entry, "three".
         ASSERT_TRUE(
             keyring.replaceAll({{*a, "one", {}}, {*b, "two", {}}, {*a, "three", {}}}, &after)
                 .ok());
         // The count stored through `after` equals the count read right after the call.
         EXPECT_EQ(after, keyring.changeCount());
         const std::vector<AgentIdentity> ids = keyring.identities();
         ASSERT_EQ(ids.size(), 2u);
         // a's slot was overwritten by its later duplicate, so "three" comes first and b's "two"
         // second.
         EXPECT_EQ(ids[0].comment, "three");
         EXPECT_EQ(ids[1].comment, "two");
       },
       1},
      {"lock", [&] { ASSERT_TRUE(keyring.lock(pass).ok()); }, 1},
      {"replace all while locked",
       [&] {
         std::uint64_t after = 0;
         // Refused while locked, yet `after` still receives the current, unchanged count.
         EXPECT_FALSE(keyring.replaceAll({{*a, "x", {}}}, &after).ok());
         EXPECT_EQ(after, keyring.changeCount());
       },
       0},
      {"unlock with a wrong passphrase",
       [&] { EXPECT_FALSE(keyring.unlock(SecureBytes(std::string_view("no"))).ok()); }, 0},
      {"unlock", [&] { ASSERT_TRUE(keyring.unlock(pass).ok()); }, 1},
      {"remove", [&] { ASSERT_TRUE(keyring.remove(b->publicBlob()).ok()); }, 1},
      {"remove all", [&] { ASSERT_TRUE(keyring.removeAll().ok()); }, 1},
  };
  // The steps run in order on one keyring, each relying on the state left by the ones before. An
  // ASSERT inside a lambda returns only from that lambda, so the count check below still runs.
  for (const auto& step : steps) {
    const std::uint64_t before = keyring.changeCount();
    step.act();
    // The difference is unsigned, so an unexpected drop in the count would show as a huge number,
    // not a negative one.
    EXPECT_EQ(keyring.changeCount() - before, static_cast<std::uint64_t>(step.counted))
        << step.name;
  }
}

}  // namespace
}  // namespace dorv
