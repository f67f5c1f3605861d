// register, login, logout, whoami and the token refresh.
#include <chrono>
#include <cstdio>

#include "account_keys.h"
#include "api_client.h"
#include "base64.h"
#include "cli.h"
#include "commands.h"
#include "file_util.h"
#include "prompt.h"
#include "service.h"

namespace dorv {
namespace {

constexpr double kRefreshMarginSeconds = 120;

bool hasUsableLocalKey(const Config& config) {
  return userPrivKey(config).ok();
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

  config.Server = server;
  config.Username = username;
  config.Token = token->Token;
  config.TokenExpiresAt = token->ExpiresAt;
  config.MasterPub = account->MasterPub;

  if (!hasUsableLocalKey(config)) {
    if (account->SealedUserPriv.empty()) {
      return Error("no key on this device and no recovery blob on the server");
    }
    const SecureBytes masterPassword = promptPassword("Master password (to unlock your key): ");
    Result<keyPair> masterPair = deriveMasterKeyPair(masterPassword.view(), username);
    if (!masterPair) return masterPair.error();
    if (b64encode(masterPair->pub) != account->MasterPub) {
      return Error("incorrect master password");
    }
    Result<SecureBytes> userPriv = openSealedUserPriv(account->SealedUserPriv, *masterPair);
    if (!userPriv) return userPriv.error();
    config.UserPriv = b64encode(*userPriv);
  }
  if (Status s = config.save(); !s) return s;
  writeOut("Logged in as " + username + ".\n");
  return {};
}

Status keyLogin(Config& config) {
  if (config.Username.empty()) return Error("no saved username — run `dorv login` first");
  Result<SecureBytes> priv = userPrivKey(config);
  if (!priv) return priv.error();
  Result<std::string> pub = userPubFromPriv(*priv);
  if (!pub) return pub.error();

  apiClient client = newClient(config.Server, "");
  Result<std::string> sealed = challenge(client, config.Username);
  if (!sealed) return sealed.error();
  Result<SecureBytes> opened = openAnonymous(*sealed, keyPair{*pub, *priv});
  if (!opened) return Error::wrap("could not open login challenge", opened.error());
  Result<tokenResponse> token = verify(client, config.Username, b64encode(*opened));
  if (!token) return token.error();
  config.Token = token->Token;
  config.TokenExpiresAt = token->ExpiresAt;
  return config.save();
}

Status ensureToken(Config& config) {
  if (Status s = requireAuth(config); !s) return s;
  if (config.TokenExpiresAt.empty()) return {};
  const std::optional<double> expiry = parseRfc3339(config.TokenExpiresAt);
  if (!expiry) return {};
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (*expiry - now > kRefreshMarginSeconds) return {};
  if (!hasUsableLocalKey(config)) return Error("session expired — run `dorv login`");
  return keyLogin(config);
}

Status cmdLogout() {
  Result<Config> loaded = loadConfig();
  if (!loaded) return loaded.error();
  if (!loaded->Token.empty()) {
    apiClient client = newClient(loaded->Server, loaded->Token);
    // The local state goes whatever the service says, so its answer is not read.
    (void)client.doRequest("POST", "/api/auth/logout");
  }
  if (Status s = removeFileIfExists(configPath()); !s) return s;
  writeOut("Logged out; local key removed.\n");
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
