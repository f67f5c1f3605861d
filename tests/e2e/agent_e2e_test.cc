// dorv agent end to end: the real process with its own runtime directory,
// driven by OpenSSH's ssh-add, ssh -G and ssh against a real sshd.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_client.h"
#include "agent_reload.h"
#include "e2e/agent_e2e_fixture.h"
#include "e2e/e2e_fixture.h"
#include "ssh_wire.h"
#include "support/agent_fixture.h"
#include "support/file_mode.h"
#include "support/ssh_keys.h"
#include "support/sshd.h"

namespace dorv::testing {
namespace {

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
    out.push_back(e.path().filename());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Agent, ServesTheVaultKeysWritesHostEntriesAndCleansUpOnTerm) {
  addKeyRecord("Web", keyNamed("ed25519-openssh"),
               {{"alias", "web"}, {"hostname", "web.example"}, {"user", "deploy"}, {"port", "22"}});
  addRecord("note", "not a key", R"({"content": "x"})");
  addKeyRecord("Prod DB (EU)", keyNamed("rsa-pem"),
               {{"hostname", "db.example"},
                {"port", "2222"},
                {"options", {{{"k", "ServerAliveInterval"}, {"v", "30"}}}}});
  addRecord("ssh_key", "no key", R"({"hostname": "x"})");
  addKeyRecord("Locked", keyNamed("ed25519-openssh-pass"));
  addKeyRecord("ec", keyNamed("ecdsa384-pkcs8"));

  auto agent = startAgent();
  EXPECT_EQ(readTextFile(output()),
            "  skipping \"Locked\": this private key is passphrase protected\n" + statusLines(3));
  EXPECT_EQ(served(),
            (std::vector<std::string>{publicLine(keyNamed("ed25519-openssh")) + " dorv:Web",
                                      publicLine(keyNamed("rsa-pem")) + " dorv:Prod DB (EU)",
                                      publicLine(keyNamed("ecdsa384-pkcs8")) + " dorv:ec"}));

  EXPECT_EQ(entryModeOf(socket_), 0600u);
  EXPECT_EQ(entryModeOf(run_), 0700u);
  EXPECT_EQ(entryModeOf(run_ + "/keys"), 0700u);
  EXPECT_EQ(entryModeOf(run_ + "/conf.d"), 0700u);
  EXPECT_EQ(listDir(run_ + "/keys"),
            (std::vector<std::string>{"ec.pub", "prod-db-eu.pub", "web.pub"}));
  EXPECT_EQ(readTextFile(keyFile("web")), publicLine(keyNamed("ed25519-openssh")) + "\n");
  EXPECT_EQ(readTextFile(keyFile("prod-db-eu")), publicLine(keyNamed("rsa-pem")) + "\n");
  EXPECT_EQ(entryModeOf(keyFile("web")), 0644u);
  EXPECT_EQ(entryModeOf(hostsConf()), 0600u);
  const std::string tail =
      "    IdentityAgent " + socket_ + "\n    IdentitiesOnly yes\n    IdentityFile ";
  EXPECT_EQ(
      readTextFile(hostsConf()),
      "# managed by dorv agent — do not edit\n\n"
      "Host web\n    HostName web.example\n    User deploy\n" +
          tail + keyFile("web") +
          "\n\n"
          "Host prod-db-eu\n    HostName db.example\n    Port 2222\n    ServerAliveInterval 30\n" +
          tail + keyFile("prod-db-eu") + "\n\nHost ec\n" + tail + keyFile("ec") + "\n");

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(run_));
  EXPECT_FALSE(std::filesystem::exists(socket_));
  EXPECT_TRUE(configExists());
}

TEST_F(Agent, OpenSshClientReadsTheHostEntries) {
  TempDir spaced;
  const std::string runtime = spaced / "run dir %h";
  for (const std::string& dir : {runtime_.path(), runtime}) {
    SCOPED_TRACE(dir);
    setRuntime(dir);
    if (dir == runtime_.path()) {
      addKeyRecord("web", keyNamed("ed25519-openssh"),
                   {{"hostname", "web.example"},
                    {"user", "deploy"},
                    {"port", "2200"},
                    {"options", {{{"k", "ServerAliveInterval"}, {"v", "30"}}}}});
    }
    auto agent = startAgent();
    writeTextFile(home_ / "ssh_config", "Include \"" + run_ + "/conf.d/*.conf\"\n");
    ProcessOptions options;
    options.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.path()}};
    ProcessResult r = runProcess({"ssh", "-G", "-F", home_ / "ssh_config", "web"}, options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const std::string line : {"hostname web.example", "user deploy", "port 2200",
                                   "serveraliveinterval 30", "identitiesonly yes"}) {
      EXPECT_NE(r.out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << r.out;
    }
    // ssh -G shows IdentityAgent expanded and IdentityFile still with its
    // "%%" (the client expands it at use; the real login test below uses it).
    std::string filePath = keyFile("web");
    for (std::size_t at = filePath.find('%'); at != std::string::npos;
         at = filePath.find('%', at + 2)) {
      filePath.insert(at, "%");
    }
    EXPECT_NE(r.out.find("\nidentityagent " + socket_ + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nidentityfile " + filePath + "\n"), std::string::npos) << r.out;
  }
}

TEST_F(Agent, ASecondAgentIsRefusedAndAStaleSocketReplaced) {
  writeTextFile(socket_, "stale");
  auto first = startAgent({"--refresh", "0"});
  EXPECT_EQ(readTextFile(output()), statusLines(0));
  EXPECT_EQ(sshAdd({"-l"}).exitCode, 1);  // "The agent has no identities."

  ProcessResult second = dorv({"agent"});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.err, "error: an agent is already listening on " + socket_ + "\n");
  EXPECT_TRUE(first->running());
  EXPECT_EQ(sshAdd({"-l"}).exitCode, 1);
}

