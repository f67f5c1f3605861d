// dorv ssh end to end: a real ssh-agent, a fake ssh that records what it was
// given and what the agent held while it ran, and a real sshd.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_client.h"
#include "e2e/e2e_fixture.h"
#include "ssh_wire.h"
#include "support/agent_fixture.h"
#include "support/silent_agent.h"
#include "support/ssh_keys.h"
#include "support/sshd.h"

namespace dorv::testing {
namespace {

// Records its arguments (one per line) and `ssh-add -L` at the time of the
// call, then sleeps (FAKE_SSH_SLEEP) or exits (FAKE_SSH_EXIT).
constexpr const char* kFakeSsh = R"(#!/bin/sh
for a in "$@"; do printf '%s\n' "$a"; done > "$FAKE_SSH_DIR/argv"
/usr/bin/ssh-add -L > "$FAKE_SSH_DIR/keys" 2>&1
: > "$FAKE_SSH_DIR/started"
if [ -n "$FAKE_SSH_SLEEP" ]; then exec /bin/sleep "$FAKE_SSH_SLEEP"; fi
exit "${FAKE_SSH_EXIT:-0}"
)";

// Every progress message ends with an ellipsis and a newline; expected stderr strings append this
// tail.
const std::string kProgressTail = "…\n";

// Each test gets a real ssh-agent on a socket inside home and the recording fake ssh first on
// PATH, so dorv's ssh leaves its argv, keys and started files in home.
class SSHCommand : public DorvE2E {
 protected:
  void SetUp() override {
    DorvE2E::SetUp();
    registerUser("alice");
    socket_ = home_ / "agent.sock";
    // -D keeps ssh-agent in the foreground so the BackgroundProcess owns its lifetime; -a places
    // its socket at socket_.
    agent_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"ssh-agent", "-D", "-a", socket_},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
    // Nothing may talk to the agent before its socket exists; the ASSERT stops the test if it
    // never appears.
    ASSERT_TRUE(waitForPath(socket_));
    writeTextFile(home_ / "bin/ssh", kFakeSsh);
    chmod((home_ / "bin/ssh").c_str(), 0755);
    // home/bin comes first so "ssh" resolves to the fake; the fake itself calls ssh-add and sleep
    // by absolute path.
    env_["PATH"] = home_ / "bin:/usr/bin:/bin";
    env_["SSH_AUTH_SOCK"] = socket_;
    env_["FAKE_SSH_DIR"] = home_.path();
  }

  // Copies the private key file's text into members as privateKey and stores an ssh_key record;
  // the caller supplies hostname, user, port or options.
  std::string addKeyRecord(const std::string& title, const std::string& keyPath,
                           nlohmann::json members = nlohmann::json::object()) {
    members["privateKey"] = readTextFile(keyPath);
    return addRecord("ssh_key", title, members.dump());
  }

  // ssh-add -L exits nonzero when the agent holds no identities, which is mapped to an empty list
  // so tests can assert emptiness directly.
  std::vector<std::string> agentKeys() {
    ProcessResult r = runWithAgent(socket_, {"ssh-add", "-L"});
    return r.exitCode == 0 ? lines(r.out) : std::vector<std::string>{};
  }
  std::vector<std::string> sshArgv() { return lines(readTextFile(home_ / "argv")); }
  std::vector<std::string> keysDuringSsh() { return lines(readTextFile(home_ / "keys")); }
  // Tests unlink the "started" marker before each run so one left by an earlier case is not
  // counted; the argv and keys files are overwritten by every run of the fake.
  bool sshRan() { return access((home_ / "started").c_str(), F_OK) == 0; }

  std::string socket_;
  std::unique_ptr<BackgroundProcess> agent_;
};

// For every generated key, protected ones getting their passphrase on stdin, the key must sit in
// the agent with comment "dorv:" plus the title exactly while ssh runs, and be gone when dorv
// returns; without --ttl the expiry is 300s.
TEST_F(SSHCommand, EveryKeyIsInTheAgentWhileSshRunsAndGoneAfter) {
  for (const auto& key : generatedKeys()) {
    addKeyRecord("box " + key.name, key.path, {{"hostname", "h.example"}});
  }
  for (const auto& key : generatedKeys()) {
    SCOPED_TRACE(key.name);
    unlink((home_ / "started").c_str());
    const std::string input = key.passphrase.empty() ? "" : key.passphrase + "\n";
    ProcessResult r = dorv({"ssh", "box " + key.name}, input);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, std::string(key.passphrase.empty() ? "" : "Key passphrase: \n") +
                         "dorv: key added to agent (expires in 300s); connecting to h.example" +
                         kProgressTail);
    ASSERT_TRUE(sshRan());
    EXPECT_EQ(sshArgv(), std::vector<std::string>{"h.example"});
    EXPECT_EQ(keysDuringSsh(), std::vector<std::string>{publicLine(key) + " dorv:box " + key.name});
    EXPECT_TRUE(agentKeys().empty());
  }
}

