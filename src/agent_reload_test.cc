#include "agent_reload.h"

#include <dirent.h>

#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account_keys.h"
#include "agent_paths.h"
#include "api_client.h"
#include "base64.h"
#include "record_sealer.h"
#include "service.h"
#include "session.h"
#include "support/env_guard.h"
#include "support/process.h"
#include "support/ssh_keys.h"
#include "vault_server.h"

namespace dorv {
namespace {

// One account on the development vault on loopback, logged in, with the
// agent's runtime directory in a scratch folder and Debian's OpenSSH client
// on PATH to check hosts.conf.
class AgentReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_RUNTIME_DIR", run_.path());
    env_.set("PATH", "/usr/bin:/bin");
    Result<std::unique_ptr<devvault::VaultServer>> vault =
        devvault::VaultServer::create(":memory:");
    ASSERT_TRUE(vault.ok());
    vault_ = std::move(*vault);
    ASSERT_TRUE(vault_->start(0).ok());
    vault_->setLogSink([](const std::string&) {});
    Result<keyPair> user = generateUserKeyPair(), master = generateUserKeyPair();
    ASSERT_TRUE(user.ok() && master.ok());
    user_ = std::move(*user);
    master_ = std::move(*master);
    apiClient client = newClient(vault_->url(), "");
    ASSERT_TRUE(
        registerAccount(client, "agent", "pw", b64encode(user_.pub), b64encode(master_.pub), "")
            .ok());
    Result<tokenResponse> token = login(client, "agent", "pw");
    ASSERT_TRUE(token.ok());
    config_.Server = vault_->url();
    config_.Username = "agent";
    config_.Token = token->Token;
    config_.TokenExpiresAt = token->ExpiresAt;
    config_.UserPriv = b64encode(user_.priv);
    config_.MasterPub = b64encode(master_.pub);
    Result<SecureBytes> shared = accountSecret(config_);
    ASSERT_TRUE(shared.ok());
    shared_ = std::move(*shared);
  }

  std::string add(const std::string& type, const std::string& title, const nlohmann::json& p) {
    Result<devvault::StoredRecord> record =
        devvault::sealStoredRecord(user_.priv, master_.pub, type, title, p.dump());
    EXPECT_TRUE(record.ok());
    if (!record) return "";
    Result<std::string> id = vault_->addRecord("agent", *record);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : "";
  }

  Reloaded reload() {
    Result<Reloaded> reloaded = agentReload(keyring_, config_, shared_, cache_);
    EXPECT_TRUE(reloaded.ok()) << (reloaded.ok() ? "" : reloaded.error().message());
    return reloaded.ok() ? *reloaded : Reloaded{-1, ""};
  }

  // Each held key's public line, its comment and the hosts it is for.
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> held() {
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> out;
    for (const HeldKey& h : keyring_.held()) {
      out[h.key.authorizedKeysLine()] = {h.comment, h.use.hosts};
    }
    return out;
  }

  // The names in one of the agent's directories with each file's text.
  static std::map<std::string, std::string> files(const std::string& dir) {
    std::map<std::string, std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") out[name] = testing::readTextFile(dir + "/" + name);
    }
    ::closedir(d);
    return out;
  }

  static std::string keyText(const std::string& name) {
    for (const testing::GeneratedKey& k : testing::generatedKeys()) {
      if (k.name == name) return testing::readTextFile(k.path);
    }
    ADD_FAILURE() << "no generated key " << name;
    return "";
  }
  static std::string publicKey(const std::string& name) {
    for (const testing::GeneratedKey& k : testing::generatedKeys()) {
      if (k.name == name) return testing::sshKeygenPublic(k.path, k.passphrase);
    }
    return "";
  }

  testing::TempDir run_;
  testing::EnvGuard env_;
  std::unique_ptr<devvault::VaultServer> vault_;
  keyPair user_, master_;
  Config config_;
  SecureBytes shared_;
  Keyring keyring_;
  ReloadCache cache_;
};

