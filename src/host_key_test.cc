// Host signatures over a session identifier, made by our own signer for each
// host key type and checked by the verifier, with the forms it must refuse.
#include "host_key.h"

#include <gtest/gtest.h>

#include "ssh_key.h"
#include "ssh_wire.h"
#include "support/process.h"
#include "support/ssh_keys.h"

namespace dorv {
namespace {

using testing::keyText;
using testing::opensslKey;

using testing::writeTextFile;

const std::string kSessionId(32, '\x5a');

TEST(HostSignature, EachHostKeyTypeVerifiesItsOwnSignatureOnly) {
  struct Case {
    const char* name;
    SshKey key;
    std::uint32_t flags;
  };
  const std::vector<Case> cases = {
      {"ed25519", opensslKey("ED25519", nullptr), 0},
      {"ecdsa p256", opensslKey("EC", "P-256"), 0},
      {"ecdsa p384", opensslKey("EC", "P-384"), 0},
      {"ecdsa p521", opensslKey("EC", "P-521"), 0},
      {"rsa-sha2-256", opensslKey("RSA", nullptr, 2048), kRsaSha2_256},
      {"rsa-sha2-512", opensslKey("RSA", nullptr, 2048), kRsaSha2_512},
  };
  const SshKey stranger = opensslKey("ED25519", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> signature = c.key.sign(kSessionId, c.flags);
    ASSERT_TRUE(signature.ok());
    EXPECT_TRUE(verifyHostSignature(c.key.publicBlob(), kSessionId, *signature).ok());
    // Another session identifier, another key, a flipped signature byte.
    EXPECT_FALSE(verifyHostSignature(c.key.publicBlob(), kSessionId + "x", *signature).ok());
    EXPECT_FALSE(verifyHostSignature(stranger.publicBlob(), kSessionId, *signature).ok());
    std::string flipped = *signature;
    flipped[flipped.size() - 2] ^= 0x01;
    EXPECT_FALSE(verifyHostSignature(c.key.publicBlob(), kSessionId, flipped).ok());
    // Bytes past the fields, of the signature or of the key.
    EXPECT_FALSE(verifyHostSignature(c.key.publicBlob(), kSessionId, *signature + "x").ok());
    EXPECT_FALSE(verifyHostSignature(c.key.publicBlob() + "x", kSessionId, *signature).ok());
  }
}

TEST(HostSignature, RsaWithSha1AndMismatchedAlgorithmsAreRefused) {
  const SshKey rsa = opensslKey("RSA", nullptr, 2048);
  Result<std::string> sha1 = rsa.sign(kSessionId, 0);
  ASSERT_TRUE(sha1.ok());
  Status refused = verifyHostSignature(rsa.publicBlob(), kSessionId, *sha1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "host signature algorithm ssh-rsa is not accepted");

  // A P-256 signature presented for a P-384 key of the same name pattern.
  const SshKey p256 = opensslKey("EC", "P-256");
  const SshKey p384 = opensslKey("EC", "P-384");
  Result<std::string> signature = p256.sign(kSessionId, 0);
  ASSERT_TRUE(signature.ok());
  EXPECT_FALSE(verifyHostSignature(p384.publicBlob(), kSessionId, *signature).ok());

  // A key type the verifier does not take.
  WireWriter dss;
  dss.string("ssh-dss");
  EXPECT_FALSE(verifyHostSignature(dss.data(), kSessionId, *signature).ok());
}

TEST(HostKeyFingerprint, IsWhatSshKeygenPrints) {
  testing::TempDir dir;
  for (const SshKey& key : {opensslKey("ED25519", nullptr), opensslKey("EC", "P-384")}) {
    writeTextFile(dir / "key.pub", key.authorizedKeysLine());
    testing::ProcessOptions options;
    options.env = {{"PATH", "/usr/bin:/bin"}};
    testing::ProcessResult r =
        testing::runProcess({"ssh-keygen", "-l", "-E", "sha256", "-f", dir / "key.pub"}, options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // "<bits> SHA256:<hash> <comment> (<TYPE>)"
    const auto start = r.out.find(' ') + 1;
    EXPECT_EQ(hostKeyFingerprint(key.publicBlob()),
              r.out.substr(start, r.out.find(' ', start) - start));
  }
}

}  // namespace
}  // namespace dorv
