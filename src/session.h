// The account session shared by every command that reads the vault: the
// password-free key login and the token refresh before a request.
#pragma once

#include "config.h"
#include "result.h"

namespace dorv {

// True when the configuration holds a user private key that decodes.
bool hasUsableLocalKey(const Config& config);

// Password-free login: the service seals a challenge to the user public key;
// the opened bytes go back and a new token is saved in `config`.
Status keyLogin(Config& config);

// Renews a token that expires within two minutes through keyLogin. Callers
// read config.Token after it.
Status ensureToken(Config& config);

// Loads the configuration, requires a login and renews the token when due;
// the step every command that reads the vault starts with.
Result<Config> loadSession();

}  // namespace dorv