// Cases show the mapping: the hostname is trimmed, port 2222 becomes -p 2222, options become -o "k
// v" or -o k when v is absent, then user@host, then extra args. A record without hostname uses its
// title as host, port 22 and an empty user are dropped, "numeric" matches "numeric port", and a
// numeric JSON port is accepted.
TEST_F(SSHCommand, BuildsSshArgumentsFromTheRecord) {
  const std::string key = plainKeysOfEachType().front().path;
  addKeyRecord(
      "full", key,
      {{"hostname", " db.example "},
       {"user", "deploy"},
       {"port", "2222"},
       {"options", {{{"k", "ServerAliveInterval"}, {"v", "30"}}, {{"k", "Compression"}}}}});
  addKeyRecord("bare", key, {{"port", "22"}, {"user", ""}});
  addKeyRecord("numeric port", key, {{"hostname", "n.example"}, {"port", 2222}});
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> argv;
    std::string target, ttl;
  } cases[] = {
      {{"ssh", "full", "--ttl", "60", "--", "-v", "uptime"},
       {"-p", "2222", "-o", "ServerAliveInterval 30", "-o", "Compression", "deploy@db.example",
        "-v", "uptime"},
       "deploy@db.example",
       "60"},
      {{"ssh", "bare", "-v"}, {"bare", "-v"}, "bare", "300"},
      {{"ssh", "numeric", "--", "--ttl", "0", "--", "x"},
       {"n.example", "--", "x"},
       "n.example",
       "0"},
  };
  for (const auto& c : cases) {
    ProcessResult r = dorv(c.args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "dorv: key added to agent (expires in " + c.ttl + "s); connecting to " +
                         c.target + kProgressTail);
    EXPECT_EQ(sshArgv(), c.argv);
    EXPECT_TRUE(agentKeys().empty()) << "removed after ssh, TTL " << c.ttl;
  }
}

