/*
 * Derives a record key in two steps and opens a record with it. deriveSus gives the X25519 shared
 * secret of a user private key and the master public key. deriveDss hashes the record's decoded
 * nonce and its epoch digits with that secret as the BLAKE2b key. decryptText opens the base64
 * secret box with the result, and decryptPayload additionally parses the opened text as a JSON
 * payload object.
 */
#include "record_crypto.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "account_keys.h"
#include "base64.h"

namespace dorv {

Result<SecureBytes> deriveSus(const SecureBytes& userPriv, std::string_view masterPub) {
  return x25519(userPriv, masterPub);
}

// A shared secret over 64 bytes is refused rather than handed to the hash as a key.
Result<SecureBytes> deriveDss(const SecureBytes& sharedSecret, std::string_view nonceText,
                              std::int64_t epoch) {
  ensureSodium();
  Result<std::string> nonce = b64decode(nonceText);
  if (!nonce) return nonce.error();
  if (sharedSecret.size() > crypto_generichash_KEYBYTES_MAX) {
    return Error("record key: shared secret longer than 64 bytes");
  }
  crypto_generichash_state state;
  SecureBytes key(crypto_generichash_BYTES);
  crypto_generichash_init(&state, sharedSecret.data(), sharedSecret.size(), key.size());
  crypto_generichash_update(&state, reinterpret_cast<const std::uint8_t*>(nonce->data()),
                            nonce->size());
  // The epoch goes in as std::to_string digits with the sign, so -7 adds the two bytes "-7" and
  // 1734307200 adds ten bytes.
  const std::string digits = std::to_string(epoch);
  crypto_generichash_update(&state, reinterpret_cast<const std::uint8_t*>(digits.data()),
                            digits.size());
  crypto_generichash_final(&state, key.data(), key.size());
  // The state carries material keyed by the shared secret, so it is zeroed before returning.
  sodium_memzero(&state, sizeof state);
  return key;
}

Result<SecureBytes> decryptText(const SecureBytes& recordKey, std::string_view ciphertextText) {
  ensureSodium();
  Result<std::string> sealed = b64decode(ciphertextText);
  if (!sealed) return sealed.error();
  if (sealed->size() < crypto_secretbox_NONCEBYTES) return Error("ciphertext too short");
  // The box key is the record key's first 32 bytes, zero-filled when shorter.
  SecureBytes boxKey(crypto_secretbox_KEYBYTES);
  std::memcpy(boxKey.data(), recordKey.data(), std::min(recordKey.size(), boxKey.size()));
  const auto* nonce = reinterpret_cast<const std::uint8_t*>(sealed->data());
  const auto* box = nonce + crypto_secretbox_NONCEBYTES;
  const std::size_t boxSize = sealed->size() - crypto_secretbox_NONCEBYTES;
  // Example: 39 decoded bytes leave 15 after the 24-byte nonce, fewer than the 16-byte
  // authenticator, so this fails before anything is allocated.
  if (boxSize < crypto_secretbox_MACBYTES) return Error("decryption failed");
  SecureBytes plain(boxSize - crypto_secretbox_MACBYTES);
  // A wrong key and a changed byte both fail authentication here and report the same message;
  // nothing decrypted is returned then.
  if (crypto_secretbox_open_easy(plain.data(), box, boxSize, nonce, boxKey.data()) != 0) {
    return Error("decryption failed");
  }
  return plain;
}

// Base64, length, authentication and JSON errors all pass through unchanged.
Result<payload> decryptPayload(const SecureBytes& recordKey, std::string_view ciphertextText) {
  Result<SecureBytes> plain = decryptText(recordKey, ciphertextText);
  if (!plain) return plain.error();
  return parseJSONObject(plain->view());
}

}  // namespace dorv
