// register, login, logout, whoami and sync.
#include "account_keys.h"
#include "api_client.h"
#include "base64.h"
#include "commands.h"
#include "file_util.h"
#include "listing_copy.h"
#include "output.h"
#include "prompt.h"
#include "service.h"
#include "session.h"

namespace dorv {
namespace {

// Asks for the master password and derives the master key pair from it; the
// password is right when the pair's public half is the account's.
Result<keyPair> askMasterKeyPair(const std::string& username, const std::string& accountMasterPub) {
  const SecureBytes masterPassword = promptPassword("Master password (to unlock your key): ");
  Result<keyPair> masterPair = deriveMasterKeyPair(masterPassword.view(), username);
  if (!masterPair) return masterPair.error();
  if (b64encode(masterPair->pub) != accountMasterPub) return Error("incorrect master password");
  return masterPair;
}

}  // namespace

Status cmdRegister(const std::vector<std::string>& args) {
  Result<Config> loaded = loadConfig();
  if (!loaded) return loaded.error();
  Config& config = *loaded;
  const std::string server = resolveServer(args, config);

  const std::string username = prompt("Username: ");
  const SecureBytes password = promptPassword("Account password: ");
  const SecureBytes master = promptPassword("Master password: ");
  const SecureBytes confirm = promptPassword("Confirm master password: ");
  if (!master.equals(confirm)) return Error("master passwords do not match");

  writeErr("Generating keys…\n");
  Result<keyPair> masterPair = deriveMasterKeyPair(master.view(), username);
  if (!masterPair) return masterPair.error();
  Result<keyPair> userPair = generateUserKeyPair();
  if (!userPair) return userPair.error();
  Result<std::string> sealed = sealUserPriv(userPair->priv, masterPair->pub);
  if (!sealed) return sealed.error();

  apiClient client = newClient(server, "");
  if (Status s = registerAccount(client, username, password.view(), b64encode(userPair->pub),
                                 b64encode(masterPair->pub), *sealed);
      !s) {
    return s;
  }
  Result<tokenResponse> token = login(client, username, password.view());
  if (!token) return token.error();

  config.Server = server;
  config.Username = username;
  config.Token = token->Token;
  config.TokenExpiresAt = token->ExpiresAt;
  config.UserPriv = b64encode(userPair->priv);
  config.MasterPub = b64encode(masterPair->pub);
  if (Status s = config.save(); !s) return s;
  writeOut("Account created and logged in as " + username + ".\n");
  return {};
}

Status cmdLogin(const std::vector<std::string>& args) {
  Result<Config> loaded = loadConfig();
  if (!loaded) return loaded.error();
  Config& config = *loaded;
  const std::string server = resolveServer(args, config);

  for (const auto& arg : args) {
    if (arg != "--key") continue;
    config.Server = server;
    if (Status s = keyLogin(config); !s) return s;
    writeOut("Logged in as " + config.Username + " (key).\n");
    return {};
  }

  const std::string username = prompt("Username: ");
  const SecureBytes password = promptPassword("Account password: ");
  apiClient client = newClient(server, "");
  Result<tokenResponse> token = login(client, username, password.view());
  if (!token) return token.error();
  client.setToken(token->Token);
  Result<meResponse> account = me(client);
  if (!account) return account.error();

  // What this device already trusted for this account on this server.
  const bool sameAccount = config.Username == username && config.Server == server;
  const std::string trustedMasterPub = sameAccount ? config.MasterPub : std::string();

  config.Server = server;
  config.Username = username;
  config.Token = token->Token;
  config.TokenExpiresAt = token->ExpiresAt;

  // The local key is kept only when it is this account's: its public half
  // must be the account's userPub (when the service gives one to compare).
  bool keepLocalKey = hasUsableLocalKey(config);
  if (keepLocalKey) {
    Result<std::string> accountPub = b64decode(account->UserPub);
    if (accountPub && accountPub->size() == 32) {
      Result<std::string> localPub = userPubFromPriv(*userPrivKey(config));
      keepLocalKey = localPub && *localPub == *accountPub;
    }
  }

  if (!keepLocalKey) {
    if (account->SealedUserPriv.empty()) {
      return Error("no key on this device and no recovery blob on the server");
    }
    Result<keyPair> masterPair = askMasterKeyPair(username, account->MasterPub);
    if (!masterPair) return masterPair.error();
    Result<SecureBytes> userPriv = openSealedUserPriv(account->SealedUserPriv, *masterPair);
    if (!userPriv) return userPriv.error();
    config.UserPriv = b64encode(*userPriv);
  } else if (!trustedMasterPub.empty() && account->MasterPub != trustedMasterPub) {
    // A new master key is taken only from someone who knows its password: the
    // service alone must not be able to swap in a key of its own.
    if (Result<keyPair> masterPair = askMasterKeyPair(username, account->MasterPub); !masterPair) {
      return masterPair.error();
    }
  }
  config.MasterPub = account->MasterPub;
  if (Status s = config.save(); !s) return s;
  writeOut("Logged in as " + username + ".\n");
  return {};
}

Status cmdLogout() {
  Result<Config> loaded = loadConfig();
  if (!loaded) return loaded.error();
  if (!loaded->Token.empty()) {
    apiClient client = newClient(loaded->Server, loaded->Token);
    // The local state goes whatever the service says, so its answer is not read.
    (void)client.doRequest("POST", "/api/auth/logout");
  }
  if (Status s = removeListingCopy(); !s) return s;
  if (Status s = removeFileIfExists(configPath()); !s) return s;
  writeOut("Logged out; local key removed.\n");
  return {};
}

Status cmdSync(const std::vector<std::string>& args) {
  if (!args.empty()) return Error("usage: dorv sync");
  Result<std::size_t> held = syncListingCopy();
  if (!held) return held.error();
  writeOut("Synced " + std::to_string(*held) + (*held == 1 ? " record.\n" : " records.\n"));
  return {};
}

Status cmdWhoami() {
  Result<Config> loaded = loadConfig();
  if (!loaded) return loaded.error();
  if (Status s = requireAuth(*loaded); !s) return s;
  writeOut(loaded->Username + " @ " + loaded->Server + "\n");
  return {};
}

}  // namespace dorv
