// Opening vault records.
//
// shared secret = X25519(user private key, master public key), the same for
// every record of an account.
// record key    = BLAKE2b-256 keyed with the shared secret, over the decoded
//                 record nonce followed by the epoch in decimal ASCII.
// Ciphertext (base64 text), after decoding:
//   offset 0  24 bytes  secret-box nonce
//   offset 24 16 bytes  Poly1305 authenticator
//   offset 40 n bytes   XSalsa20 ciphertext of the JSON payload
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "payload.h"
#include "result.h"
#include "secure_buffer.h"

namespace dorv {

Result<SecureBytes> deriveSus(const SecureBytes& userPriv, std::string_view masterPub);
Result<SecureBytes> deriveDss(const SecureBytes& sharedSecret, std::string_view nonceText,
                              std::int64_t epoch);
// The record's JSON text as stored.
Result<SecureBytes> decryptText(const SecureBytes& recordKey, std::string_view ciphertextText);
Result<payload> decryptPayload(const SecureBytes& recordKey, std::string_view ciphertextText);

}  // namespace dorv
