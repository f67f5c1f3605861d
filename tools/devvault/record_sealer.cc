/*
 * Seals record payloads for the development vault. sealRecord draws a random 24-byte record nonce,
 * then deriveSus turns the user's private key and the master public key into a shared secret.
 * deriveDss turns that secret, the base64 nonce text and the epoch into a record key, and
 * sealWithKey encrypts under it. sealStoredRecord wraps the result in a StoredRecord whose id,
 * url, icon and folder stay empty.
 */
#include "record_sealer.h"

#include <sodium.h>

#include "base64.h"
#include "record_crypto.h"

namespace dorv::devvault {

std::string sealWithKey(const SecureBytes& recordKey, std::string_view plaintext) {
  ensureSodium();
  // Layout is the nonce (24 bytes), the MAC (16 bytes), then the ciphertext, so a 10-byte
  // plaintext becomes 50 bytes before base64.
  std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plaintext.size(),
                     '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(sealed.data());
  randombytes_buf(out, crypto_secretbox_NONCEBYTES);
  // The nonce is read back from the front of the same buffer; the record key must hold
  // crypto_secretbox_KEYBYTES bytes.
  crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size(),
                        out, recordKey.data());
  return b64encode(sealed);
}

Result<SealedRecord> sealRecord(const SecureBytes& userPriv, std::string_view masterPub,
                                std::string_view payloadJson, std::int64_t epoch) {
  ensureSodium();
  std::string nonce(24, '\0');
  randombytes_buf(nonce.data(), nonce.size());
  SealedRecord record{b64encode(nonce), std::string(), epoch};
  Result<SecureBytes> shared = deriveSus(userPriv, masterPub);
  if (!shared) return shared.error();
  // The record key is derived from the base64 text of the nonce, not from its raw bytes.
  Result<SecureBytes> key = deriveDss(*shared, record.nonce, epoch);
  if (!key) return key.error();
  record.ciphertext = sealWithKey(*key, payloadJson);
  return record;
}

Result<StoredRecord> sealStoredRecord(const SecureBytes& userPriv, std::string_view masterPub,
                                      std::string type, std::string title,
                                      std::string_view payloadJson, std::int64_t epoch) {
  Result<SealedRecord> sealed = sealRecord(userPriv, masterPub, payloadJson, epoch);
  if (!sealed) return sealed.error();
  StoredRecord record;
  record.type = std::move(type);
  record.title = std::move(title);
  record.nonce = std::move(sealed->nonce);
  record.ciphertext = std::move(sealed->ciphertext);
  record.epoch = sealed->epoch;
  return record;
}

}  // namespace dorv::devvault