TEST_F(Agent, StartUpFailsBeforeListeningWithoutALogin) {
  std::filesystem::remove(configFile());
  ProcessResult r = dorv({"agent"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: not logged in — run `dorv login` first\n");
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

TEST_F(Agent, ReloadsFollowTheVaultAndAFailedReloadKeepsEverything) {
  const std::string webId = addKeyRecord("web", keyNamed("ed25519-openssh"));
  auto agent = startAgent({"--refresh", "1"});
  ASSERT_EQ(served().size(), 1u);

  addKeyRecord("db", keyNamed("ecdsa256-openssh"));
  ASSERT_TRUE(vault_->deleteRecord("alice", webId).ok());
  EXPECT_TRUE(eventually([&] {
    return served() ==
           std::vector<std::string>{publicLine(keyNamed("ecdsa256-openssh")) + " dorv:db"};
  }));
  EXPECT_TRUE(
      eventually([&] { return listDir(run_ + "/keys") == std::vector<std::string>{"db.pub"}; }));
  const std::string hosts = readTextFile(hostsConf());
  EXPECT_EQ(hosts.find("Host web"), std::string::npos);

  vault_->addFault({"GET", "/api/credential/", 0, 500, R"({"error": "down"})"});
  addKeyRecord("mail", keyNamed("rsa-openssh"));
  vault_->clearRequests();
  EXPECT_TRUE(eventually([&] { return requestsTo("/api/credential/").size() >= 2; }));
  EXPECT_EQ(served().size(), 1u);
  EXPECT_EQ(readTextFile(hostsConf()), hosts);
  EXPECT_EQ(listDir(run_ + "/keys"), std::vector<std::string>{"db.pub"});
  vault_->clearFaults();
  EXPECT_TRUE(eventually([&] { return served().size() == 2; }));
}

// A reload opens again only what changed: a record whose ciphertext changes
// under the same ID is served as it now reads, and one that no longer opens
// is not served from what it opened to before.
TEST_F(Agent, ARecordChangedUnderItsIdIsOpenedAgain) {
  nlohmann::json first = {{"hostname", "first.example"},
                          {"privateKey", readTextFile(keyNamed("ed25519-openssh").path)}};
  const std::string id = addRecord("ssh_key", "web", first.dump());
  auto agent = startAgent({"--refresh", "0"});
  ASSERT_EQ(served().size(), 1u);
  ASSERT_NE(readTextFile(hostsConf()).find("HostName first.example\n"), std::string::npos);

  auto replace = [&](devvault::StoredRecord record) {
    ASSERT_TRUE(vault_->deleteRecord("alice", id).ok());
    ASSERT_FALSE(addRawRecord(std::move(record)).empty());
    const std::size_t before = requestsTo("/api/credential/").size();
    agent->signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return requestsTo("/api/credential/").size() > before; }));
    usleep(300000);  // the reload's files, written after its listing
  };
  nlohmann::json second = {{"hostname", "second.example"},
                           {"privateKey", readTextFile(keyNamed("ecdsa256-openssh").path)}};
  replace(sealedRecord("ssh_key", "web", second.dump(), "", id));
  EXPECT_TRUE(eventually([&] {
    return served() ==
           std::vector<std::string>{publicLine(keyNamed("ecdsa256-openssh")) + " dorv:web"};
  }));
  EXPECT_NE(readTextFile(hostsConf()).find("HostName second.example\n"), std::string::npos);

  devvault::StoredRecord broken = sealedRecord("ssh_key", "web", second.dump(), "", id);
  broken.ciphertext[10] = broken.ciphertext[10] == 'A' ? 'B' : 'A';
  replace(broken);
  EXPECT_TRUE(eventually([&] { return served().empty(); }));
}

TEST_F(Agent, HangupReloadsAtOnce) {
  auto agent = startAgent({"--refresh", "0"});
  addKeyRecord("web", keyNamed("ed25519-openssh"));
  usleep(200000);
  EXPECT_TRUE(served().empty());
  agent->signal(SIGHUP);
  EXPECT_TRUE(eventually([&] { return served().size() == 1; }));
  EXPECT_TRUE(agent->running());
}

