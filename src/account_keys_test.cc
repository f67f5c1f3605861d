/*
 * Tests the account key functions against fixed vectors and round trips. X25519 is checked against
 * the RFC 7748 vectors and the low-order case. The Argon2id salt and master key pair are checked
 * against a vector file from the reference tool. The sealed blob is checked for its size, its
 * freshness, its exact failure messages and its exchange with PyNaCl through the naclPeer helper.
 * Most tests use generateUserKeyPair for the master pair to avoid an Argon2id run.
 */
#include "account_keys.h"

#include <sodium.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base64.h"
#include "support/hex.h"
#include "support/nacl_peer.h"

namespace dorv {
namespace {

using testing::fromHex;
using testing::naclPeer;
using testing::toHex;

// Wraps hex test input as secret bytes, so scalars reach x25519 with the type it takes.
SecureBytes secret(std::string_view hex) {
  return SecureBytes(fromHex(hex));
}

// Each row is a scalar, a point and the expected output, all hex, compared as lowercase hex text.
TEST(X25519, MatchesTheVectorsOfRfc7748) {
  const struct {
    const char *scalar, *point, *out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Section 6.1: Alice's private key with Bob's public key.
      {"7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    Result<SecureBytes> out = x25519(secret(c.scalar), fromHex(c.point));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(toHex(out->view()), c.out);
  }
  // The same Alice scalar through the base-point path must give the public key the RFC lists for
  // her.
  Result<std::string> alicePub =
      userPubFromPriv(secret("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  EXPECT_EQ(toHex(*alicePub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(X25519, RefusesALowOrderPointWithAllZeroResult) {
  // The all-zero point is low order, so any scalar gives an all-zero result, which x25519 must
  // refuse with its "all-zero" message.
  Result<SecureBytes> out = x25519(SecureBytes(std::string(32, '\x11')), std::string(32, '\0'));
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().message().find("all-zero"), std::string::npos);
}

// The last row is UTF-8, so its byte length, not its letter count, decides the padding.
TEST(MasterKey, SaltIsTheFirstSixteenBytesOfTheNameZeroPadded) {
  const std::pair<std::string, std::string> cases[] = {
      {"", std::string(16, '\0')},
      {"bob", std::string("bob") + std::string(13, '\0')},
      {"sixteen-bytes-xx", "sixteen-bytes-xx"},
      {"operations-team-01", "operations-team-"},
      {"ünïcode", std::string("ünïcode") + std::string(16 - std::string("ünïcode").size(), '\0')},
  };
  for (const auto& [name, want] : cases) {
    const auto salt = masterKeySalt(name);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(salt.data()), salt.size()), want) << name;
  }
}

// Splits each line at its first space into name and value. A missing file gives an empty map,
// which the empty master_pub assertion in the caller catches. A line with no space keeps the whole
// line as its value, because npos plus one wraps to zero.
std::map<std::string, std::string> readVector(const std::string& path) {
  std::map<std::string, std::string> fields;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    fields[line.substr(0, space)] = line.substr(space + 1);
  }
  return fields;
}

TEST(MasterKey, MatchesTheReferenceArgon2Tool) {
  // Made by testdata/make_master_key_vector.sh with Debian's argon2 command.
  auto v = readVector(DORV_SOURCE_DIR "/testdata/master_key_vector.txt");
  ASSERT_FALSE(v["master_pub"].empty());
  // One full Argon2id run at 256 MiB. The expected private key is the unclamped first half of the
  // SHA-512 digest.
  Result<keyPair> pair = deriveMasterKeyPair(v["password"], v["username"]);
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  EXPECT_EQ(toHex(pair->priv.view()), v["master_priv"]);
  EXPECT_EQ(toHex(pair->pub), v["master_pub"]);
  // Names that share their first 16 bytes share the salt, hence the key pair.
  Result<keyPair> sibling = deriveMasterKeyPair(v["password"], "operations-team-02");
  EXPECT_EQ(toHex(sibling->pub), v["master_pub"]);
}

// "bob" and "Bob" differ in their first byte, so their salts and key pairs differ. Deriving "bob"
// again must give the same public key, and the empty password is accepted.
TEST(MasterKey, DependsOnTheExactNameAndAcceptsAnEmptyPassword) {
  Result<keyPair> lower = deriveMasterKeyPair("", "bob");
  Result<keyPair> upper = deriveMasterKeyPair("", "Bob");
  ASSERT_TRUE(lower.ok());
  ASSERT_TRUE(upper.ok());
  EXPECT_NE(lower->pub, upper->pub);
  EXPECT_EQ(deriveMasterKeyPair("", "bob")->pub, lower->pub);
}

TEST(SealedBlob, RoundTripsAndIsFreshEachTime) {
  // A random pair stands in for the master pair here, because sealing and opening only need some
  // X25519 pair.
  Result<keyPair> master = generateUserKeyPair();
  Result<keyPair> user = generateUserKeyPair();
  Result<std::string> a = sealUserPriv(user->priv, master->pub);
  Result<std::string> b = sealUserPriv(user->priv, master->pub);
  ASSERT_TRUE(a.ok());
  // 32 key bytes plus 48 bytes of seal make 80 bytes, encoded to 107 characters.
  EXPECT_EQ(a->size(), 107u);
  // Each seal uses a fresh ephemeral key, so two seals of the same key differ yet both open.
  EXPECT_NE(*a, *b);
  for (const auto& blob : {*a, *b}) {
    Result<SecureBytes> opened = openSealedUserPriv(blob, *master);
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(opened->equals(user->priv));
  }
}

TEST(SealedBlob, FailuresGiveTheirFixedMessages) {
  Result<keyPair> master = generateUserKeyPair();
  Result<keyPair> other = generateUserKeyPair();
  // Seals n bytes of 'm' straight through libsodium to the master key. This makes blobs that open
  // but hold the wrong amount for a user key.
  auto sealRaw = [&](std::size_t n) {
    std::string blob(crypto_box_SEALBYTES + n, '\0');
    const std::string msg(n, 'm');
    crypto_box_seal(reinterpret_cast<unsigned char*>(blob.data()),
                    reinterpret_cast<const unsigned char*>(msg.data()), n,
                    reinterpret_cast<const unsigned char*>(master->pub.data()));
    return b64encode(blob);
  };
  // Sealed to another pair's public key, so the master pair cannot open it.
  const std::string wrongKeyBlob = *sealUserPriv(master->priv, other->pub);
  const std::string sealedKey = sealRaw(32);
  const struct {
    std::string blob;
    std::string anonymousError;  // empty: opens
    std::size_t openedSize;
    bool userKeyOpens;
  } cases[] = {
      {b64encode(std::string(47, 'x')), "could not open sealed message", 0, false},
      {wrongKeyBlob, "could not open sealed message", 0, false},
      {sealRaw(31), "", 31, false},
      {sealRaw(33), "", 33, false},
      {sealRaw(0), "", 0, false},
      {sealedKey, "", 32, true},
      {sealedKey + "=", "illegal base64 data at input byte 107", 0, false},
      {"+" + sealedKey.substr(1), "illegal base64 data at input byte 0", 0, false},
  };
  // Each row is run through both openers. openAnonymous shows its own error, or opens to the given
  // size. openSealedUserPriv succeeds only for the 32-byte row and otherwise gives its single
  // fixed message, even where the base64 decoder failed first.
  for (const auto& c : cases) {
    Result<SecureBytes> anon = openAnonymous(c.blob, *master);
    if (c.anonymousError.empty()) {
      ASSERT_TRUE(anon.ok()) << c.blob << ": " << anon.error().message();
      EXPECT_EQ(anon->size(), c.openedSize);
    } else {
      ASSERT_FALSE(anon.ok());
      EXPECT_EQ(anon.error().message(), c.anonymousError);
    }
    Result<SecureBytes> key = openSealedUserPriv(c.blob, *master);
    EXPECT_EQ(key.ok(), c.userKeyOpens);
    if (!c.userKeyOpens) {
      EXPECT_EQ(key.error().message(), "could not open sealed key (wrong master password?)");
    }
  }
}

TEST(SealedBlob, InteroperatesWithPyNaCl) {
  Result<keyPair> pair = generateUserKeyPair();
  // PyNaCl seals, we open.
  const std::string message = "challenge-bytes-\x01\x02";
  // The helper takes a command and hex arguments and returns the blob as text. The message carries
  // the bytes 0x01 and 0x02, so non-printable bytes are part of the round trip.
  const std::string blob = naclPeer({"seal", toHex(pair->pub), toHex(message)});
  Result<SecureBytes> opened = openAnonymous(blob, *pair);
  ASSERT_TRUE(opened.ok()) << blob;
  EXPECT_EQ(opened->view(), message);
  // We seal, PyNaCl opens.
  Result<keyPair> user = generateUserKeyPair();
  Result<std::string> sealed = sealUserPriv(user->priv, pair->pub);
  // PyNaCl opens our blob with the hex private key, and its output is compared as hex to the user
  // key.
  EXPECT_EQ(naclPeer({"open", toHex(pair->priv.view()), *sealed}), toHex(user->priv.view()));
}

}  // namespace
}  // namespace dorv
