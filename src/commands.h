// The commands the dispatcher runs; each returns success or one error.
#pragma once

#include <string>
#include <vector>

#include "result.h"

namespace dorv {

Status cmdRegister(const std::vector<std::string>& args);
Status cmdLogin(const std::vector<std::string>& args);
// Takes no arguments.
Status cmdLogout();
Status cmdWhoami();
Status cmdSync(const std::vector<std::string>& args);
Status cmdList(const std::vector<std::string>& args);
Status cmdView(const std::vector<std::string>& args);
Status cmdRead(const std::vector<std::string>& args);
// The arguments start after the command word: listing-copy options, then an optional "--json",
// then one or more words that name the record. It prints the current code, or a small JSON object
// when "--json" is given.
Status cmdCode(const std::vector<std::string>& args);
Status cmdRun(const std::vector<std::string>& args);
Status cmdGitCredential(const std::vector<std::string>& args);
Status cmdSSH(const std::vector<std::string>& args);
Status cmdAgent(const std::vector<std::string>& args);
Status cmdSetup(const std::vector<std::string>& args);
Status cmdDoctor(const std::vector<std::string>& args);
Status cmdGitSigning(const std::vector<std::string>& args);

}  // namespace dorv