// dorv's exit status is ssh's: its own, 128 + the signal that ended it, or a
// shell's 127 and 126 when it cannot be run. The key leaves the agent each time.
TEST_F(SSHCommand, ExitsWithSshsStatusAndTheKeyStillGoes) {
  addKeyRecord("web", plainKeysOfEachType().front().path);
  // noexec/ssh is not executable (0644), so running it fails with permission denied and status
  // 126; killed/ssh marks "started" and then sends itself SIGUSR1, so dorv must report 128 +
  // SIGUSR1.
  writeTextFile(home_ / "noexec/ssh", "#!/bin/sh\nexit 0\n");
  chmod((home_ / "noexec/ssh").c_str(), 0644);
  writeTextFile(home_ / "killed/ssh", "#!/bin/sh\n: > \"$FAKE_SSH_DIR/started\"\nkill -USR1 $$\n");
  chmod((home_ / "killed/ssh").c_str(), 0755);
  const std::string progress = "dorv: key added to agent (expires in 300s); connecting to web…\n";
  const struct {
    std::string fakeExit, path;
    int status;
    bool runs;
    std::string err;
  } cases[] = {
      {"0", "", 0, true, progress},
      {"3", "", 3, true, progress},
      {"255", "", 255, true, progress},
      {"", home_ / "killed", 128 + SIGUSR1, true, progress},
      {"", home_ / "nothing-here", 127, false,
       progress + "error: could not run ssh: no such file or directory\n"},
      {"", home_ / "noexec", 126, false,
       progress + "error: could not run ssh: permission denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    unlink((home_ / "started").c_str());
    // env_ is restored after each run so one case's FAKE_SSH_EXIT or PATH cannot reach the next.
    auto saved = env_;
    if (!c.fakeExit.empty()) env_["FAKE_SSH_EXIT"] = c.fakeExit;
    if (!c.path.empty()) env_["PATH"] = c.path;  // without /usr/bin and its real ssh
    ProcessResult r = dorv({"ssh", "web"});
    env_ = saved;
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(sshRan(), c.runs);
    EXPECT_TRUE(agentKeys().empty());
  }
}

// A key added by hand before dorv runs is found in the agent: dorv says so, neither adds a second
// copy with its own comment nor removes it afterwards, and --ttl 5 has no effect on it.
TEST_F(SSHCommand, AKeyTheAgentAlreadyHoldsIsLeftAlone) {
  const GeneratedKey key = plainKeysOfEachType().front();
  addKeyRecord("web", key.path, {{"hostname", "w.example"}});
  ASSERT_EQ(runWithAgent(socket_, {"ssh-add", key.path}).exitCode, 0);
  const std::vector<std::string> before = agentKeys();
  ASSERT_EQ(before.size(), 1u);

  ProcessResult r = dorv({"ssh", "web", "--ttl", "5"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "dorv: key already in agent; connecting to w.example…\n");
  EXPECT_EQ(keysDuringSsh(), before);  // the hand-added comment: never re-added
  EXPECT_EQ(agentKeys(), before);      // and never removed
}

// Every case must fail with exit 1 before ssh runs: usage, a TTL one past 4294967295, a record
// that is not an SSH key, a name matching several titles regardless of case ("TWIN" lists Twin,
// twin and twin-old), no key, an unparsable key, a wrong passphrase, an unset agent and a missing
// socket. The passphrase is asked before the agent is looked for.
TEST_F(SSHCommand, FailuresBeforeTheAgentLeaveItUntouched) {
  const GeneratedKey plain = plainKeysOfEachType().front();
  const GeneratedKey protectedKey = [] {
    for (const auto& k : generatedKeys()) {
      if (k.name == "ed25519-openssh-pass") return k;
    }
    return GeneratedKey{};
  }();
  addKeyRecord("web", plain.path);
  addKeyRecord("locked", protectedKey.path);
  addRecord("ssh_key", "empty", R"({"hostname": "e.example"})");
  addRecord("ssh_key", "junk", R"({"privateKey": "not a key"})");
  addRecord("login", "site", R"({"password": "x"})");
  addRecord("ssh_key", "Twin", "{}");
  addRecord("ssh_key", "twin", "{}");
  addRecord("ssh_key", "twin-old", "{}");
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string input, err;
  } cases[] = {
      {{"ssh"}, {}, "", "error: usage: dorv ssh <name> [--ttl secs] [-- extra ssh args]\n"},
      {{"ssh", "web", "--ttl", "4294967296"},
       {},
       "",
       "error: --ttl must be between 0 and 4294967295 seconds\n"},
      {{"ssh", "site"}, {}, "", "error: no SSH record matching \"site\"\n"},
      {{"ssh", "TWIN"},
       {},
       "",
       "Multiple SSH records match — be more specific:\n  Twin\n  twin\n  twin-old\n"
       "error: ambiguous name \"TWIN\"\n"},
      {{"ssh", "empty"}, {}, "", "error: record \"empty\" has no private key\n"},
      {{"ssh", "junk"}, {}, "", "error: could not parse private key: no private key found\n"},
      {{"ssh", "locked"},
       {},
       "wrong\n",
       "Key passphrase: \nerror: could not parse private key: could not decrypt the private key "
       "(wrong passphrase?)\n"},
      {{"ssh", "locked"},
       {{"SSH_AUTH_SOCK", ""}},
       protectedKey.passphrase + "\n",
       "Key passphrase: \nerror: no ssh-agent found (SSH_AUTH_SOCK is not set).\n"
       "Start one with:  eval \"$(ssh-agent -s)\"\n"},
      {{"ssh", "web"},
       {{"SSH_AUTH_SOCK", home_ / "none.sock"}},
       "",
       "error: could not connect to ssh-agent: dial unix " + (home_ / "none.sock") +
           ": no such file or directory\n"},
  };
  for (const auto& c : cases) {
    auto saved = env_;
    for (const auto& [k, v] : c.env) env_[k] = v;
    ProcessResult r = dorv(c.args, c.input);
    env_ = saved;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(sshRan());
  }
  EXPECT_TRUE(agentKeys().empty());
}

TEST_F(SSHCommand, ALockedAgentRefusesTheKey) {
  addKeyRecord("web", plainKeysOfEachType().front().path);
  // Locks the agent with password "pw" through the raw protocol; the reply's first byte must be
  // the success message before dorv runs.
  AgentClient client = *AgentClient::connect(socket_);
  WireWriter lock;
  lock.byte(agentmsg::kLock);
  lock.string("pw");
  ASSERT_EQ(static_cast<std::uint8_t>(client.exchange(lock.data())->at(0)), agentmsg::kSuccess);
  ProcessResult r = dorv({"ssh", "web"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: could not add key to agent: agent refused the request\n");
  EXPECT_FALSE(sshRan());
}

// A user or host beginning with "-", or a control character (newline in an option value, tab in
// the host, DEL in the port), makes dorv refuse the record, naming its title and the field;
// options are counted from 1. "-title opt" has no hostname, so its title is the host.
TEST_F(SSHCommand, RecordsThatWouldInjectIntoSshAreRefused) {
  const std::string key = plainKeysOfEachType().front().path;
  addKeyRecord("user opt", key, {{"user", "-oProxyCommand=touch /tmp/x"}, {"hostname", "h"}});
  addKeyRecord("host opt", key, {{"hostname", "-oProxyCommand=touch /tmp/x"}});
  addKeyRecord("-title opt", key);
  addKeyRecord("host opt ok with user", key, {{"hostname", "-h"}, {"user", "u"}});
  addKeyRecord("newline option", key, {{"options", {{{"k", "User"}, {"v", "a\nProxyCommand x"}}}}});
  addKeyRecord("tab host", key, {{"hostname", "a\tb"}});
  addKeyRecord("del port", key, {{"port", "22\x7f"}});
  const struct {
    std::string name, err;
  } cases[] = {
      {"user opt", "refusing record \"user opt\": the user begins with \"-\""},
      {"host opt", "refusing record \"host opt\": the host begins with \"-\""},
      {"-title", "refusing record \"-title opt\": the host begins with \"-\""},
      {"newline", "refusing record \"newline option\": option 1 holds a control character"},
      {"tab host", "refusing record \"tab host\": the host holds a control character"},
      {"del port", "refusing record \"del port\": the port holds a control character"},
  };
  for (const auto& c : cases) {
    ProcessResult r = dorv({"ssh", c.name});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
    EXPECT_FALSE(sshRan());
  }
  // A host beginning with "-" is accepted when a user is set, because the target "u@-h" does not
  // begin with "-".
  ProcessResult allowed = dorv({"ssh", "host opt ok"});
  EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
  EXPECT_EQ(sshArgv(), std::vector<std::string>{"u@-h"});
  EXPECT_TRUE(agentKeys().empty());
}

// Checks condition every 20ms, at most 250 times (about five seconds), then once more so a
// condition that turns true at the very end still counts.
bool eventuallyTrue(const std::function<bool()>& condition) {
  for (int i = 0; i < 250; ++i) {
    if (condition()) return true;
    usleep(20000);
  }
  return condition();
}

// A title the service chose reaches the agent as one escaped comment: the
// user's `ssh-add -L` shows one line per key, never one the title wrote.
TEST_F(SSHCommand, TheKeyCommentIsTheTitleEscapedOnOneLine) {
  // The title holds a newline followed by a second key's public line, plus escape and control
  // bytes; the agent must hold one key whose comment shows them escaped, so ssh-add -L prints one
  // line only.
  const std::vector<GeneratedKey> keys = plainKeysOfEachType();
  const std::string injected = publicLine(keys.at(1)) + " attacker@evil";
  addKeyRecord("web\n" + injected + "\x1b[2J\xc2\x9b", keys.front().path,
               {{"hostname", "h.example"}});
  ProcessResult r = dorv({"ssh", "web"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(keysDuringSsh(), std::vector<std::string>{publicLine(keys.front()) + " dorv:web\\n" +
                                                      injected + "\\x1b[2J\\u009b"});
}

// An agent that accepts and never answers, or answers half a message, is
// given up on within the time limit; nothing is left to hang.
TEST_F(SSHCommand, ASilentAgentIsGivenUpOn) {
  // The error names the step that stalled and the socket: a mute agent or one answering half a
  // message fails while adding, one that never accepts fails while connecting; ssh never runs.
  addKeyRecord("web", plainKeysOfEachType().front().path);
  const struct {
    SilentAgent::Mode mode;
    std::string step;
  } cases[] = {
      {SilentAgent::kMute, "could not add key to agent"},
      {SilentAgent::kHalf, "could not add key to agent"},
      {SilentAgent::kNeverAccepts, "could not connect to ssh-agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string path = home_ / "silent.sock";
    SilentAgent silent(path, c.mode);
    env_["SSH_AUTH_SOCK"] = path;
    ProcessResult r = dorv({"ssh", "web"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "error: " + c.step + ": the agent at " + path + " does not answer\n");
    EXPECT_FALSE(sshRan());
  }
}

// Adds a "web" record; startSleepingSsh runs dorv in the background with --ttl 0 and the fake ssh
// asleep, then waits for the "started" marker and checks the agent held exactly one key.
class SSHCommandSignals : public SSHCommand {
 protected:
  // Starts `dorv ssh web` with the fake ssh asleep; waits until ssh runs.
  void SetUp() override {
    SSHCommand::SetUp();
    addKeyRecord("web", plainKeysOfEachType().front().path);
  }
  std::unique_ptr<BackgroundProcess> startSleepingSsh(const std::string& seconds) {
    env_["FAKE_SSH_SLEEP"] = seconds;
    auto p = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{DORV_BINARY, "ssh", "web", "--ttl", "0"}, env_, home_ / "out");
    EXPECT_TRUE(waitForPath(home_ / "started"));
    EXPECT_EQ(keysDuringSsh().size(), 1u);
    return p;
  }
};

// For each signal dorv must exit with 128 + the signal, e.g. SIGTERM (15) gives 143, and the agent
// must be empty afterwards.
TEST_F(SSHCommandSignals, TerminationIsPassedOnAndTheKeyRemoved) {
  for (int sig : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) {
    SCOPED_TRACE(sig);
    unlink((home_ / "started").c_str());
    auto p = startSleepingSsh("30");
    p->signal(sig);
    EXPECT_EQ(p->wait(10), 128 + sig);
    EXPECT_TRUE(agentKeys().empty());
  }
}

// The progress line goes to a pipe nobody reads: the write fails, and the
// key still leaves the agent when ssh ends.
TEST_F(SSHCommandSignals, AClosedStandardErrorDoesNotKeepTheKey) {
  // "$0" is DORV_BINARY, the argument after the script; its stderr is piped into true, which exits
  // at once. The shell always exits 0, so the test polls until ssh has started with one key held
  // and the agent is empty again.
  env_["FAKE_SSH_SLEEP"] = "0.5";
  ProcessOptions options;
  options.env = env_;
  ProcessResult r = runProcess(
      {"/bin/sh", "-c", "\"$0\" ssh web --ttl 0 2>&1 | true; exit 0", DORV_BINARY}, options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(eventuallyTrue([&] { return sshRan(); }));
  EXPECT_EQ(keysDuringSsh().size(), 1u);
  EXPECT_TRUE(eventuallyTrue([&] { return agentKeys().empty(); }));
}

// SIGINT and SIGQUIT do not end dorv: 300ms later it still runs with the key held, and only when
// the sleeping ssh ends at 1.5s does dorv exit 0 and remove the key.
TEST_F(SSHCommandSignals, AnInterruptWaitsForSshToEnd) {
  auto p = startSleepingSsh("1.5");
  p->signal(SIGINT);
  p->signal(SIGQUIT);
  usleep(300000);
  EXPECT_TRUE(p->running());
  EXPECT_EQ(agentKeys().size(), 1u);
  EXPECT_EQ(p->wait(10), 0);
  EXPECT_TRUE(agentKeys().empty());
}

// Real logins: sshd on loopback accepts the vault key, offered through the agent.
TEST_F(SSHCommand, LogsInToARealSshdWithEachKeyType) {
  // Collects each accepted key's public line so one sshd trusts all of them.
  std::string authorized;
  std::vector<GeneratedKey> keys;
  for (const auto& key : plainKeysOfEachType()) {
    if (key.type == "dsa") continue;  // sshd no longer accepts DSA keys by default
    keys.push_back(key);
    authorized += publicLine(key) + "\n";
  }
  SshdServer sshd(authorized);
  ASSERT_TRUE(sshd.ready());
  // PATH without home/bin, so the real ssh is run instead of the fake.
  env_["PATH"] = "/usr/bin:/bin";
  for (const auto& key : keys) {
    SCOPED_TRACE(key.name);
    // The sshd's port, user and client options go into the record as members, so dorv builds the
    // real ssh command from them.
    nlohmann::json members = {{"hostname", "127.0.0.1"},
                              {"port", std::to_string(sshd.port())},
                              {"user", SshdServer::userName()},
                              {"options", nlohmann::json::parse(SshdServer::clientOptionsJson())}};
    addKeyRecord("real " + key.name, key.path, members);
    ProcessResult r = dorv({"ssh", "real " + key.name, "--", "echo", "ok"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The remote echo's output on dorv's stdout shows a real login took place with the key from
    // the agent.
    EXPECT_EQ(r.out, "ok\n") << r.err;
    EXPECT_TRUE(agentKeys().empty());
  }
  // The remote command's failure is the command's failure.
  ProcessResult failed = dorv({"ssh", "real " + keys.front().name, "--", "exit", "5"});
  // Status 5 comes from the remote command through ssh, and the key still leaves the agent.
  EXPECT_EQ(failed.exitCode, 5) << failed.err;
  EXPECT_TRUE(agentKeys().empty());
}

}  // namespace
}  // namespace dorv::testing
