// The account's two X25519 key pairs and the sealed blob.
//
// Master key pair: Argon2id v0x13 (t=3, m=256 MiB, one lane, 32-byte tag) over
// the master password, salted with the user name's first 16 bytes (zero-padded),
// then SHA-512; the first 32 bytes of the digest are the private key. Never stored.
// User key pair: 32 random bytes as private key.
//
// Sealed blob (libsodium's crypto_box_seal), as base64 text:
//   offset 0  32 bytes  ephemeral X25519 public key
//   offset 32 16 bytes  Poly1305 authenticator
//   offset 48 n bytes   XSalsa20 ciphertext
// nonce = BLAKE2b-24(ephemeral pub || recipient pub). The sealed user private
// key is 80 bytes (107 characters).
//
// Private keys are stored unclamped; X25519 clamps internally. An all-zero
// X25519 result (a low-order point) is an error.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"
#include "secure_buffer.h"

namespace dorv {

inline constexpr std::size_t kKeySize = 32;

struct keyPair {
  std::string pub;   // 32 bytes
  SecureBytes priv;  // 32 bytes
};

Result<keyPair> deriveMasterKeyPair(std::string_view masterPassword, std::string_view username);
Result<keyPair> generateUserKeyPair();
Result<std::string> userPubFromPriv(const SecureBytes& priv);
Result<std::string> sealUserPriv(const SecureBytes& userPriv, std::string_view masterPub);
Result<SecureBytes> openAnonymous(std::string_view sealedText, const keyPair& recipient);
Result<SecureBytes> openSealedUserPriv(std::string_view sealedText, const keyPair& master);

// X25519(scalar, point); both 32 bytes. Fails on an all-zero result.
Result<SecureBytes> x25519(const SecureBytes& scalar, std::string_view point);

// The 16-byte Argon2id salt made from a user name.
std::array<std::uint8_t, 16> masterKeySalt(std::string_view username);

}  // namespace dorv
