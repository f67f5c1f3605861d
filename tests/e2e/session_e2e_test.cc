// register, login, key login, the token refresh, logout and whoami.
#include <chrono>
#include <cstdio>
#include <ctime>

#include <sodium.h>

#include <gtest/gtest.h>

#include "account_keys.h"
#include "base64.h"
#include "e2e/e2e_fixture.h"

namespace dorv::testing {
namespace {

using Session = DorvE2E;

// An RFC 3339 time `seconds` from now, to the microsecond.
std::string rfc3339In(long seconds) {
  // The time is taken as microseconds since the epoch and split in two: whole seconds go through
  // gmtime_r for the UTC date and time, the rest becomes a six-digit fraction; 5000042
  // microseconds gives second 5 and ".000042Z".
  const auto now = std::chrono::system_clock::now() + std::chrono::seconds(seconds);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t t = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[48];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char fraction[16];
  // %06ld zero-pads, so 42 microseconds is written as 000042 rather than 42.
  std::snprintf(fraction, sizeof fraction, ".%06ldZ", static_cast<long>(micros % 1000000));
  return std::string(buf) + fraction;
}

TEST_F(Session, RegisterSavesAllSixFieldsAndAKeyTheMasterPasswordOpens) {
  // With DORV_SERVER removed, --server is the only place the server can come from, and its
  // trailing slash is expected to be saved as given.
  env_.erase("DORV_SERVER");
  ProcessResult r = dorv({"register", "--server", vault_->url() + "/"},
                         "alice\npw-alice\nmaster-alice\nmaster-alice\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Account created and logged in as alice.\n");
  EXPECT_EQ(r.err,
            "Username: Account password: \nMaster password: \nConfirm master password: \n"
            "Generating keys…\n");
  const Config c = readConfig();
  EXPECT_EQ(c.Server, vault_->url() + "/");
  EXPECT_EQ(c.Username, "alice");
  EXPECT_FALSE(c.Token.empty());
  EXPECT_FALSE(c.TokenExpiresAt.empty());
  // 43 characters is 32 bytes in base64 without padding: 32 × 4 / 3 rounds up to 43.
  ASSERT_EQ(c.UserPriv.size(), 43u);
  ASSERT_EQ(c.MasterPub.size(), 43u);

  // The requests went to the server without its trailing slash.
  auto reg = requestsTo("/api/user/cmd/register");
  ASSERT_EQ(reg.size(), 1u);
  // rfind at position 0 is a starts-with check; the form fields are expected in alphabetical
  // order.
  EXPECT_EQ(reg[0].body.rfind("masterPub=" + c.MasterPub + "&password=pw-alice&sealedUserPriv=", 0),
            0u);
  EXPECT_EQ(requestsTo("/api/auth/login").size(), 1u);

  // What the service holds opens with the master key pair to the saved user key.
  Result<keyPair> master = deriveMasterKeyPair("master-alice", "alice");
  EXPECT_EQ(b64encode(master->pub), c.MasterPub);
  auto account = vault_->db().accountByName("alice");
  ASSERT_TRUE(account.has_value());
  Result<SecureBytes> opened = openSealedUserPriv(account->sealedUserPriv, *master);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(b64encode(*opened), c.UserPriv);
  EXPECT_EQ(account->userPub, b64encode(*userPubFromPriv(*opened)));
}

TEST_F(Session, RegisterReplacesAnotherAccountsRecord) {
  const Config first = registerUser("alice");
  // Registering a second account on the same device overwrites the first one's config, so every
  // saved value changes.
  const Config second = registerUser("bob");
  EXPECT_EQ(second.Username, "bob");
  EXPECT_NE(second.UserPriv, first.UserPriv);
  EXPECT_NE(second.MasterPub, first.MasterPub);
  EXPECT_NE(second.Token, first.Token);
}

TEST_F(Session, RegisterRefusedByTheServiceLeavesTheFileAlone) {
  registerUser("alice");
  const std::string before = readTextFile(configFile());
  ProcessResult r = dorv({"register"}, "alice\npw\nm\nm\n");
  EXPECT_EQ(r.exitCode, 1);
  // The search for "error: " skips the prompts that come before the message.
  EXPECT_EQ(r.err.substr(r.err.find("error: ")),
            "error: registration failed: username already taken\n");
  EXPECT_EQ(readTextFile(configFile()), before);
}

TEST_F(Session, PasswordLoginKeepsAUsableLocalKey) {
  const Config registered = registerUser("alice");
  ProcessResult r = dorv({"login"}, "alice\npw-alice\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Logged in as alice.\n");
  EXPECT_EQ(r.err, "Username: Account password: \n");
  const Config c = readConfig();
  EXPECT_EQ(c.UserPriv, registered.UserPriv);
  EXPECT_NE(c.Token, registered.Token);
}

TEST_F(Session, PasswordLoginOnANewDeviceRecoversTheKeyWithTheMasterPassword) {
  const Config registered = registerUser("alice");
  // Removing the config makes this a device that has never held alice's key, so login has to ask
  // for the master password.
  std::remove(configFile().c_str());
  ProcessResult wrong = dorv({"login"}, "alice\npw-alice\nnot-the-master\n");
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_EQ(wrong.err,
            "Username: Account password: \nMaster password (to unlock your key): \n"
            "error: incorrect master password\n");
  // A wrong master password must leave no config behind.
  EXPECT_FALSE(configExists());

  ProcessResult right = dorv({"login"}, "alice\npw-alice\nmaster-alice\n");
  ASSERT_EQ(right.exitCode, 0) << right.err;
  EXPECT_EQ(right.out, "Logged in as alice.\n");
  const Config c = readConfig();
  EXPECT_EQ(c.UserPriv, registered.UserPriv);
  EXPECT_EQ(c.MasterPub, registered.MasterPub);
}

TEST_F(Session, PasswordLoginWithoutKeyOrRecoveryBlobFails) {
  Result<keyPair> user = generateUserKeyPair();
  // The account is written straight into the vault database, with a fresh public key and no device
  // config, so login has neither a local key nor a way to recover one.
  devvault::Account account{"acc-1", "carol", "", b64encode(user->pub), b64encode(user->pub), ""};
  char hash[crypto_pwhash_STRBYTES];
  ASSERT_EQ(
      crypto_pwhash_str(hash, "pw", 2, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN), 0);
  account.passwordHash = hash;
  ASSERT_TRUE(vault_->db().createAccount(account).ok());
  ProcessResult r = dorv({"login"}, "carol\npw\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.substr(r.err.find("error: ")),
            "error: no key on this device and no recovery blob on the server\n");
  EXPECT_FALSE(configExists());
}

TEST_F(Session, KeyLoginUsesTheDeviceKeyAlone) {
  const Config registered = registerUser("alice");
  ProcessResult r = dorv({"login", "--key"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Logged in as alice (key).\n");
  EXPECT_EQ(r.err, "");
  EXPECT_NE(readConfig().Token, registered.Token);
  // Exactly one challenge and one verify request, and no prompts, show the key path ran without a
  // password.
  EXPECT_EQ(requestsTo("/api/auth/challenge").size(), 1u);
  EXPECT_EQ(requestsTo("/api/auth/verify").size(), 1u);
}

TEST_F(Session, KeyLoginSavesTheServerOnlyOnSuccess) {
  Config c = registerUser("alice");
  c.Server = "http://127.0.0.1:1";
  writeConfig(c);
  // The config points at an unreachable server, and --server is placed before --key; success must
  // save the new server.
  ProcessResult ok = dorv({"login", "--server", vault_->url(), "--key"});
  ASSERT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(readConfig().Server, vault_->url());

  const std::string before = readTextFile(configFile());
  // Placed after --key, the unreachable server fails the login and the config bytes must not
  // change.
  ProcessResult bad = dorv({"login", "--key", "--server", "http://127.0.0.1:1"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(readTextFile(configFile()), before);
}

TEST_F(Session, KeyLoginFailuresAreReported) {
  ProcessResult noName = dorv({"login", "--key"});
  EXPECT_EQ(noName.err, "error: no saved username — run `dorv login` first\n");

  Config c = registerUser("alice");
  Config noKey = c;
  noKey.UserPriv = "";
  writeConfig(noKey);
  EXPECT_EQ(dorv({"login", "--key"}).err,
            "error: missing or invalid local key — run `dorv login`\n");

  // A device key that is not the account's cannot open the challenge.
  Config otherKey = c;
  // A well-formed 32-byte key that is not alice's cannot open the sealed challenge.
  otherKey.UserPriv = b64encode(std::string(32, '\x42'));
  writeConfig(otherKey);
  EXPECT_EQ(dorv({"login", "--key"}).err,
            "error: could not open login challenge: could not open sealed message\n");

  // "--KEY" and "--keys" are not the key option: the password path runs.
  writeConfig(c);
  // Options are matched exactly, so both words are ignored as the key option and the password
  // prompts are answered.
  ProcessResult upper = dorv({"login", "--KEY", "--keys"}, "alice\npw-alice\n");
  EXPECT_EQ(upper.out, "Logged in as alice.\n");
}

TEST_F(Session, ReadingCommandsRenewATokenThatIsDue) {
  const Config registered = registerUser("alice");
  const struct {
    std::string expiresAt;
    bool renewed;
  } cases[] = {
      {rfc3339In(120), true},
      {rfc3339In(-3600), true},
      // Past the two-minute margin by a few seconds, so that a slow start of the
      // process (sanitizer build, busy machine) cannot carry it across.
      {rfc3339In(121 + 15), false},
      {"", false},
      {"2020-01-01T00:00:00", false},  // no offset: does not parse, not due
      {"yesterday", false},
  };
  // Each case writes its own expiry and clears the recorded requests, so the renewal and verify
  // counts belong to that case alone.
  for (const auto& c : cases) {
    Config cfg = registered;
    cfg.TokenExpiresAt = c.expiresAt;
    writeConfig(cfg);
    vault_->clearRequests();
    ProcessResult r = dorv({"list"});
    ASSERT_EQ(r.exitCode, 0) << c.expiresAt << ": " << r.err;
    EXPECT_EQ(r.out, "No credentials yet.\n");
    const Config after = readConfig();
    EXPECT_EQ(after.Token != registered.Token, c.renewed) << c.expiresAt;
    // Renewal is expected to go through a verify request, and only when the token is due.
    EXPECT_EQ(requestsTo("/api/auth/verify").size(), c.renewed ? 1u : 0u) << c.expiresAt;
    if (c.renewed) {
      // The listing used the renewed token.
      EXPECT_EQ(requestsTo("/api/credential/").at(0).authorization, "Bearer " + after.Token);
    }
  }
}

TEST_F(Session, ADueTokenWithoutAUsableKeyHasExpired) {
  Config c = registerUser("alice");
  c.TokenExpiresAt = rfc3339In(-10);
  // A due token with a key too short to use cannot be renewed, so the session is reported as
  // expired.
  c.UserPriv = "short";
  writeConfig(c);
  ProcessResult r = dorv({"list"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: session expired — run `dorv login`\n");
}

TEST_F(Session, LogoutTellsTheServiceAndForgetsTheRecord) {
  const Config c = registerUser("alice");
  // The extra argument is ignored; logout still sends one POST carrying the old bearer token and
  // an empty body.
  ProcessResult r = dorv({"logout", "ignored"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Logged out; local key removed.\n");
  auto logout = requestsTo("/api/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].method, "POST");
  EXPECT_EQ(logout[0].authorization, "Bearer " + c.Token);
  EXPECT_EQ(logout[0].body, "");
  EXPECT_FALSE(configExists());
  // The token no longer works at the service.
  writeConfig(c);
  EXPECT_EQ(dorv({"list"}).err, "error: could not list credentials: unauthorized\n");

  // Twice in a row, and with no token: no request, same message.
  vault_->clearRequests();
  for (int i = 0; i < 2; ++i) {
    ProcessResult again = dorv({"logout"});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.out, "Logged out; local key removed.\n");
  }
  EXPECT_EQ(requestsTo("/api/auth/logout").size(), 1u);  // only the first had a token
}

TEST_F(Session, LogoutSucceedsWithTheServiceDown) {
  // With the service unreachable, logout is still expected to remove the config and print no
  // error.
  Config c = registerUser("alice");
  c.Server = "http://127.0.0.1:1";
  writeConfig(c);
  ProcessResult r = dorv({"logout"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Logged out; local key removed.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(configExists());
}

TEST_F(Session, WhoamiShowsTheSavedAccountWithoutAskingTheService) {
  Config c = registerUser("alice");
  // An expiry a day past must not matter, since whoami only reads the config.
  c.TokenExpiresAt = rfc3339In(-86400);
  writeConfig(c);
  vault_->clearRequests();
  EXPECT_EQ(dorv({"whoami"}).out, "alice @ " + vault_->url() + "\n");
  c.Server = "";
  writeConfig(c);
  // An empty Server is printed as an empty string after "@".
  EXPECT_EQ(dorv({"whoami"}).out, "alice @ \n");
  EXPECT_TRUE(vault_->requests().empty());
  dorv({"logout"});
  ProcessResult after = dorv({"whoami"});
  EXPECT_EQ(after.exitCode, 1);
  // With no config after logout, whoami is expected to fail with the not-logged-in message.
  EXPECT_EQ(after.err, "error: not logged in — run `dorv login` first\n");
}

}  // namespace
}  // namespace dorv::testing