// A reload knows what it wrote last, but a file removed or cut short since
// is written again.
TEST_F(Agent, FilesChangedBehindTheAgentsBackAreWrittenAgain) {
  addKeyRecord("web", keyNamed("ed25519-openssh"));
  addKeyRecord("db", keyNamed("ecdsa256-openssh"));
  auto agent = startAgent({"--refresh", "0"});
  const std::string webKey = run_ + "/keys/web.pub", dbKey = run_ + "/keys/db.pub";
  const std::string webText = readTextFile(webKey), dbText = readTextFile(dbKey);
  const std::string hostsText = readTextFile(hostsConf());
  ASSERT_FALSE(webText.empty());
  std::remove(webKey.c_str());
  writeTextFile(dbKey, dbText.substr(0, 20));
  writeTextFile(hostsConf(), "");
  agent->signal(SIGHUP);
  EXPECT_TRUE(eventually([&] {
    return readTextFile(webKey) == webText && readTextFile(dbKey) == dbText &&
           readTextFile(hostsConf()) == hostsText;
  }));

  // Settled: a reload that writes nothing, then one that finds nothing it
  // wrote touched. Changes that keep a file's size, and a stray file, are
  // still found and put right.
  for (int settle = 0; settle < 2; ++settle) {
    const std::size_t before = requestsTo("/api/credential/").size();
    agent->signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return requestsTo("/api/credential/").size() > before; }));
    usleep(300000);  // the reload's files, written after its listing
  }
  std::string sameSize = dbText;
  sameSize[sameSize.size() / 2] = sameSize[sameSize.size() / 2] == 'A' ? 'B' : 'A';
  writeTextFile(dbKey, sameSize);
  writeTextFile(run_ + "/keys/stray.pub", webText);
  agent->signal(SIGHUP);
  EXPECT_TRUE(eventually(
      [&] { return readTextFile(dbKey) == dbText && listDir(run_ + "/keys").size() == 2; }));
  EXPECT_EQ(readTextFile(dbKey), dbText);
  EXPECT_EQ(listDir(run_ + "/keys").size(), 2u);
}

TEST_F(Agent, ALockedKeyringKeepsItsKeysAndTheFilesNameNone) {
  addKeyRecord("web", keyNamed("ed25519-openssh"));
  auto agent = startAgent({"--refresh", "0"});
  AgentClient client = *AgentClient::connect(socket_);
  auto request = [&](std::uint8_t number) {
    WireWriter w;
    w.byte(number);
    w.string("pw");
    return static_cast<std::uint8_t>(client.exchange(w.data())->at(0));
  };
  ASSERT_EQ(request(agentmsg::kLock), agentmsg::kSuccess);
  agent->signal(SIGHUP);
  // hosts.conf is written first, the key files it no longer names go after.
  EXPECT_TRUE(eventually([&] {
    return readTextFile(hostsConf()) == "# managed by dorv agent — do not edit\n\n" &&
           listDir(run_ + "/keys").empty();
  }));
  ASSERT_EQ(request(agentmsg::kUnlock), agentmsg::kSuccess);
  EXPECT_EQ(served().size(), 1u);  // the locked key stayed
  agent->signal(SIGHUP);
  EXPECT_TRUE(eventually([&] {
    return listDir(run_ + "/keys").size() == 1 &&
           readTextFile(hostsConf()).find("Host web\n") != std::string::npos;
  }));
}

TEST_F(Agent, ClientsNeverSeeAPartialKeyringOrAMissingFile) {
  addKeyRecord("web", keyNamed("ed25519-openssh"));
  addKeyRecord("db", keyNamed("rsa-openssh"));
  auto agent = startAgent({"--refresh", "0"});
  const std::string hosts = readTextFile(hostsConf());
  const std::string webKey = readTextFile(keyFile("web"));
  std::atomic<bool> done{false};
  std::thread reloads([&] {
    while (!done) {
      agent->signal(SIGHUP);
      usleep(5000);
    }
  });
  AgentClient client = *AgentClient::connect(socket_);
  Result<std::vector<AgentIdentity>> ids = client.identities();
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(ids->size(), 2u);
  int failures = 0, fileFaults = 0;
  for (int i = 0; i < 300; ++i) {
    for (const auto& id : *ids) {
      if (!client.sign(id.publicBlob, "data", 0).ok()) ++failures;
    }
    if (readTextFile(hostsConf()) != hosts || readTextFile(keyFile("web")) != webKey) ++fileFaults;
  }
  done = true;
  reloads.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(fileFaults, 0);
}

