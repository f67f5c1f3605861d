#include "ssh_key.h"

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/ssh_keys.h"

namespace dorv {
namespace {

using testing::generatedKeys;
using testing::readTextFile;
using testing::sshKeygenPublic;

TEST(SshKeyParse, EveryTypeAndFormFromSshKeygenGivesItsPublicKey) {
  for (const auto& k : generatedKeys()) {
    const std::string text = readTextFile(k.path);
    const SecureBytes passphrase(k.passphrase);
    Result<SshKey> key = parsePrivateKey(text, k.passphrase.empty() ? nullptr : &passphrase);
    ASSERT_TRUE(key.ok()) << k.name << ": " << key.error().message();
    EXPECT_EQ(key->authorizedKeysLine(), sshKeygenPublic(k.path, k.passphrase)) << k.name;
  }
}

TEST(SshKeyParse, AProtectedKeyAsksForItsPassphraseAndAWrongOneFails) {
  for (const auto& k : generatedKeys()) {
    if (k.passphrase.empty()) continue;
    const std::string text = readTextFile(k.path);
    Result<SshKey> none = parsePrivateKey(text, nullptr);
    ASSERT_FALSE(none.ok()) << k.name;
    EXPECT_EQ(none.error().kind(), kPassphraseRequired) << k.name;
    EXPECT_EQ(none.error().message(), "this private key is passphrase protected");

    const SecureBytes wrong(std::string("not the phrase"));
    Result<SshKey> bad = parsePrivateKey(text, &wrong);
    ASSERT_FALSE(bad.ok()) << k.name;
    EXPECT_NE(bad.error().kind(), kPassphraseRequired) << k.name;
  }
}

TEST(SshKeyParse, RejectsWhatIsNotAUsableKey) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "no private key found"},
      {"ssh-ed25519 AAAA", "no private key found"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n",
       "malformed OpenSSH private key: bad magic"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEA\n",
       "malformed OpenSSH private key armour"},
  };
  for (const auto& [text, want] : cases) {
    Result<SshKey> key = parsePrivateKey(text, nullptr);
    ASSERT_FALSE(key.ok()) << text;
    EXPECT_EQ(key.error().message(), want);
  }
  Result<SshKey> pem = parsePrivateKey(
      "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n", nullptr);
  EXPECT_FALSE(pem.ok());
}

TEST(SshKeyParse, RefusesHardwareBackedKeys) {
  // The private section of an sk- key never decodes here; its type is refused first.
  WireWriter pub;
  pub.string("sk-ssh-ed25519@openssh.com");
  pub.string(std::string(32, 'k'));
  pub.string("ssh:");
  WireWriter body;
  body.raw(std::string("openssh-key-v1\0", 15));
  body.string("none");
  body.string("none");
  body.string("");
  body.u32(1);
  body.string(pub.data());
  body.string(std::string(8, '\0'));
  const std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + standardBase64(body.data()) +
                           "\n-----END OPENSSH PRIVATE KEY-----\n";
  Result<SshKey> key = parsePrivateKey(text, nullptr);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), "hardware-backed (sk-) keys are not supported");
  WireReader in(std::string_view("\0\0\0\0", 4));
  EXPECT_EQ(readPrivateFields("sk-ecdsa-sha2-nistp256@openssh.com", in).error().message(),
            "hardware-backed (sk-) keys are not supported");
}

TEST(SshKeySign, RsaFlagsChooseTheAlgorithmAndOtherKeysRefuseThem) {
  for (const auto& k : testing::plainKeysOfEachType()) {
    Result<SshKey> key = parsePrivateKey(readTextFile(k.path), nullptr);
    ASSERT_TRUE(key.ok());
    const std::vector<std::pair<std::uint32_t, std::string>> rsa = {
        {0, "ssh-rsa"}, {kRsaSha2_256, "rsa-sha2-256"}, {kRsaSha2_512, "rsa-sha2-512"}};
    for (std::uint32_t flags : {0u, kRsaSha2_256, kRsaSha2_512, 6u, 1u}) {
      Result<std::string> sig = key->sign("data", flags);
      const bool expectOk = flags == 0 || (k.type == "rsa" && (flags == 2 || flags == 4));
      EXPECT_EQ(sig.ok(), expectOk) << k.name << " flags " << flags;
      if (sig.ok() && k.type == "rsa") {
        WireReader r(*sig);
        EXPECT_EQ(std::string(*r.string()), flags == 0   ? "ssh-rsa"
                                            : flags == 2 ? "rsa-sha2-256"
                                                         : "rsa-sha2-512");
      }
    }
  }
}

}  // namespace
}  // namespace dorv
