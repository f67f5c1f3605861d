// One request at a time through the handler, without a socket.
#include "agent_request.h"

#include <openssl/evp.h>

#include <ctime>

#include <gtest/gtest.h>

#include "agent_keyring.h"
#include "agent_protocol.h"
#include "ssh_key.h"
#include "ssh_wire.h"

namespace dorv {
namespace {

std::string addRequest(const std::string& fields, const std::string& comment) {
  WireWriter w;
  w.byte(agentmsg::kAddIdentity);
  w.raw(fields);
  w.string(comment);
  return w.take();
}

SshKey generated(const char* algorithm, const char* parameter, int bits) {
  EVP_PKEY* pkey = nullptr;
  if (bits > 0) {
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm, static_cast<std::size_t>(bits));
  } else {
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm, parameter);
  }
  Result<SshKey> key = SshKey::fromPkey(pkey);
  EVP_PKEY_free(pkey);
  EXPECT_TRUE(key.ok());
  return *key;
}

TEST(AgentKeyCheck, KeysWhoseHalvesDisagreeOrWhoseSizeIsOutOfRangeAreRefused) {
  // An ECDSA key carrying another key's public point.
  const SshKey a = generated("EC", "P-256", 0), b = generated("EC", "P-256", 0);
  const std::string fieldsA = *a.agentAddFields(), fieldsB = *b.agentAddFields();
  WireReader fa(fieldsA), fb(fieldsB);
  const auto type = fa.string(), curve = fa.string(), point = fa.string();
  (void)fb.string(), (void)fb.string();
  const auto foreignPoint = fb.string();
  const auto scalar = fa.string();  // d, as an mpint
  ASSERT_TRUE(type && curve && point && foreignPoint && scalar);
  WireWriter mixed;
  mixed.string(*type);
  mixed.string(*curve);
  mixed.string(*foreignPoint);
  mixed.string(*scalar);

  const struct {
    std::string fields, log;
  } cases[] = {
      {mixed.data(), "17: the private key does not match its public key"},
      {*generated("RSA", nullptr, 512).agentAddFields(),
       "17: RSA key of 512 bits: RSA keys must have 1024 to 16384 bits"},
  };
  for (const auto& c : cases) {
    Keyring keyring;
    std::vector<std::string> log;
    const std::string reply = handleAgentRequest(
        keyring, addRequest(c.fields, "bad"), [&](int request, const std::string& cause) {
          log.push_back(std::to_string(request) + ": " + cause);
        });
    EXPECT_EQ(reply, std::string(1, static_cast<char>(agentmsg::kFailure)));
    EXPECT_EQ(log, std::vector<std::string>{c.log});
    EXPECT_TRUE(keyring.identities().empty());
  }
  Keyring keyring;
  EXPECT_EQ(handleAgentRequest(keyring, addRequest(*a.agentAddFields(), "good"), nullptr),
            std::string(1, static_cast<char>(agentmsg::kSuccess)));
}

TEST(AgentRequest, AnEmptyMessageIsAFailure) {
  Keyring keyring;
  std::vector<std::string> log;
  EXPECT_EQ(handleAgentRequest(keyring, "",
                               [&](int request, const std::string& cause) {
                                 log.push_back(std::to_string(request) + ": " + cause);
                               }),
            std::string(1, static_cast<char>(agentmsg::kFailure)));
  EXPECT_EQ(log, std::vector<std::string>{"0: empty request"});
}

TEST(AgentLog, LinesCarryTheLocalTimeTheRequestAndTheCause) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 16;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  EXPECT_EQ(agentFailureLine(mktime(&tm), 13, "key not found"),
            "2026/12/16 09:05:07 agent 13: key not found\n");
}

}  // namespace
}  // namespace dorv