// One reload over a vault with a record of each kind the phases tell apart:
// what each says, what the keyring holds and which files the agent leaves.
TEST_F(AgentReloadTest, EachRecordEndsInTheKeyringTheFilesOrANote) {
  const struct {
    std::string type, title;
    nlohmann::json payload;
  } records[] = {
      // A plain alias: a key file and a Host block of that name.
      {"ssh_key",
       "Web",
       {{"alias", "web"}, {"hostname", "web.example"}, {"privateKey", keyText("ed25519-openssh")}}},
      // An alias that is no plain host name: the title's slug instead.
      {"ssh_key",
       "Prod Box",
       {{"alias", "*"}, {"hostname", "prod.example"}, {"privateKey", keyText("ecdsa256-openssh")}}},
      // A host block the client refuses: skipped, its key not held.
      {"ssh_key",
       "Bad Port",
       {{"alias", "badport"},
        {"hostname", "bad.example"},
        {"port", "abc"},
        {"privateKey", keyText("ecdsa384-openssh")}}},
      // A key that does not parse without its passphrase: skipped.
      {"ssh_key", "Locked", {{"alias", "locked"}, {"privateKey", keyText("ed25519-openssh-pass")}}},
      // Not an SSH key record: nothing at all.
      {"login", "Mail", {{"username", "me"}, {"password", "pw"}}},
      // The alias of an earlier record: a second block; the key file takes
      // the last record's key.
      {"ssh_key",
       "Db",
       {{"alias", "web"},
        {"hostname", "db.example"},
        {"port", "2222"},
        {"privateKey", keyText("rsa-openssh")}}},
      // No usable alias at all: its key is held, with no host entry; the key
      // of an earlier record is held once, for the hosts of both.
      {"ssh_key",
       "###",
       {{"hostname", "hash.example"}, {"privateKey", keyText("ed25519-openssh")}}},
  };
  for (const auto& r : records) add(r.type, r.title, r.payload);

  const Reloaded reloaded = reload();
  EXPECT_EQ(reloaded.count, 4);
  EXPECT_EQ(reloaded.notes,
            "  \"Prod Box\": alias \"*\" is not a plain host name; using \"prod-box\"\n"
            "  skipping \"Locked\": this private key is passphrase protected\n"
            "  \"###\": no usable alias; its key is served without a host entry\n"
            "  skipping \"Bad Port\": Bad port 'abc'.\n");

  using Held = std::pair<std::string, std::vector<std::string>>;
  EXPECT_EQ(held(),
            (std::map<std::string, Held>{
                {publicKey("ed25519-openssh"), {"dorv:Web", {"web.example", "hash.example"}}},
                {publicKey("ecdsa256-openssh"), {"dorv:Prod Box", {"prod.example"}}},
                {publicKey("rsa-openssh"), {"dorv:Db", {"[db.example]:2222"}}},
            }));

  // No temporary file is left beside them, nor the client's check file.
  EXPECT_EQ(files(keysDir()), (std::map<std::string, std::string>{
                                  {"web.pub", publicKey("rsa-openssh")},
                                  {"prod-box.pub", publicKey("ecdsa256-openssh")},
                              }));
  const std::map<std::string, std::string> conf = files(confDir());
  ASSERT_EQ(conf.size(), 1u);
  ASSERT_EQ(conf.count("hosts.conf"), 1u);
  std::vector<std::string> aliases;
  for (const HostEntry& e : readHostEntries(conf.at("hosts.conf"))) aliases.push_back(e.alias);
  EXPECT_EQ(aliases, (std::vector<std::string>{"web", "prod-box", "web"}));

  // A reload that finds nothing changed says the same and serves the same.
  const Reloaded again = reload();
  EXPECT_EQ(again.count, reloaded.count);
  EXPECT_EQ(again.notes, reloaded.notes);
  EXPECT_EQ(files(keysDir()).size(), 2u);
}

// A record served before and refused now: its key file, written by the last
// reload and made again while the client checked the new hosts.conf, is gone
// once the verdict is in; the others stay as they were.
TEST_F(AgentReloadTest, ARecordRefusedLaterLeavesNoKeyFile) {
  add("ssh_key", "Keep",
      {{"alias", "keep"},
       {"hostname", "keep.example"},
       {"privateKey", keyText("ed25519-openssh")}});
  const std::string box =
      add("ssh_key", "Box",
          {{"alias", "box"}, {"hostname", "box.example"}, {"privateKey", keyText("rsa-openssh")}});
  ASSERT_EQ(reload().count, 2);
  ASSERT_EQ(files(keysDir()).size(), 2u);

  ASSERT_TRUE(vault_->deleteRecord("agent", box).ok());
  // Fresh text for the key file too, so that it is written, not found as it was.
  add("ssh_key", "Box",
      {{"alias", "box"},
       {"hostname", "box.example"},
       {"port", "abc"},
       {"privateKey", keyText("ecdsa256-openssh")}});
  const Reloaded reloaded = reload();
  EXPECT_EQ(reloaded.count, 1);
  EXPECT_EQ(reloaded.notes, "  skipping \"Box\": Bad port 'abc'.\n");
  EXPECT_EQ(files(keysDir()), (std::map<std::string, std::string>{
                                  {"keep.pub", publicKey("ed25519-openssh")},
                              }));
  EXPECT_EQ(files(confDir()).size(), 1u);
  EXPECT_EQ(held().size(), 1u);
  std::vector<std::string> aliases;
  for (const HostEntry& e : readHostEntries(files(confDir())["hosts.conf"])) {
    aliases.push_back(e.alias);
  }
  EXPECT_EQ(aliases, std::vector<std::string>{"keep"});

  // Reloads that find nothing changed (the second of them without a pass
  // over the records) say it again.
  for (int i = 0; i < 2; ++i) {
    const Reloaded again = reload();
    EXPECT_EQ(again.count, 1);
    EXPECT_EQ(again.notes, reloaded.notes);
  }

  // A new record refused at once while the keys directory is as the last
  // reload left it (nothing there is cleared out): its staged key file goes too.
  add("ssh_key", "New",
      {{"alias", "new"},
       {"hostname", "new.example"},
       {"port", "0x16"},
       {"privateKey", keyText("ecdsa384-openssh")}});
  const Reloaded refusedNew = reload();
  EXPECT_EQ(refusedNew.count, 1);
  EXPECT_EQ(refusedNew.notes,
            "  skipping \"Box\": Bad port 'abc'.\n"
            "  skipping \"New\": Bad port '0x16'.\n");
  EXPECT_EQ(files(keysDir()), (std::map<std::string, std::string>{
                                  {"keep.pub", publicKey("ed25519-openssh")},
                              }));
  EXPECT_EQ(files(confDir()).size(), 1u);
}

}  // namespace
}  // namespace dorv
