// What a hostile vault, or anyone on a plain-http path, can send the client:
// each answer is forced on the development vault and the built binary must
// fail cleanly, save nothing it should not and print nothing raw.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account_keys.h"
#include "base64.h"
#include "e2e/e2e_fixture.h"
#include "support/raw_http_server.h"

namespace dorv::testing {
namespace {

// Registers alice before every test and keeps her Config, so tests can compare its key fields with
// what a login later saves.
class HostileService : public DorvE2E {
 protected:
  void SetUp() override {
    DorvE2E::SetUp();
    alice_ = registerUser("alice");
  }
  // Sends the username, then the password "pw-" plus the username, then `extraInput`; for example,
  // loginAs("bob", "master-bob\n") sends "bob\npw-bob\nmaster-bob\n", where the last line answers
  // a master-password prompt.
  ProcessResult loginAs(const std::string& user, const std::string& extraInput = "") {
    return dorv({"login"}, user + "\npw-" + user + "\n" + extraInput);
  }
  // The account answer of /api/user/me as the real vault gives it, with `changes`.
  std::string meAnswer(const std::string& user, const nlohmann::json& changes) {
    // Dereferenced without a check, so `user` must already be registered on the development vault.
    auto account = vault_->db().accountByName(user);
    nlohmann::json me = {{"id", account->id},
                         {"username", user},
                         {"userPub", account->userPub},
                         {"masterPub", account->masterPub},
                         {"sealedUserPriv", account->sealedUserPriv}};
    // Keys in `changes` overwrite the stored fields, so {"masterPub": ""} serves an empty master
    // key and keeps the other fields as they are.
    me.update(changes);
    return me.dump();
  }
  Config alice_;
};

// 1e400 lies beyond the range of a double, so the same value is tried in a vault answer and in the
// local config file.
TEST_F(HostileService, NumbersOutOfRangeAreOrdinaryErrors) {
  vault_->addFault(
      {"GET", "/api/credential/", 0, 200, R"({"items": [], "meta": {"lastPage": 1e400}})"});
  ProcessResult list = dorv({"list"});
  EXPECT_EQ(list.exitCode, 1);
  EXPECT_EQ(list.err.rfind("error: invalid JSON: ", 0), 0u) << list.err;
  // Exactly one newline, so only the error line is printed and no part of the answer is dumped.
  EXPECT_EQ(std::count(list.err.begin(), list.err.end(), '\n'), 1);

  std::string text = readTextFile(configFile());
  // Index 1 falls just after the opening brace, so the config stays well-formed JSON apart from
  // the overflowing number; this assumes the file starts with '{'.
  text.insert(1, "\"extra\": 1e400,");
  writeTextFile(configFile(), text);
  // Both commands read the config file, so the overflow in it is reported before any request is
  // made.
  for (const std::string word : {"whoami", "logout"}) {
    ProcessResult r = dorv({word});
    EXPECT_EQ(r.exitCode, 1) << word;
    EXPECT_EQ(r.err.rfind("error: invalid JSON: number overflow", 0), 0u) << r.err;
  }
}

TEST_F(HostileService, DeepNestingIsRefusedBeforeAnyWalk) {
  // 100000 levels against a limit of 256, so a parser that recursed before checking the depth
  // would be caught here.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  addRecord("note", "deep", R"({"content": )" + deep + "}");
  ProcessResult view = dorv({"view", "deep"});
  EXPECT_EQ(view.exitCode, 1);
  EXPECT_EQ(view.err, "error: invalid JSON: nested deeper than 256 levels\n");
  // The same depth limit applies to the account answer at login; find is used because the prompts
  // come before the error.
  vault_->addFault({"GET", "/api/user/me", 0, 200, "{\"x\":" + deep + "}"});
  ProcessResult login = loginAs("alice");
  EXPECT_EQ(login.exitCode, 1);
  EXPECT_NE(login.err.find("error: invalid JSON: nested deeper than 256 levels\n"),
            std::string::npos);
}

TEST_F(HostileService, ASwappedMasterKeyNeedsTheMasterPassword) {
  const std::string before = readTextFile(configFile());
  Result<keyPair> other = generateUserKeyPair();
  // Two swaps: a freshly generated public key and an empty string. Faults are cleared each round
  // so that only one forced answer is active.
  for (const std::string& swapped : {b64encode(other->pub), std::string()}) {
    vault_->clearFaults();
    vault_->addFault({"GET", "/api/user/me", 0, 200, meAnswer("alice", {{"masterPub", swapped}})});
    // "guess" answers the master-password prompt with a wrong password.
    ProcessResult r = loginAs("alice", "guess\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(
        r.err.find("Master password (to unlock your key): \nerror: incorrect master password\n"),
        std::string::npos)
        << r.err;
    // Byte-for-byte equality: a refused key leaves the saved config untouched.
    EXPECT_EQ(readTextFile(configFile()), before);  // nothing saved
  }

  // The same key as before: no question asked.
  vault_->clearFaults();
  // With no fault, the vault serves the master key already in the config, so login asks nothing
  // more than the account password.
  ProcessResult same = loginAs("alice");
  ASSERT_EQ(same.exitCode, 0) << same.err;
  EXPECT_EQ(same.err.find("Master password"), std::string::npos);

  // A genuine change of the master key is accepted after its password.
  Result<keyPair> changed = deriveMasterKeyPair("new-master", "alice");
  vault_->addFault(
      {"GET", "/api/user/me", 0, 200, meAnswer("alice", {{"masterPub", b64encode(changed->pub)}})});
  ProcessResult genuine = loginAs("alice", "new-master\n");
  ASSERT_EQ(genuine.exitCode, 0) << genuine.err;
  EXPECT_EQ(readConfig().MasterPub, b64encode(changed->pub));
  // Only the master key changes; the user private key stays the one alice registered with.
  EXPECT_EQ(readConfig().UserPriv, alice_.UserPriv);
}

TEST_F(HostileService, LoggingInToAnotherAccountRecoversThatAccountsKey) {
  const Config bob = registerUser("bob");
  addRecord("note", "bob's note", R"({"content": "for bob"})");
  // Overwrites the config that registering bob left, so the device now holds alice's keys while
  // logging in as bob.
  writeConfig(alice_);  // this device holds alice's key

  // The test assumes registerUser gave bob the master password "master-bob".
  ProcessResult r = loginAs("bob", "master-bob\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Logged in as bob.\n");
  EXPECT_NE(r.err.find("Master password (to unlock your key): "), std::string::npos);
  EXPECT_EQ(readConfig().UserPriv, bob.UserPriv);
  ProcessResult view = dorv({"view", "bob"});
  EXPECT_EQ(view.exitCode, 0) << view.err;
  // Viewing bob's note proves the recovered private key opens his records.
  EXPECT_EQ(view.out, "bob's note  (note)\n  content: for bob\n");

  // The same account again keeps its key with no question.
  ProcessResult again = loginAs("bob");
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.err.find("Master password"), std::string::npos);
  EXPECT_EQ(readConfig().UserPriv, bob.UserPriv);
}

TEST_F(HostileService, ATokenWithControlCharactersIsRefusedAndNeverSaved) {
  const std::string before = readTextFile(configFile());
  // The CR LF inside the token would split a header line and start a new one if the token were
  // ever sent as an HTTP header.
  vault_->addFault({"POST", "/api/auth/login", 0, 200,
                    R"({"token": "abc\r\nX-Injected: 1", "expiresAt": "2030-01-01T00:00:00Z"})"});
  ProcessResult r = loginAs("alice");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("error: the service sent a token holding a control character; it was not "
                       "saved\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readTextFile(configFile()), before);
  // No later request target carries the text that follows the CR LF.
  for (const auto& request : vault_->requests()) {
    EXPECT_EQ(request.target.find("X-Injected"), std::string::npos);
  }
}

TEST_F(HostileService, AnEndlessListingStops) {
  // lastPage 9000000000 is beyond a 32-bit int; the client must still stop at its cap of 100000
  // pages.
  vault_->addFault({"GET", "/api/credential/", 0, 200,
                    R"({"items": [{"id": "x", "type": "t", "title": "t"}],)"
                    R"( "meta": {"lastPage": 9000000000}})"});
  // Drops the vault's log, which would otherwise print a line for each of about 100000 requests.
  vault_->setLogSink([](const std::string&) {});
  ProcessResult r = dorv({"list"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: could not list credentials: the listing goes on past 100000 pages\n");
  bool sawLast = false, sawBeyond = false;
  for (const auto& request : requestsTo("/api/credential/")) {
    // The trailing '&' ends the number, so "page=1000000" cannot count as page 100000; this
    // assumes page is followed by another query parameter.
    sawLast = sawLast || request.target.find("page=100000&") != std::string::npos;
    sawBeyond = sawBeyond || request.target.find("page=100001&") != std::string::npos;
  }
  EXPECT_TRUE(sawLast);
  EXPECT_FALSE(sawBeyond);
}

TEST_F(HostileService, ServiceTextReachesTheTerminalEscaped) {
  // Every text field of the record carries escape sequences, control bytes or the C1 byte U+009B
  // (UTF-8 c2 9b).
  addRecord("t\x1b]52;c;AAAA\x07", "Bank\x1b[2J\tfake\ncolumn\xc2\x9b", "{}",
            "https://x\x1b]8;;http://evil\x1b\\", "id\x01\x02xxxxx");
  ProcessResult list = dorv({"list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  // Only bytes below 0x20 are checked, and newline is allowed because rows end with it.
  for (char c : list.out) {
    const auto u = static_cast<unsigned char>(c);
    EXPECT_FALSE(u < 0x20 && c != '\n') << "raw control byte " << int(u);
  }
  // Two lines only: the newline inside the title was escaped instead of starting a new row.
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 2);  // header and one row
  EXPECT_NE(list.out.find("Bank\\x1b[2J\\tfake\\ncolumn\\u009b"), std::string::npos) << list.out;

  ProcessResult view = dorv({"view", "bank"});
  ASSERT_EQ(view.exitCode, 0) << view.err;
  // The first line of view is the title followed by the type in parentheses, with BEL shown as \a.
  EXPECT_EQ(view.out.substr(0, view.out.find('\n') + 1),
            "Bank\\x1b[2J\\tfake\\ncolumn\\u009b  (t\\x1b]52;c;AAAA\\a)\n");

  // Error text taken from a failed answer's body is escaped the same way before it is printed.
  vault_->addFault({"GET", "/api/credential/", 0, 500, R"({"error": "down\u001b[31m\nnow"})"});
  ProcessResult failed = dorv({"list"});
  EXPECT_EQ(failed.err, "error: could not list credentials: down\\x1b[31m\\nnow\n");
}

}  // namespace
}  // namespace dorv::testing
