// The account session shared by every command that reads the vault: the
// password-free key login and the token refresh before a request.
#pragma once

#include "config.h"
#include "result.h"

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

}  // namespace dorv