TEST_F(Agent, AliasesAreOneHostPatternOrFallBackToTheTitle) {
  const GeneratedKey& key = keyNamed("ed25519-openssh");
  addKeyRecord("Star", key, {{"alias", "*"}});
  addKeyRecord("Escape", keyNamed("ecdsa256-openssh"), {{"alias", "../../x"}});
  addKeyRecord("Two Words", keyNamed("ecdsa384-openssh"), {{"alias", "a b"}});
  addKeyRecord("###", keyNamed("rsa-openssh"));
  addKeyRecord("Fine", keyNamed("ecdsa521-openssh"), {{"alias", " Db_1.eu-2 "}});
  auto agent = startAgent({"--refresh", "0"});
  EXPECT_EQ(readTextFile(output()),
            "  \"Star\": alias \"*\" is not a plain host name; using \"star\"\n"
            "  \"Escape\": alias \"../../x\" is not a plain host name; using \"escape\"\n"
            "  \"Two Words\": alias \"a b\" is not a plain host name; using \"two-words\"\n"
            "  \"###\": no usable alias; its key is served without a host entry\n" +
                statusLines(5));
  EXPECT_EQ(served().size(), 5u);
  EXPECT_EQ(listDir(run_ + "/keys"),
            (std::vector<std::string>{"Db_1.eu-2.pub", "escape.pub", "star.pub", "two-words.pub"}));
  const std::string hosts = readTextFile(hostsConf());
  for (const std::string host : {"star", "escape", "two-words", "Db_1.eu-2"}) {
    EXPECT_NE(hosts.find("Host " + host + "\n"), std::string::npos) << host;
  }
  EXPECT_EQ(hosts.find("Host \n"), std::string::npos);
}

// A key file's own text (here its cipher name) reaches the skipping line only
// escaped: a record cannot paint on the terminal the agent writes to.
TEST_F(Agent, AKeyFilesTextInASkippingReasonIsEscaped) {
  WireWriter publicKey;
  publicKey.string("ssh-ed25519");
  publicKey.string(std::string(32, 'k'));
  nlohmann::json members = {
      {"privateKey",
       openSshContainer("aes\x1b[2J\x07", "bcrypt", publicKey.data(), std::string(16, 'e'))}};
  addRecord("ssh_key", "Evil\x1b]0;t\x07", members.dump());
  auto agent = startAgent({"--refresh", "0"});
  EXPECT_EQ(
      readTextFile(output()),
      "  skipping \"Evil\\x1b]0;t\\a\": unsupported cipher aes\\x1b[2J\\a\n" + statusLines(0));
}

TEST_F(Agent, RecordsThatWouldReachBeyondTheirEntryAreSkipped) {
  const GeneratedKey& key = keyNamed("ed25519-openssh");
  addKeyRecord("nl host", key, {{"hostname", "a\nHost *"}});
  addKeyRecord("tab user", key, {{"user", "a\tb"}});
  addKeyRecord("esc port", key, {{"port", "22\x1b"}});
  addKeyRecord(
      "match", key,
      {{"options", {{{"k", "Compression"}, {"v", "yes"}}, {{"k", "match"}, {"v", "all"}}}}});
  addKeyRecord("include", key, {{"options", {{{"k", "Include=/etc/passwd"}}}}});
  addKeyRecord("host opt", key, {{"options", {{{"k", "HOST"}, {"v", "*"}}}}});
  addKeyRecord("cr option", key, {{"options", {{{"k", "User"}, {"v", "a\rb"}}}}});
  addKeyRecord("ok", key, {{"options", {{{"k", "HostName"}, {"v", "fine.example"}}}}});
  auto agent = startAgent({"--refresh", "0"});
  EXPECT_EQ(readTextFile(output()),
            "  skipping \"nl host\": hostname holds a control character\n"
            "  skipping \"tab user\": user holds a control character\n"
            "  skipping \"esc port\": port holds a control character\n"
            "  skipping \"match\": option 2 uses the keyword match\n"
            "  skipping \"include\": option 1 uses the keyword Include\n"
            "  skipping \"host opt\": option 1 uses the keyword HOST\n"
            "  skipping \"cr option\": option 1 holds a control character\n" +
                statusLines(1));
  EXPECT_EQ(listDir(run_ + "/keys"), std::vector<std::string>{"ok.pub"});
}

// A title the service chose is one escaped comment: `ssh-add -L` on the
// agent's socket shows one line per key, never a key line the title wrote.
TEST_F(Agent, AKeyCommentIsTheTitleEscapedOnOneLine) {
  const std::string injected = publicLine(keyNamed("rsa-openssh")) + " attacker@evil";
  addKeyRecord("Web\n" + injected + "\x1b]0;t\x07", keyNamed("ed25519-openssh"),
               {{"alias", "web"}});
  auto agent = startAgent({"--refresh", "0"});
  EXPECT_EQ(served(), std::vector<std::string>{publicLine(keyNamed("ed25519-openssh")) +
                                               " dorv:Web\\n" + injected + "\\x1b]0;t\\a"});
}

