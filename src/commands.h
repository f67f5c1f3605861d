// The commands the dispatcher runs, and the session operations they share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "result.h"

namespace dorv {

Status cmdRegister(const std::vector<std::string>& args);
Status cmdLogin(const std::vector<std::string>& args);
Status cmdLogout();
Status cmdWhoami();
Status cmdList();
Status cmdView(const std::vector<std::string>& args);

// Password-free login: the service seals a challenge to the user public key;
// the opened bytes go back and a new token is saved in `config`.
Status keyLogin(Config& config);

// Renews a token that expires within two minutes through keyLogin. Callers
// read config.Token after it.
Status ensureToken(Config& config);

// Seconds since the Unix epoch of an RFC 3339 date-time ("Z" or a numeric
// offset, optional fraction), or nothing when the text does not parse.
std::optional<double> parseRfc3339(const std::string& text);

}  // namespace dorv
