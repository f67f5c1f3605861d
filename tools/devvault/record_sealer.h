// Encrypts a record payload the way the vault's writing clients do: record key
// from the account's shared secret, a random 24-byte record nonce and the
// epoch, then an XSalsa20-Poly1305 secret box prefixed with its 24-byte nonce.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"
#include "secure_buffer.h"
#include "vault_db.h"

namespace dorv::devvault {

struct SealedRecord {
  std::string nonce;       // base64 text
  std::string ciphertext;  // base64 text
  std::int64_t epoch = 1;
};

Result<SealedRecord> sealRecord(const SecureBytes& userPriv, std::string_view masterPub,
                                std::string_view payloadJson, std::int64_t epoch = 1);

// A record as the vault stores it: the type and title in the clear, the
// payload sealed as sealRecord seals it.
Result<StoredRecord> sealStoredRecord(const SecureBytes& userPriv, std::string_view masterPub,
                                      std::string type, std::string title,
                                      std::string_view payloadJson, std::int64_t epoch = 1);

// Seals bytes under a given record key (for tests that build odd records).
std::string sealWithKey(const SecureBytes& recordKey, std::string_view plaintext);

}  // namespace dorv::devvault
