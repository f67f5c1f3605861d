// The account session shared by every command that reads the vault: the
// password-free key login and the token refresh before a request.
#pragma once

#include <vector>

#include "config.h"
#include "payload.h"
#include "result.h"
#include "secure_buffer.h"
#include "service.h"

namespace dorv {

// True when the configuration holds a user private key that decodes.
bool hasUsableLocalKey(const Config& config);

// Whether a renewed token is saved to config.json or kept in memory only (for
// a command that promises to change nothing).
enum class TokenSaving { kSave, kInMemoryOnly };

// Password-free login: the service seals a challenge to the user public key;
// the opened bytes go back and a new token is put in `config` and saved.
Status keyLogin(Config& config, TokenSaving saving = TokenSaving::kSave);

// Renews a token that expires within two minutes through keyLogin. Callers
// read config.Token after it.
Status ensureToken(Config& config, TokenSaving saving = TokenSaving::kSave);

// Loads the configuration, requires a login and renews the token when due;
// the step every command that reads the vault starts with.
Result<Config> loadSession();

// The secret that opens every record of the account: X25519 of this device's
// private key and the master public key.
Result<SecureBytes> accountSecret(const Config& config);

// The whole listing, read with the session's token.
Result<std::vector<credential>> fetchListing(const Config& config,
                                             ListingFields fields = ListingFields::all);

// A session with its listing and the secret that opens its records: what
// every command that shows or uses a record starts from.
struct Vault {
  Config config;
  std::vector<credential> records;
  SecureBytes secret;
};
Result<Vault> openVault();

// One record of the listing, opened with the account's secret; the text form
// is the decrypted JSON as stored.
Result<payload> openRecord(const SecureBytes& secret, const credential& record);
Result<SecureBytes> openRecordText(const SecureBytes& secret, const credential& record);

}  // namespace dorv