// Every record that would make the OpenSSH client refuse hosts.conf (which
// ~/.ssh/config includes at its top) is skipped with the client's own
// complaint; the rest are served and the file stays one the client accepts.
TEST_F(Agent, RecordsTheClientWouldRefuseAreSkippedAndTheRestServed) {
  const GeneratedKey& key = keyNamed("ed25519-openssh");
  addKeyRecord("quoted", key, {{"options", {{{"k", "\"Match\""}, {"v", "all"}}}}});
  addKeyRecord("half quoted", key, {{"options", {{{"k", "M\"atch\""}, {"v", "exec true"}}}}});
  addKeyRecord("blank host", key, {{"hostname", "a b"}});
  addKeyRecord("word port", key, {{"port", "abc"}});
  addKeyRecord("big port", key, {{"port", "99999"}});
  addKeyRecord("quote user", key, {{"user", "a\"b"}});
  addKeyRecord("unknown", key, {{"options", {{{"k", "Bogus"}, {"v", "x"}}}}});
  addKeyRecord("two values", key, {{"options", {{{"k", "Compression"}, {"v", "yes no"}}}}});
  addKeyRecord("ok", keyNamed("ecdsa256-openssh"), {{"hostname", "fine.example"}});
  auto agent = startAgent({"--refresh", "0"});
  EXPECT_EQ(readTextFile(output()),
            "  skipping \"quoted\": option 1 has a keyword that is not a plain word\n"
            "  skipping \"half quoted\": option 1 has a keyword that is not a plain word\n"
            "  skipping \"blank host\": keyword hostname extra arguments at end of line\n"
            "  skipping \"word port\": Bad port 'abc'.\n"
            "  skipping \"big port\": Bad port '99999'.\n"
            "  skipping \"quote user\": invalid quotes\n"
            "  skipping \"unknown\": Bad configuration option: bogus\n"
            "  skipping \"two values\": keyword compression extra arguments at end of line\n" +
                statusLines(1));
  EXPECT_EQ(listDir(run_ + "/keys"), std::vector<std::string>{"ok.pub"});
  ProcessResult g = runWithAgent(socket_, {"ssh", "-G", "-F", hostsConf(), "ok"});
  EXPECT_EQ(g.exitCode, 0) << g.err;
  EXPECT_NE(g.out.find("hostname fine.example\n"), std::string::npos);
}

// Reloads that find nothing changed give what the last one gave, its words
// included; a change anywhere still counts: the keyring emptied by a client,
// a record replayed under another title.
TEST_F(Agent, ASettledAgentSaysTheSameAndFollowsEveryChange) {
  addKeyRecord("word port", keyNamed("ed25519-openssh"), {{"port", "abc"}});
  const nlohmann::json okPayload = {
      {"hostname", "fine.example"},
      {"privateKey", readTextFile(keyNamed("ecdsa256-openssh").path)}};
  devvault::StoredRecord ok = sealedRecord("ssh_key", "ok", okPayload.dump(), "", "");
  const std::string okId = addRawRecord(ok);
  ASSERT_FALSE(okId.empty());
  auto agent = startAgent({"--refresh", "0"});
  const std::string refused = "  skipping \"word port\": Bad port 'abc'.\n";
  const auto timesSaid = [&] {
    const std::string text = readTextFile(output());
    std::size_t n = 0;
    for (auto at = text.find(refused); at != std::string::npos; at = text.find(refused, at + 1))
      ++n;
    return n;
  };
  auto reload = [&] {
    const std::size_t before = requestsTo("/api/credential/").size();
    const std::size_t said = timesSaid();
    agent->signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return requestsTo("/api/credential/").size() > before; }));
    // A reload's notes are printed once it has ended, after its files.
    ASSERT_TRUE(eventually([&] { return timesSaid() > said; }));
  };
  const std::string okLine = publicLine(keyNamed("ecdsa256-openssh"));
  for (int i = 0; i < 3; ++i) reload();
  EXPECT_EQ(readTextFile(output()), refused + statusLines(1) + refused + refused + refused);
  EXPECT_EQ(served(), std::vector<std::string>{okLine + " dorv:ok"});

  ASSERT_EQ(sshAdd({"-D"}).exitCode, 0);
  ASSERT_TRUE(served().empty());
  reload();
  EXPECT_TRUE(
      eventually([&] { return served() == std::vector<std::string>{okLine + " dorv:ok"}; }));

  reload();
  ok.id = okId;
  ok.title = "ok renamed";
  ASSERT_TRUE(vault_->deleteRecord("alice", okId).ok());
  ASSERT_FALSE(addRawRecord(ok).empty());
  reload();
  EXPECT_TRUE(eventually(
      [&] { return served() == std::vector<std::string>{okLine + " dorv:ok renamed"}; }));
  EXPECT_EQ(listDir(run_ + "/keys"), std::vector<std::string>{"ok-renamed.pub"});
}

// The client checks each new hosts.conf text once: reloads that find the
// same records start no process, whether the client accepted every block or
// refused one. A client that refuses even an empty file blames no record.
TEST_F(Agent, AnUnchangedHostsFileIsNotCheckedAgain) {
  const std::string runs = home_ / "ssh-runs";
  const std::string wrapper = home_ / "bin/ssh";
  writeTextFile(wrapper, "#!/bin/sh\necho run >> '" + runs + "'\nexec /usr/bin/ssh \"$@\"\n");
  chmod(wrapper.c_str(), 0755);
  env_["PATH"] = home_ / "bin:/usr/bin:/bin";
  addKeyRecord("bad", keyNamed("ed25519-openssh"), {{"port", "abc"}});
  addKeyRecord("ok", keyNamed("ecdsa256-openssh"));
  auto agent = startAgent({"--refresh", "0"});
  const std::string skipping = "  skipping \"bad\": Bad port 'abc'.\n";
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  ASSERT_EQ(count(readTextFile(output()), skipping), 1u);
  const std::size_t checks = count(readTextFile(runs), "run");
  EXPECT_GE(checks, 1u);
  for (std::size_t reload = 2; reload <= 3; ++reload) {
    agent->signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return count(readTextFile(output()), skipping) == reload; }));
  }
  EXPECT_EQ(count(readTextFile(runs), "run"), checks);
  EXPECT_EQ(served().size(), 1u);

  writeTextFile(wrapper, "#!/bin/sh\necho 'cannot run here' >&2\nexit 255\n");
  addKeyRecord("new", keyNamed("ecdsa384-openssh"));
  agent->signal(SIGHUP);
  EXPECT_TRUE(eventually([&] { return served().size() == 3; }));
  const std::string hosts = readTextFile(hostsConf());
  EXPECT_NE(hosts.find("Host bad\n"), std::string::npos);
  EXPECT_NE(hosts.find("Host new\n"), std::string::npos);
}

