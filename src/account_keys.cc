/*
 * Derives, generates and seals the account's X25519 keys with libsodium. deriveMasterKeyPair runs
 * Argon2id over the password and hashes the tag with SHA-512 to get a private key.
 * generateUserKeyPair draws a private key at random, and both functions get the public half from
 * userPubFromPriv. sealUserPriv and openAnonymous wrap and unwrap crypto_box_seal blobs carried as
 * base64, and openSealedUserPriv narrows that to a 32-byte user key. Every entry point calls
 * ensureSodium before its first libsodium call.
 */
#include "account_keys.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "base64.h"

namespace dorv {
namespace {

// crypto_pwhash takes the pass count as its ops limit and the memory limit in bytes, so each
// derivation needs 256 MiB, which the error text in deriveMasterKeyPair repeats.
constexpr unsigned long long kArgonPasses = 3;
constexpr std::size_t kArgonMemory = 256u * 1024 * 1024;

const std::uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace

// Copies at most 16 bytes of the name and leaves the rest zero. "bob" gives its three letters and
// 13 zero bytes, while "operations-team-01" and "operations-team-02" both give "operations-team-".
// Bytes are counted, not characters.
std::array<std::uint8_t, 16> masterKeySalt(std::string_view username) {
  std::array<std::uint8_t, 16> salt{};
  std::memcpy(salt.data(), username.data(), std::min<std::size_t>(username.size(), salt.size()));
  return salt;
}

Result<SecureBytes> x25519(const SecureBytes& scalar, std::string_view point) {
  ensureSodium();
  // The sizes are checked first because crypto_scalarmult reads exactly 32 bytes through each
  // pointer.
  if (scalar.size() != kKeySize || point.size() != kKeySize) {
    return Error("x25519: keys must be 32 bytes");
  }
  SecureBytes out(kKeySize);
  // libsodium returns nonzero when the shared result is all zero, which is what a low-order point
  // such as the all-zero point produces.
  if (crypto_scalarmult(out.data(), scalar.data(), bytes(point)) != 0) {
    return Error("x25519: low-order public key gives an all-zero shared secret");
  }
  return out;
}

Result<std::string> userPubFromPriv(const SecureBytes& priv) {
  ensureSodium();
  if (priv.size() != kKeySize) return Error("x25519: keys must be 32 bytes");
  std::string pub(kKeySize, '\0');
  if (crypto_scalarmult_base(reinterpret_cast<std::uint8_t*>(pub.data()), priv.data()) != 0) {
    return Error("x25519: all-zero public key");
  }
  return pub;
}

Result<keyPair> deriveMasterKeyPair(std::string_view masterPassword, std::string_view username) {
  ensureSodium();
  const auto salt = masterKeySalt(username);
  SecureBytes tag(32);
  // The 16-byte salt matches crypto_pwhash's salt size. Any nonzero return is reported as lack of
  // memory.
  if (crypto_pwhash(tag.data(), tag.size(), masterPassword.data(), masterPassword.size(),
                    salt.data(), kArgonPasses, kArgonMemory, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Error("not enough memory to derive the master key (Argon2id needs 256 MiB)");
  }
  SecureBytes digest(crypto_hash_sha512_BYTES);
  crypto_hash_sha512(digest.data(), tag.data(), tag.size());
  // Only the first 32 of the 64 digest bytes become the private key, and it is stored unclamped
  // because X25519 clamps it when it is used.
  keyPair pair{std::string(), SecureBytes(digest.data(), kKeySize)};
  Result<std::string> pub = userPubFromPriv(pair.priv);
  if (!pub) return pub.error();
  pair.pub = std::move(*pub);
  return pair;
}

Result<keyPair> generateUserKeyPair() {
  ensureSodium();
  keyPair pair{std::string(), SecureBytes(kKeySize)};
  randombytes_buf(pair.priv.data(), pair.priv.size());
  Result<std::string> pub = userPubFromPriv(pair.priv);
  if (!pub) return pub.error();
  pair.pub = std::move(*pub);
  return pair;
}

Result<std::string> sealUserPriv(const SecureBytes& userPriv, std::string_view masterPub) {
  ensureSodium();
  if (masterPub.size() != kKeySize) return Error("x25519: keys must be 32 bytes");
  // The blob is crypto_box_SEALBYTES (48 bytes: ephemeral public key and authenticator) plus the
  // message. A 32-byte user key therefore gives 80 bytes, which encode to the 107 characters the
  // tests check.
  std::string blob(crypto_box_SEALBYTES + userPriv.size(), '\0');
  if (crypto_box_seal(reinterpret_cast<std::uint8_t*>(blob.data()), userPriv.data(),
                      userPriv.size(), bytes(masterPub)) != 0) {
    return Error("could not seal the user key");
  }
  return b64encode(blob);
}

Result<SecureBytes> openAnonymous(std::string_view sealedText, const keyPair& recipient) {
  ensureSodium();
  Result<std::string> blob = b64decode(sealedText);
  if (!blob) return blob.error();
  // Every failure after decoding gives this one message, so a short blob, a wrong key size and a
  // failed authentication look the same. A base64 error above passes through with the decoder's
  // own text.
  const Error failed("could not open sealed message");
  if (blob->size() < crypto_box_SEALBYTES || recipient.pub.size() != kKeySize ||
      recipient.priv.size() != kKeySize) {
    return failed;
  }
  // The size check above keeps this subtraction from wrapping. A blob of exactly 48 bytes opens to
  // an empty message.
  SecureBytes message(blob->size() - crypto_box_SEALBYTES);
  if (crypto_box_seal_open(message.data(), bytes(*blob), blob->size(), bytes(recipient.pub),
                           recipient.priv.data()) != 0) {
    return failed;
  }
  return message;
}

Result<SecureBytes> openSealedUserPriv(std::string_view sealedText, const keyPair& master) {
  Result<SecureBytes> opened = openAnonymous(sealedText, master);
  // Replaces every error, base64 errors included, with one fixed message. It also refuses a
  // message that opens but is not 32 bytes long.
  if (!opened || opened->size() != kKeySize) {
    return Error("could not open sealed key (wrong master password?)");
  }
  return opened;
}

}  // namespace dorv
