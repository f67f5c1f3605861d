/*
 * Keeps a command-line session working. It checks the saved token's expiry and, when expiry is
 * near, logs in again with the local user key through the challenge and verify operations.
 * openVault then derives the account secret from the local keys and fetches every listing record.
 * Records are opened later with a per-record key derived from that secret and the record's nonce
 * and epoch.
 */
#include "session.h"

#include <chrono>

#include "account_keys.h"
#include "api_client.h"
#include "base64.h"
#include "record_crypto.h"
#include "rfc3339.h"
#include "service.h"

namespace dorv {
namespace {

// Seconds before expiry at which ensureToken logs in again: a token with 90 s left is refreshed,
// one with 300 s left is kept.
constexpr double kRefreshMarginSeconds = 120;

}  // namespace

bool hasUsableLocalKey(const Config& config) {
  return userPrivKey(config).ok();
}

// The challenge is opened with the key pair rebuilt from the local private key, and its bytes go
// back base64-encoded as the nonce to obtain a token.
Status keyLogin(Config& config, TokenSaving saving) {
  if (config.Username.empty()) return Error("no saved username — run `dorv login` first");
  Result<SecureBytes> priv = userPrivKey(config);
  if (!priv) return priv.error();
  Result<std::string> pub = userPubFromPriv(*priv);
  if (!pub) return pub.error();

  // No token is passed: challenge and verify run before one exists.
  apiClient client = newClient(config.Server, "");
  Result<std::string> sealed = challenge(client, config.Username);
  if (!sealed) return sealed.error();
  Result<SecureBytes> opened = openAnonymous(*sealed, keyPair{*pub, *priv});
  if (!opened) return Error::wrap("could not open login challenge", opened.error());
  Result<tokenResponse> token = verify(client, config.Username, b64encode(*opened));
  if (!token) return token.error();
  config.Token = token->Token;
  config.TokenExpiresAt = token->ExpiresAt;
  // kInMemoryOnly keeps the new token for this process alone; otherwise the configuration is
  // written back.
  if (saving == TokenSaving::kInMemoryOnly) return {};
  return config.save();
}

Status ensureToken(Config& config, TokenSaving saving) {
  if (Status s = requireAuth(config); !s) return s;
  // An empty or unparseable expiry counts as still valid, and no refresh is tried.
  if (config.TokenExpiresAt.empty()) return {};
  const std::optional<double> expiry = parseRfc3339(config.TokenExpiresAt);
  if (!expiry) return {};
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (*expiry - now > kRefreshMarginSeconds) return {};
  // A near or past expiry without a readable local key cannot be refreshed, so a password login is
  // asked for.
  if (!hasUsableLocalKey(config)) return Error("session expired — run `dorv login`");
  return keyLogin(config, saving);
}

Result<Config> loadSession() {
  Result<Config> config = loadConfig();
  if (!config) return config;
  if (Status s = requireAuth(*config); !s) return s.error();
  if (Status s = ensureToken(*config); !s) return s.error();
  return config;
}

// Fails if either the user private key or the master public key cannot be read from the
// configuration.
Result<SecureBytes> accountSecret(const Config& config) {
  Result<SecureBytes> userPriv = userPrivKey(config);
  if (!userPriv) return userPriv.error();
  Result<std::string> masterPub = masterPubKey(config);
  if (!masterPub) return masterPub.error();
  return deriveSus(*userPriv, *masterPub);
}

Result<std::vector<credential>> fetchListing(const Config& config, ListingFields fields) {
  apiClient client = newClient(config.Server, config.Token);
  return listCredentials(client, kMaxListingBytes, fields);
}

// loadSession runs first because it may refresh the token the listing needs; the secret is derived
// before the listing, so a missing key fails without any listing request.
Result<Vault> openVault() {
  Result<Config> config = loadSession();
  if (!config) return config.error();
  Result<SecureBytes> secret = accountSecret(*config);
  if (!secret) return secret.error();
  Result<std::vector<credential>> records = fetchListing(*config);
  if (!records) return records.error();
  return Vault{std::move(*config), std::move(*records), std::move(*secret)};
}

// Both openers derive the record key the same way; they differ only in whether the decrypted bytes
// stay text or are decoded as a payload.
Result<SecureBytes> openRecordText(const SecureBytes& secret, const credential& record) {
  Result<SecureBytes> recordKey = deriveDss(secret, record.Nonce, record.Epoch);
  if (!recordKey) return recordKey.error();
  return decryptText(*recordKey, record.Ciphertext);
}

Result<payload> openRecord(const SecureBytes& secret, const credential& record) {
  Result<SecureBytes> recordKey = deriveDss(secret, record.Nonce, record.Epoch);
  if (!recordKey) return recordKey.error();
  return decryptPayload(*recordKey, record.Ciphertext);
}

}  // namespace dorv