// The service lists one genuine record under thousands of titles: the key is
// served once, and the records past the bound are left out and counted.
TEST_F(Agent, ReplayedRecordsAreServedOnceAndBounded) {
  const nlohmann::json payload = {{"privateKey", readTextFile(keyNamed("ed25519-openssh").path)}};
  devvault::StoredRecord genuine = sealedRecord("ssh_key", "copy 0", payload.dump());
  const std::size_t copies = kMaxAgentRecords + 50;
  for (std::size_t i = 0; i < copies; ++i) {
    genuine.title = "copy " + std::to_string(i);
    ASSERT_FALSE(addRawRecord(genuine).empty());
  }
  // Thousands of records take a while under the sanitizers: waited for longer.
  auto agent = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{DORV_BINARY, "agent", "--refresh", "0"}, env_, output());
  ASSERT_TRUE(eventually(
      [&] { return readTextFile(output()).find("press Ctrl-C to stop\n") != std::string::npos; },
      120));
  EXPECT_EQ(readTextFile(output()), "  50 SSH key record(s) left out: the agent serves at most " +
                                        std::to_string(kMaxAgentRecords) + "\n" +
                                        statusLines(static_cast<int>(kMaxAgentRecords)));
  EXPECT_EQ(served(),
            std::vector<std::string>{publicLine(keyNamed("ed25519-openssh")) + " dorv:copy 0"});
  EXPECT_EQ(listDir(run_ + "/keys").size(), kMaxAgentRecords);
}

// A write that fails (here past a file size limit, as on a full tmpfs) keeps
// the previous hosts.conf and says so on the reload's status line.
TEST_F(Agent, AFailedWriteKeepsThePreviousFiles) {
  addKeyRecord("web", keyNamed("ed25519-openssh"));
  std::vector<std::string> argv = {"prlimit", "--fsize=2048", DORV_BINARY,
                                   "agent",   "--refresh",    "0"};
  auto agent = std::make_unique<BackgroundProcess>(argv, env_, output());
  ASSERT_TRUE(
      eventually([&] { return readTextFile(output()).find("press Ctrl-C") != std::string::npos; }));
  const std::string before = readTextFile(hostsConf());
  for (int i = 0; i < 20; ++i) {
    addKeyRecord("more " + std::to_string(i), keyNamed("ecdsa256-openssh"));
  }
  agent->signal(SIGHUP);
  EXPECT_TRUE(eventually([&] {
    return readTextFile(output()).find("  could not write the agent's files (") !=
           std::string::npos;
  }));
  EXPECT_NE(readTextFile(output()).find("); the previous ones stay\n"), std::string::npos);
  EXPECT_EQ(readTextFile(hostsConf()), before);
  EXPECT_TRUE(std::filesystem::exists(keyFile("web")));
  EXPECT_TRUE(agent->running());
}

// A directory the reload cannot make is the reason it gives for not writing
// its files, and the keys are served all the same.
TEST_F(Agent, ADirectoryThatCannotBeMadeIsTheReasonGiven) {
  addKeyRecord("web", keyNamed("ed25519-openssh"));
  std::filesystem::create_directories(run_);
  writeTextFile(run_ + "/keys", "not a directory\n");
  auto agent = startAgent();
  EXPECT_EQ(readTextFile(output()), "  could not write the agent's files (mkdir " + run_ +
                                        "/keys: not a directory); the previous ones stay\n" +
                                        statusLines(1));
  EXPECT_EQ(served(),
            std::vector<std::string>{publicLine(keyNamed("ed25519-openssh")) + " dorv:web"});
  EXPECT_FALSE(std::filesystem::exists(hostsConf()));
  EXPECT_TRUE(agent->running());
}

