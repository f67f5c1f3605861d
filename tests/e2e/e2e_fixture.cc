/*
 * Implements the DorvE2E fixture. SetUp creates a vault server from ":memory:", starts it with
 * port 0, and builds env_ from the temporary home, a fixed PATH and the vault's URL. dorv() runs
 * the built binary with env_ from that home, and the config helpers read and write the file the
 * binary saves there. The record helpers take keys from that saved config, so registerUser, or a
 * written config, must come before addRecord or sealedRecord.
 */
#include "e2e/e2e_fixture.h"

#include <sys/stat.h>

#include "record_sealer.h"

namespace dorv::testing {

void DorvE2E::SetUp() {
  Result<std::unique_ptr<devvault::VaultServer>> vault = devvault::VaultServer::create(":memory:");
  ASSERT_TRUE(vault.ok()) << vault.error().message();
  vault_ = std::move(*vault);
  // The sink drops every log line, keeping vault logging out of test output.
  vault_->setLogSink([](const std::string&) {});
  ASSERT_TRUE(vault_->start(0).ok());
  // Derived fixtures add to or override env_ after calling this SetUp.
  env_ = {{"HOME", home_.path()}, {"PATH", "/usr/bin:/bin"}, {"DORV_SERVER", vault_->url()}};
}

void DorvE2E::TearDown() {
  // vault_ stays null when a failed ASSERT in SetUp returned before the assignment.
  if (vault_) vault_->stop();
}

ProcessResult DorvE2E::dorv(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv = {DORV_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.env = env_;
  options.stdinData = input;
  // Running from the home directory keeps relative paths inside the temporary directory.
  options.cwd = home_.path();
  return runProcess(argv, options);
}

bool DorvE2E::configExists() const {
  struct stat st {};
  // This only tests existence: stat succeeds for any file type at that path.
  return stat(configFile().c_str(), &st) == 0;
}

Config DorvE2E::readConfig() const {
  Result<Config> c = parseConfig(readTextFile(configFile()));
  // On a parse failure the test is marked failed but goes on, with a default Config.
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
  return c.ok() ? *c : Config{};
}

void DorvE2E::writeConfig(const Config& config) const {
  writeTextFile(configFile(), serializeConfig(config));
}

Config DorvE2E::registerUser(const std::string& username) {
  // For "bob" this gives "bob\npw-bob\nmaster-bob\nmaster-bob\n": the username, the account
  // password, then the master password twice.
  const std::string input =
      username + "\npw-" + username + "\nmaster-" + username + "\nmaster-" + username + "\n";
  ProcessResult r = dorv({"register"}, input);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Account created and logged in as " + username + ".\n");
  return readConfig();
}

std::string DorvE2E::addRecord(const std::string& type, const std::string& title,
                               const std::string& payloadJson, const std::string& url,
                               const std::string& id) {
  return addRawRecord(sealedRecord(type, title, payloadJson, url, id));
}

devvault::StoredRecord DorvE2E::sealedRecord(const std::string& type, const std::string& title,
                                             const std::string& payloadJson, const std::string& url,
                                             const std::string& id) {
  // The keys come from the config on disk, so an account must already be saved.
  const Config config = readConfig();
  Result<SecureBytes> userPriv = userPrivKey(config);
  Result<std::string> masterPub = masterPubKey(config);
  EXPECT_TRUE(userPriv.ok() && masterPub.ok());
  Result<devvault::StoredRecord> record =
      devvault::sealStoredRecord(*userPriv, *masterPub, type, title, payloadJson, 7);
  EXPECT_TRUE(record.ok());
  // When sealing fails, an empty record is returned, and addRecord still passes it to the vault.
  if (!record) return {};
  // id and url are set after sealing, not passed to sealStoredRecord; empty values are kept as
  // given.
  record->id = id;
  record->url = url;
  return std::move(*record);
}

std::string DorvE2E::addRawRecord(devvault::StoredRecord record) {
  Result<std::string> id = vault_->addRecord(readConfig().Username, std::move(record));
  EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message());
  // An empty ID signals failure to the caller.
  return id.ok() ? *id : "";
}

std::vector<devvault::RequestRecord> DorvE2E::requestsTo(const std::string& pathPrefix) const {
  std::vector<devvault::RequestRecord> out;
  for (auto& r : vault_->requests()) {
    // rfind with position 0 is a prefix test, so "/" matches every recorded target.
    if (r.target.rfind(pathPrefix, 0) == 0) out.push_back(r);
  }
  return out;
}

}  // namespace dorv::testing
