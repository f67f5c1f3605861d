#include "ssh_key.h"

#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "base64.h"
#include "openssl_util.h"
#include "ssh_wire.h"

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
  ASSERT_FALSE(pem.ok());
  EXPECT_EQ(pem.error().message(), "not a private key in PEM or OpenSSH form");
}

// An OpenSSH key from ssh-keygen with its bcrypt rounds rewritten.
std::string withRounds(const std::string& path, std::uint32_t rounds) {
  std::string text = readTextFile(path);
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  const auto start = text.find(begin) + begin.size();
  const auto end = text.find("-----END");
  std::string base64;
  for (char c : text.substr(start, end - start)) {
    if (c != '\n') base64.push_back(c);
  }
  Result<SecureBytes> decoded = standardBase64DecodeSecret(base64);
  EXPECT_TRUE(decoded.ok());
  std::string body(decoded->view());
  // magic, string cipher, string kdf, string kdfoptions (string salt, uint32 rounds)
  WireReader in(std::string_view(body).substr(15));
  auto cipher = in.string(), kdf = in.string(), options = in.string();
  EXPECT_TRUE(cipher && kdf && options);
  const std::size_t roundsAt =
      static_cast<std::size_t>(options->data() - body.data()) + options->size() - 4;
  for (int i = 0; i < 4; ++i)
    body[roundsAt + static_cast<std::size_t>(i)] = static_cast<char>(rounds >> (24 - 8 * i));
  return begin + standardBase64(body) + "\n-----END OPENSSH PRIVATE KEY-----\n";
}

TEST(SshKeyParse, BoundsTheWorkAKeyFileCanAskFor) {
  const testing::GeneratedKey* key = nullptr;
  for (const auto& k : generatedKeys()) {
    if (k.name == "ed25519-openssh-pass") key = &k;
  }
  ASSERT_NE(key, nullptr);
  const SecureBytes passphrase(key->passphrase);
  Result<SshKey> hostile = parsePrivateKey(withRounds(key->path, 0xffffffffu), &passphrase);
  ASSERT_FALSE(hostile.ok());
  EXPECT_EQ(hostile.error().message(),
            "the private key asks for 4294967295 bcrypt rounds, more than the limit of 10000");
  // The same key with its own rounds still opens (the rewrite itself is sound).
  EXPECT_TRUE(parsePrivateKey(withRounds(key->path, 16), &passphrase).ok());

  // RSA moduli out of range are refused as the key is read.
  EVP_PKEY* small = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(768));
  BioPtr bio(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), small, nullptr, nullptr, 0, nullptr, nullptr), 1);
  EVP_PKEY_free(small);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  Result<SshKey> weak = parsePrivateKey(std::string(data, static_cast<std::size_t>(size)), nullptr);
  ASSERT_FALSE(weak.ok());
  EXPECT_EQ(weak.error().message(), "RSA key of 768 bits: RSA keys must have 1024 to 16384 bits");
}

TEST(SshKeyParse, RefusesHardwareBackedKeys) {
  // The private section of an sk- key never decodes here; its type is refused first.
  WireWriter pub;
  pub.string("sk-ssh-ed25519@openssh.com");
  pub.string(std::string(32, 'k'));
  pub.string("ssh:");
  const std::string text =
      testing::openSshContainer("none", "none", pub.data(), std::string(8, '\0'));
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