// Under runtime directories whose paths need quoting, `dorv setup`'s Include
// line and the agent's hosts.conf are read back by the client exactly.
TEST_F(Agent, PathsNeedingQuotesAreReadBackByTheClient) {
  addKeyRecord("web", keyNamed("ed25519-openssh"), {{"hostname", "web.example"}});
  for (const std::string name : {"a b", "100%", "q\"uote", "it's", "back\\slash"}) {
    SCOPED_TRACE(name);
    const std::string dir = runtime_ / name;
    std::filesystem::create_directories(dir);
    setRuntime(dir);
    std::filesystem::remove(home_ / ".ssh/config");
    ProcessResult setup = dorv({"setup"});
    ASSERT_EQ(setup.exitCode, 0) << setup.err;
    auto agent = startAgent({"--refresh", "0"});
    ASSERT_TRUE(agent->running()) << readTextFile(output());
    ProcessResult g = runWithAgent(socket_, {"ssh", "-G", "-F", home_ / ".ssh/config", "web"});
    ASSERT_EQ(g.exitCode, 0) << g.err;
    std::string file = keyFile("web"), doubled;
    for (char c : file) doubled += c == '%' ? std::string("%%") : std::string(1, c);
    EXPECT_NE(g.out.find("hostname web.example\n"), std::string::npos) << g.out;
    EXPECT_NE(g.out.find("identityagent " + socket_ + "\n"), std::string::npos) << g.out;
    EXPECT_NE(g.out.find("identityfile " + doubled + "\n"), std::string::npos) << g.out;
    // A second setup recognises its own line.
    ProcessResult again = dorv({"setup"});
    EXPECT_NE(again.out.find("already contains the Include line"), std::string::npos);
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0);
  }
}

// SIGHUP during a slow first reload is one reload request after it; SIGUSR1
// and the other terminating signals take the clean-up path.
TEST_F(Agent, EarlyHangupReloadsAndOtherSignalsCleanUp) {
  addKeyRecord("web", keyNamed("ed25519-openssh"));
  // The first reload's listing is empty and slow; the SIGHUP arrives while the
  // vault holds it back.
  vault_->addFault({"GET", "/api/credential/", 0, 200, R"({"items": [], "meta": {"lastPage": 1}})",
                    false, 3000});
  std::vector<std::string> argv = {DORV_BINARY, "agent", "--refresh", "0"};
  auto agent = std::make_unique<BackgroundProcess>(argv, env_, output());
  ASSERT_TRUE(eventually([&] { return vault_->arrivals("/api/credential/") == 1; }));
  agent->signal(SIGHUP);
  EXPECT_EQ(readTextFile(output()), "");  // the first reload has not ended
  vault_->clearFaults();
  ASSERT_TRUE(eventually(
      [&] { return readTextFile(output()).find("press Ctrl-C to stop\n") != std::string::npos; }));
  EXPECT_EQ(readTextFile(output()), statusLines(0));
  // The reload asked for during the first one follows it and finds the key.
  EXPECT_TRUE(eventually([&] { return served().size() == 1; }));
  EXPECT_TRUE(agent->running());
  for (int sig : {SIGUSR1, SIGUSR2, SIGALRM}) {
    SCOPED_TRACE(sig);
    if (!agent) agent = startAgent({"--refresh", "0"});
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket_); }));
    agent->signal(sig);
    EXPECT_EQ(agent->wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(socket_));
    EXPECT_FALSE(std::filesystem::exists(run_));
    agent.reset();
  }
}

// At exit the agent removes what it wrote and the directories left empty;
// another program's files beside them stay.
TEST_F(Agent, StoppingKeepsFilesItDidNotWrite) {
  addKeyRecord("web", keyNamed("ed25519-openssh"));
  writeTextFile(run_ + "/notes.txt", "mine");
  writeTextFile(run_ + "/conf.d/other.conf", "Host other\n");
  auto agent = startAgent({"--refresh", "0"});
  EXPECT_TRUE(std::filesystem::exists(keyFile("web")));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0);
  EXPECT_EQ(readTextFile(run_ + "/notes.txt"), "mine");
  EXPECT_EQ(readTextFile(run_ + "/conf.d/other.conf"), "Host other\n");
  EXPECT_FALSE(std::filesystem::exists(hostsConf()));
  EXPECT_FALSE(std::filesystem::exists(run_ + "/keys"));
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

TEST_F(Agent, PeersOfAnotherUserAreDropped) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  addKeyRecord("web", keyNamed("ed25519-openssh"));
  auto agent = startAgent({"--refresh", "0"});
  // Open the way to the socket, so that only the agent's own check stands.
  chmod(runtime_.path().c_str(), 0755);
  chmod(socket_.c_str(), 0666);
  ProcessOptions options;
  options.env = {{"PATH", "/usr/bin:/bin"}, {"SSH_AUTH_SOCK", socket_}};
  ProcessResult stranger = runProcess(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "ssh-add", "-l"}, options);
  EXPECT_NE(stranger.exitCode, 0);
  EXPECT_EQ(stranger.out.find("ED25519"), std::string::npos);
  EXPECT_EQ(sshAdd({"-l"}).exitCode, 0);
}

