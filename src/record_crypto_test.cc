/*
 * Tests record key derivation and decryption against known answers. The BLAKE2b primitive is
 * checked against a fixed digest. Record keys and sealed records are checked against values the
 * naclPeer helper computes from the same inputs. The test also confirms that different accounts
 * get different keys and that each kind of bad ciphertext gives its own error message.
 */
#include "record_crypto.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include "account_keys.h"
#include "base64.h"
#include "record_sealer.h"
#include "support/hex.h"
#include "support/nacl_peer.h"

namespace dorv {
namespace {

using testing::fromHex;
using testing::naclPeer;
using testing::toHex;

TEST(Blake2b, MatchesRfc7693AppendixA) {
  // The primitive under the record key: BLAKE2b-512("abc").
  unsigned char out[64];
  // An unkeyed hash with a 64-byte output over the three bytes "abc", passing a null key of length
  // 0.
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>("abc"), 3, nullptr, 0);
  EXPECT_EQ(toHex(std::string_view(reinterpret_cast<char*>(out), sizeof out)),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST(RecordKey, MatchesPythonHashlibForNoncesAndEpochs) {
  const SecureBytes shared(std::string(32, '\x5a'));
  const struct {
    std::string nonce;
    std::int64_t epoch;
    // epochText is the spelling the helper gets, so each case also checks how deriveDss writes
    // negative numbers and INT64_MIN.
    std::string epochText;
  } cases[] = {
      {b64encode("record-nonce-bytes"), 0, "0"},
      {b64encode("record-nonce-bytes"), -7, "-7"},
      {b64encode("record-nonce-bytes"), 1734307200, "1734307200"},
      {"", 42, "42"},  // an empty nonce: the epoch digits alone
      {b64encode(std::string(24, '\0')), INT64_MIN, std::to_string(INT64_MIN)},
  };
  for (const auto& c : cases) {
    Result<SecureBytes> key = deriveDss(shared, c.nonce, c.epoch);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(toHex(key->view()),
              naclPeer({"recordkey", toHex(shared.view()), c.nonce, c.epochText}))
        << c.epochText;
  }
  // Base64 decoding fails here, and its error reaches the caller word for word.
  EXPECT_EQ(deriveDss(shared, "a=", 1).error().message(), "illegal base64 data at input byte 1");
}

TEST(RecordKey, DiffersBetweenAccounts) {
  Result<keyPair> a = generateUserKeyPair(), b = generateUserKeyPair(), m = generateUserKeyPair();
  Result<SecureBytes> sa = deriveSus(a->priv, m->pub), sb = deriveSus(b->priv, m->pub);
  // Only the user key differs, with the same master, nonce and epoch, so the shared secrets and
  // keys differ too.
  EXPECT_FALSE(deriveDss(*sa, "AAAA", 1)->equals(*deriveDss(*sb, "AAAA", 1)));
  EXPECT_FALSE(deriveSus(a->priv, std::string(32, '\0')).ok());
}

TEST(DecryptPayload, OpensARecordSealedByPyNaCl) {
  Result<keyPair> user = generateUserKeyPair(), master = generateUserKeyPair();
  const std::string nonce = b64encode("nonce-from-another-client");
  // The helper seals with the user private key, the master public key, the nonce and epoch 3.
  // Opening it here through deriveSus and then deriveDss with the same inputs shows both sides
  // derive one key.
  const std::string ciphertext =
      naclPeer({"record", toHex(user->priv.view()), toHex(master->pub), nonce, "3"},
               R"({"username":"al","password":"pw","port":22})");
  Result<SecureBytes> shared = deriveSus(user->priv, master->pub);
  Result<SecureBytes> key = deriveDss(*shared, nonce, 3);
  Result<payload> p = decryptPayload(*key, ciphertext);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(str(*p, "username"), "al");
  EXPECT_EQ(str(*p, "password"), "pw");
  // str gives empty text for a member that is not a string.
  EXPECT_EQ(str(*p, "port"), "");  // a number is not text
}

TEST(DecryptPayload, ReportsEachFailure) {
  const SecureBytes key(std::string(32, 'k'));
  const SecureBytes otherKey(std::string(32, 'o'));
  const struct {
    std::string ciphertext;
    // Sizes count decoded bytes. 23 is short of the nonce, 24 leaves an empty box, and 39 leaves
    // 15 bytes, under the authenticator. Sealed "null" and " {} " open to an empty payload.
    std::string error;  // empty: opens to an empty payload
  } cases[] = {
      {"a+", "illegal base64 data at input byte 1"},
      {b64encode(std::string(23, 'c')), "ciphertext too short"},
      {b64encode(std::string(24, 'c')), "decryption failed"},
      {b64encode(std::string(39, 'c')), "decryption failed"},
      {devvault::sealWithKey(otherKey, "{}"), "decryption failed"},
      {devvault::sealWithKey(key, "null"), ""},
      {devvault::sealWithKey(key, " {} "), ""},
      {devvault::sealWithKey(key, ""), "invalid JSON"},
      {devvault::sealWithKey(key, "[1,2]"), "json: cannot read array as a payload object"},
      {devvault::sealWithKey(key, "{} {}"), "invalid JSON"},
  };
  for (const auto& c : cases) {
    Result<payload> p = decryptPayload(key, c.ciphertext);
    if (c.error.empty()) {
      ASSERT_TRUE(p.ok()) << p.error().message();
      EXPECT_EQ(str(*p, "user"), "");
    } else {
      ASSERT_FALSE(p.ok()) << c.error;
      // Only the prefix is compared, since the parser's messages may carry more detail.
      EXPECT_EQ(p.error().message().substr(0, c.error.size()), c.error);
    }
  }
  // A tampered byte fails authentication.
  std::string sealed = *b64decode(devvault::sealWithKey(key, "{}"));
  // Flipping one bit of the last ciphertext byte must make authentication fail.
  sealed.back() ^= 1;
  EXPECT_EQ(decryptPayload(key, b64encode(sealed)).error().message(), "decryption failed");
}

}  // namespace
}  // namespace dorv