TEST_F(Agent, TheProcessCannotBeReadFromOutside) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to start the agent as another user";
  // The agent runs as an unprivileged user; a dumpable process's /proc files
  // would belong to that user, a non-dumpable one's belong to root.
  TempDir base;
  chmod(base.path().c_str(), 0755);
  const std::string home = base / "home";
  writeTextFile(home + "/.config/dorv/config.json", readTextFile(configFile()));
  std::filesystem::create_directories(base / "run");
  ASSERT_EQ(runProcess({"chown", "-R", "65534:65534", home, base / "run"},
                       ProcessOptions{{{"PATH", "/usr/bin:/bin"}}, "", true, ""})
                .exitCode,
            0);
  auto env = env_;
  env["HOME"] = home;
  env["XDG_RUNTIME_DIR"] = base / "run";
  BackgroundProcess agent({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           DORV_BINARY, "agent", "--refresh", "0"},
                          env, home_ / "agent.out");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(base / "run/dorv-agent.sock"); }));
  struct stat st {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(agent.pid()) + "/environ").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(Agent, SshAddManagesTheKeyring) {
  addKeyRecord("web", keyNamed("ed25519-openssh"));
  auto agent = startAgent({"--refresh", "0"});
  const GeneratedKey& extra = keyNamed("ecdsa256-openssh");
  EXPECT_EQ(sshAdd({"-t", "1", extra.path}).exitCode, 0);
  EXPECT_EQ(served().size(), 2u);
  EXPECT_TRUE(eventually([&] { return served().size() == 1; }, 5));
  EXPECT_EQ(sshAdd({"-d", keyNamed("ed25519-openssh").path + ".pub"}).exitCode, 0);
  EXPECT_TRUE(served().empty());
  agent->signal(SIGHUP);
  EXPECT_TRUE(eventually([&] { return served().size() == 1; }));
  EXPECT_EQ(sshAdd({"-D"}).exitCode, 0);
  EXPECT_TRUE(served().empty());
}

// A real login through the host entries alone: no SSH_AUTH_SOCK, just the
// Include line, IdentityAgent and IdentityFile, under a path with a blank and "%".
TEST_F(Agent, SshLogsInThroughTheHostEntries) {
  setRuntime(runtime_ / "run dir %h");
  std::vector<GeneratedKey> keys = {keyNamed("ed25519-openssh"), keyNamed("rsa-openssh"),
                                    keyNamed("ecdsa256-openssh")};
  std::string authorized;
  for (const auto& k : keys) authorized += publicLine(k) + "\n";
  SshdServer sshd(authorized);
  ASSERT_TRUE(sshd.ready());
  for (const auto& k : keys) {
    addKeyRecord("box " + k.name, k,
                 {{"hostname", "127.0.0.1"},
                  {"port", std::to_string(sshd.port())},
                  {"user", SshdServer::userName()},
                  {"options", nlohmann::json::parse(SshdServer::clientOptionsJson())}});
  }
  auto agent = startAgent({"--refresh", "0"});
  writeTextFile(home_ / "ssh_config", "Include \"" + run_ + "/conf.d/*.conf\"\n");
  ProcessOptions options;
  options.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.path()}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.name);
    ProcessResult r =
        runProcess({"ssh", "-F", home_ / "ssh_config", "box-" + k.name, "echo", "ok"}, options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
  }
}

// Git signs commits through the agent with the key the public key file names,
// and verifies them against an allowed-signers file: the recipe the manual gives.
TEST_F(Agent, GitSignsCommitsWithAVaultKey) {
  addKeyRecord("GitHub", keyNamed("ed25519-openssh"), {{"alias", "github"}});
  auto agent = startAgent({"--refresh", "0"});
  ASSERT_TRUE(agent->running()) << readTextFile(output());
  TempDir repo;
  writeTextFile(home_ / "allowed_signers", "alice@example.com " + readTextFile(keyFile("github")));
  const std::map<std::string, std::string> gitEnv = {
      {"HOME", home_.path()},          {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_AUTHOR_NAME", "Alice"},    {"GIT_AUTHOR_EMAIL", "alice@example.com"},
      {"GIT_COMMITTER_NAME", "Alice"}, {"GIT_COMMITTER_EMAIL", "alice@example.com"}};
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", repo.path()});
    return runWithAgent(socket_, args, gitEnv);
  };
  for (const std::vector<std::string>& setting :
       {std::vector<std::string>{"init", "-q"},
        {"config", "gpg.format", "ssh"},
        {"config", "user.signingKey", keyFile("github")},
        {"config", "gpg.ssh.allowedSignersFile", home_ / "allowed_signers"}}) {
    ProcessResult r = git(setting);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  ProcessResult commit = git({"commit", "-q", "-S", "--allow-empty", "-m", "signed"});
  ASSERT_EQ(commit.exitCode, 0) << commit.err;
  ProcessResult verify = git({"verify-commit", "HEAD"});
  EXPECT_EQ(verify.exitCode, 0) << verify.err;
  EXPECT_NE(verify.err.find("Good \"git\" signature for alice@example.com with ED25519 key"),
            std::string::npos)
      << verify.err;

  // Without the agent the same key cannot sign: it lives nowhere else.
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0);
  writeTextFile(home_ / "github.pub", publicLine(keyNamed("ed25519-openssh")) + "\n");
  ProcessResult config = git({"config", "user.signingKey", home_ / "github.pub"});
  ASSERT_EQ(config.exitCode, 0) << config.err;
  ProcessResult unsigned_ = git({"commit", "-q", "-S", "--allow-empty", "-m", "no agent"});
  EXPECT_NE(unsigned_.exitCode, 0);
}

}  // namespace
}  // namespace dorv::testing
