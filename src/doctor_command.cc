/*
 * Runs the checks behind `dorv doctor` one after another, each writing verdict lines through a
 * shared Report that remembers whether any check failed. cmdDoctor calls them in a fixed order and
 * passes results forward: the loaded Config feeds the session, vault and key checks; the vault's
 * account answer feeds the key comparison; the persistent agent's host entries feed the per-host
 * `ssh -G` check; and the Include inspection explains a wrong effective setting. A check that
 * lacks its input writes skip rather than fail. After the last check, any fail becomes a silent
 * exit with status 1.
 */
#include "doctor_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>

#include "account_keys.h"
#include "agent_client.h"
#include "agent_paths.h"
#include "api_client.h"
#include "base64.h"
#include "captured_run.h"
#include "commands.h"
#include "config.h"
#include "file_util.h"
#include "git_signing_command.h"
#include "host_entry.h"
#include "host_key.h"
#include "known_hosts.h"
#include "output.h"
#include "rfc3339.h"
#include "service.h"
#include "session.h"
#include "ssh_config.h"
#include "ssh_wire.h"
#include "text.h"

namespace dorv {
namespace {

// The order matters: each value is the index into kWords and kColours in Report::line.
enum class Verdict { Ok, Warn, Fail, Skip };

std::string trimmed(std::string_view text) {
  return std::string(trimWhiteSpace(text));
}

// The user's own files (ssh_config, the unit) and the agent's; nothing else
// writes them, so they are read whole.
std::optional<std::string> readOwnFile(const std::string& path) {
  // Any read error becomes nullopt, which callers report as a missing file.
  Result<std::string> text = readFile(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// An agent's answer to the identities request, and the connection for the
// requests that follow; `keys` holds the connection's error when there is none.
struct AgentAnswer {
  std::optional<AgentClient> agent;
  Result<std::vector<AgentIdentity>> keys;
};

// A failed connect leaves agent empty and puts the error in keys. A successful connect keeps the
// connection even when the identities request fails, so the caller can ask it for more.
AgentAnswer askIdentities(const std::string& socket) {
  Result<AgentClient> agent = AgentClient::connect(socket);
  if (!agent) return {std::nullopt, agent.error()};
  Result<std::vector<AgentIdentity>> keys = agent->identities();
  return {std::move(*agent), std::move(keys)};
}

class Report {
 public:
  // Colour is used only when standard output is a terminal and NO_COLOR is unset or empty.
  Report() {
    const char* noColor = std::getenv("NO_COLOR");
    colour_ = isatty(STDOUT_FILENO) == 1 && (noColor == nullptr || *noColor == '\0');
  }

  void ok(const std::string& what) { line(Verdict::Ok, what, ""); }
  void warn(const std::string& what, const std::string& fix) { line(Verdict::Warn, what, fix); }
  void fail(const std::string& what, const std::string& fix) { line(Verdict::Fail, what, fix); }
  void skip(const std::string& what, const std::string& why) { line(Verdict::Skip, what, why); }
  bool failed() const { return failed_; }

 private:
  // The word is padded to five columns from its plain length, since the colour sequences take no
  // width. For example, "ok" gets three blanks and "warn" one, so every `what` starts in the same
  // column. failed_ only ever turns on.
  void line(Verdict verdict, const std::string& what, const std::string& fix) {
    static const char* const kWords[] = {"ok", "warn", "fail", "skip"};
    static const char* const kColours[] = {"\x1b[32m", "\x1b[33m", "\x1b[31m", "\x1b[2m"};
    const auto index = static_cast<std::size_t>(verdict);
    std::string text = kWords[index];
    if (colour_) text = kColours[index] + text + "\x1b[0m";
    text += std::string(5 - std::string_view(kWords[index]).size(), ' ') + what;
    if (!fix.empty()) text += " — " + fix;
    writeOut(text + "\n");
    failed_ = failed_ || verdict == Verdict::Fail;
  }

  bool colour_ = false;
  bool failed_ = false;
};

std::string octal(mode_t mode) {
  char buffer[8];
  // Masks with 07777, keeping the permission, setuid, setgid and sticky bits, and prints four
  // octal digits: a regular file with mode 0100644 prints "0644".
  std::snprintf(buffer, sizeof buffer, "%04o", static_cast<unsigned>(mode & 07777));
  return buffer;
}

// 1. The configuration file, read as every command reads it.
std::optional<Config> checkConfiguration(Report& report) {
  // The file is checked with stat before loadConfig, so a missing file gets its own message. After
  // that, only the first of ownership, file mode and directory mode that is wrong is reported.
  const std::string path = configPath();
  const std::string shown = visible(path);
  struct stat file {};
  if (stat(path.c_str(), &file) != 0) {
    report.fail("configuration: " + shown + " is missing", "run `dorv register` or `dorv login`");
    return std::nullopt;
  }
  Result<Config> config = loadConfig();
  if (!config) {
    report.fail("configuration: " + visible(config.error().message()),
                "mend or remove the file, then run `dorv login`");
    return std::nullopt;
  }
  // The directory part of the path: "/x/y/config" gives "/x/y".
  const std::string dir = path.substr(0, path.find_last_of('/'));
  struct stat directory {};
  if (file.st_uid != getuid()) {
    report.fail("configuration: " + shown + " belongs to user id " + std::to_string(file.st_uid),
                "run `chown " + std::to_string(getuid()) + " " + shown + "`");
  } else if ((file.st_mode & 07777) != 0600) {
    report.warn("configuration: " + shown + " has mode " + octal(file.st_mode),
                "run `chmod 600 " + shown + "`: it holds your session and device key");
  } else if (stat(dir.c_str(), &directory) == 0 && (directory.st_mode & 07777) != 0700) {
    report.warn("configuration: " + visible(dir) + " has mode " + octal(directory.st_mode),
                "run `chmod 700 " + visible(dir) + "`");
  } else {
    report.ok("configuration: " + shown);
  }
  // The config is returned even after an ownership or mode problem, so the later checks still run.
  return std::move(*config);
}

// 2. The session: who, where, and whether the token still serves.
bool checkSession(Report& report, const std::optional<Config>& config) {
  if (!config) {
    report.skip("session", "no configuration to read it from");
    return false;
  }
  if (config->Token.empty() || config->Username.empty()) {
    report.fail("session: not logged in", "run `dorv login`");
    return false;
  }
  const std::string who = visible(config->Username) + " on " + visible(config->Server);
  const std::optional<double> expiry = parseRfc3339(config->TokenExpiresAt);
  const double now = static_cast<double>(std::time(nullptr));
  // The token counts as valid only with more than 120 seconds left. An expiry that does not parse
  // counts as due, as does one 100 seconds away.
  if (expiry && *expiry > now + 120) {
    report.ok("session: " + who + ", token valid until " + visible(config->TokenExpiresAt));
    return true;
  }
  // A due token is fine as long as the device key can renew it.
  if (hasUsableLocalKey(*config)) {
    report.ok("session: " + who +
              ", token due; the next command renews it with this device's key and "
              "saves it");
    return true;
  }
  report.fail("session: " + who + ", token expired and this device holds no key",
              "run `dorv login`");
  return false;
}

// 3. The vault answers the account query with the saved session.
std::optional<meResponse> checkVault(Report& report, std::optional<Config>& config,
                                     bool sessionUsable) {
  if (!sessionUsable) {
    report.skip("vault", "no usable session");
    return std::nullopt;
  }
  // Renewed to reach the vault, never saved: doctor changes nothing.
  if (Status s = ensureToken(*config, TokenSaving::kInMemoryOnly); !s) {
    report.fail("vault: the session could not be renewed: " + visible(s.error().message()),
                "run `dorv login`");
    return std::nullopt;
  }
  apiClient client = newClient(config->Server, config->Token);
  // The timing covers only the account request, not the renewal above.
  const auto start = std::chrono::steady_clock::now();
  Result<meResponse> account = me(client);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  if (!account) {
    report.fail("vault: " + visible(account.error().message()),
                "check the server address and the network, then run `dorv login`");
    return std::nullopt;
  }
  report.ok("vault: " + visible(config->Server) + " answered for " + visible(account->Username) +
            " in " + std::to_string(ms) + " ms");
  return std::move(*account);
}

// 4. This device's key pair and the master public key.
void checkKeys(Report& report, const std::optional<Config>& config,
               const std::optional<meResponse>& account) {
  // This needs only a saved token, not a usable session, so the keys are decoded even when the
  // token has expired.
  if (!config || config->Token.empty()) {
    report.skip("keys", "no session");
    return;
  }
  Result<SecureBytes> priv = userPrivKey(*config);
  if (!priv) {
    report.fail("keys: this device's key does not decode: " + visible(priv.error().message()),
                "run `dorv login` to recover it with the master password");
    return;
  }
  Result<std::string> masterPub = masterPubKey(*config);
  if (!masterPub) {
    report.fail(
        "keys: the master public key does not decode: " + visible(masterPub.error().message()),
        "run `dorv login`");
    return;
  }
  // Without the vault's answer the keys cannot be compared, so the result is a warn and not a
  // fail.
  if (!account) {
    report.warn("keys: both decode, but the vault did not answer to compare them",
                "run `dorv doctor` again when the vault answers");
    return;
  }
  Result<std::string> userPub = userPubFromPriv(*priv);
  Result<std::string> accountUserPub = b64decode(account->UserPub);
  // The public key derived from this device's private key must equal the account's decoded
  // UserPub; a failure to derive or decode counts as a mismatch.
  if (!userPub || !accountUserPub || *userPub != *accountUserPub) {
    report.fail("keys: this device's key is not the account's",
                "run `dorv login` to recover the account's key with the master password");
    return;
  }
  Result<std::string> accountMasterPub = b64decode(account->MasterPub);
  if (!accountMasterPub || *masterPub != *accountMasterPub) {
    report.fail("keys: the saved master public key is not the account's", "run `dorv login`");
    return;
  }
  report.ok("keys: this device's key pair and the master public key match the account");
}

// 5. The OpenSSH client.
void checkOpenSsh(Report& report) {
  Result<CapturedRun> version = runCaptured({"ssh", "-V"});
  if (!version) {
    report.fail("ssh: not found on PATH", "install the OpenSSH client (openssh-client)");
    return;
  }
  // Uses standard error unless it is empty, then standard output, and keeps only the first line.
  std::string text = trimmed(version->err.empty() ? version->out : version->err);
  text = text.substr(0, text.find('\n'));
  report.ok("ssh: " + visible(text));
}

// 6. The agent `dorv ssh` lends keys to.
void checkAuthSock(Report& report) {
  const char* socket = std::getenv("SSH_AUTH_SOCK");
  if (socket == nullptr || *socket == '\0') {
    report.warn("SSH_AUTH_SOCK: not set",
                "`dorv ssh` needs an ssh-agent: run `eval \"$(ssh-agent)\"` or log in to a "
                "desktop session that starts one");
    return;
  }
  const std::string shown = visible(socket);
  AgentAnswer answer = askIdentities(socket);
  const Result<std::vector<AgentIdentity>>& keys = answer.keys;
  // An agent of the kAgentSilent kind is reported with that error's own message; any other error
  // is reported as the socket not answering.
  if (!keys && keys.error().kind() == kAgentSilent) {
    report.fail("SSH_AUTH_SOCK: " + keys.error().message(),
                "stop whatever listens there, start an ssh-agent and set SSH_AUTH_SOCK to its "
                "socket");
    return;
  }
  if (!keys) {
    report.fail("SSH_AUTH_SOCK: " + shown + " does not answer: " + visible(keys.error().message()),
                "start an ssh-agent and set SSH_AUTH_SOCK to its socket");
    return;
  }
  const std::string held = shown + " holds " + std::to_string(keys->size()) + " key(s)";
  // kManyAgentKeys is 6, so six or more keys draw a warning.
  if (keys->size() >= kManyAgentKeys) {
    report.warn("SSH_AUTH_SOCK: " + held,
                "servers stop after 6 tries (\"Too many authentication failures\"); the host "
                "entries of `dorv agent` offer one key each (IdentitiesOnly)");
    return;
  }
  report.ok("SSH_AUTH_SOCK: " + held);
}

// 7b. Whether the agent binds vault keys to their hosts, and if so whether
// the known-hosts files know each host it would offer a key to and sign for.
void checkBindings(Report& report, AgentClient& agent, const std::vector<HostEntry>& entries) {
  Result<std::vector<std::string>> extensions = agent.extensions();
  const bool binds = extensions && std::find(extensions->begin(), extensions->end(),
                                             "session-bind@openssh.com") != extensions->end();
  if (!binds) {
    report.ok(
        "bindings: the agent does not bind keys to hosts; a host it is forwarded to can "
        "use every vault key (`dorv agent --bind-hosts` limits each key to its own host)");
    return;
  }
  KnownHostsFiles files(knownHostsPaths());
  const std::shared_ptr<const KnownHosts> known = files.current();
  // If a known-hosts file cannot be used, no host can be checked, so a single warning ends the
  // check.
  if (!known->unreadable().empty()) {
    report.warn("bindings: " + known->unreadable() + "; no vault key signs a login",
                "make the file readable and smaller than " +
                    std::to_string(kMaxKnownHostsBytes / (1024 * 1024)) +
                    " MiB (`ssh-keygen -R HOST -f FILE` removes a host's lines)");
    return;
  }
  std::size_t unknown = 0;
  for (const HostEntry& entry : entries) {
    // Uses the entry's HostName when it has one, otherwise its alias, with its port, as
    // known_hosts would name it.
    const std::string& host = entry.hostName.empty() ? entry.alias : entry.hostName;
    if (known->knowsName(knownHostsName(host, entry.port))) continue;
    ++unknown;
    const std::string portOption =
        entry.port.empty() || entry.port == "22" ? "" : "-p " + visible(entry.port) + " ";
    report.warn("bindings: host " + visible(entry.alias) + " (" +
                    visible(knownHostsName(host, entry.port)) +
                    ") has no known host key, so a login there is offered no vault key (ssh "
                    "says \"Permission denied (publickey)\" or asks for a password)",
                "add it with `ssh-keyscan " + portOption + visible(host) +
                    " >> ~/.ssh/known_hosts` once its fingerprint is checked, or connect once "
                    "without the agent");
  }
  // Each unknown host already has its own warning; the ok line is written only when none is
  // unknown.
  if (unknown == 0) {
    report.ok(
        "bindings: vault keys are offered to and sign for only their own hosts; every host "
        "entry's host key is known");
  }
}

// 7. The persistent agent and its files. Returns its host entries.
std::optional<std::vector<HostEntry>> checkPersistentAgent(Report& report) {
  // The socket errors are split as in checkAuthSock, but here nothing answering is only a warn:
  // the agent may simply not be started.
  const std::string socket = agentSocketPath();
  AgentAnswer answer = askIdentities(socket);
  const Result<std::vector<AgentIdentity>>& keys = answer.keys;
  if (!keys && keys.error().kind() == kAgentSilent) {
    report.fail("agent: " + keys.error().message(),
                "stop whatever listens there and restart the agent: `systemctl --user restart "
                "dorv-agent`");
    return std::nullopt;
  }
  if (!keys) {
    report.warn("agent: nothing answers at " + visible(socket),
                "start it with `systemctl --user start dorv-agent` or `dorv agent`");
    return std::nullopt;
  }
  const std::string hostsPath = hostsConfPath();
  const std::optional<std::string> hosts = readOwnFile(hostsPath);
  if (!hosts) {
    report.fail("agent: " + visible(hostsPath) + " is missing",
                "restart the agent: `systemctl --user restart dorv-agent`");
    return std::nullopt;
  }
  std::vector<HostEntry> entries = readHostEntries(*hosts);
  for (const HostEntry& entry : entries) {
    struct stat st {};
    // Every entry's identity file must exist; the first one that is missing ends the check with a
    // fail.
    if (entry.identityFile.empty() || stat(entry.identityFile.c_str(), &st) != 0) {
      report.fail("agent: host " + visible(entry.alias) + " names the missing key file " +
                      visible(entry.identityFile),
                  "restart the agent: `systemctl --user restart dorv-agent`");
      return std::nullopt;
    }
  }
  report.ok("agent: " + visible(socket) + " serves " + std::to_string(keys->size()) + " key(s), " +
            std::to_string(entries.size()) + " host entr" + (entries.size() == 1 ? "y" : "ies"));
  // Bindings are checked only once the agent answered and its files are whole, using the
  // connection that askIdentities kept.
  checkBindings(report, *answer.agent, entries);
  return entries;
}

// 8. The Include line in ~/.ssh/config.
std::optional<IncludeState> checkInclude(Report& report) {
  const std::string path = userSshConfigPath();
  const std::string glob = includeGlob();
  const std::optional<std::string> text = readOwnFile(path);
  // The Include argument as the client reads it from the line setup writes.
  const std::string word = includeArgument(confDir(), "*.conf");
  // A missing or unreadable ~/.ssh/config is inspected as empty text, so it is reported as lacking
  // the line.
  const IncludeState state = inspectSshConfig(text.value_or(""), word);
  const std::string line = "Include " + visible(glob);
  if (state.present && !state.insideBlock) {
    report.ok("ssh config: " + visible(path) + " includes the agent's host entries");
  } else if (state.present) {
    report.warn("ssh config: the " + line + " line of " + visible(path) +
                    " is inside a Host or Match block",
                "move it above the first Host line");
  } else if (!state.otherDorvGlob.empty()) {
    report.warn("ssh config: " + visible(path) + " includes " + visible(state.otherDorvGlob) +
                    ", not " + visible(glob),
                "XDG_RUNTIME_DIR differs between this shell and the service manager; run `dorv "
                "setup` where the agent runs");
  } else {
    report.warn("ssh config: " + visible(path) + " lacks the line " + line, "run `dorv setup`");
  }
  return state;
}

// 9. What the OpenSSH client makes of each host entry.
void checkEffectiveSettings(Report& report, const std::optional<std::vector<HostEntry>>& hosts,
                            const std::optional<IncludeState>& include) {
  if (!hosts || hosts->empty()) {
    report.skip("ssh -G", hosts ? "the agent writes no host entries" : "the agent is not running");
    return;
  }
  const std::string socket = agentSocketPath();
  for (const HostEntry& host : *hosts) {
    // `ssh -G` prints the settings the client would use for the alias, one lowercase keyword and
    // value per line, reading only the user's config through -F.
    Result<CapturedRun> run = runCaptured({"ssh", "-G", "-F", userSshConfigPath(), host.alias});
    if (!run || run->exitStatus != 0) {
      report.fail("ssh -G " + visible(host.alias) + ": " +
                      visible(run ? trimmed(run->err) : run.error().message()),
                  "mend ~/.ssh/config until `ssh -G` accepts it");
      continue;
    }
    std::string agent, only;
    std::istringstream lines(run->out);
    for (std::string line; std::getline(lines, line);) {
      // 14 and 15 are the lengths of "identityagent " and "identitiesonly ", including the blank.
      if (line.rfind("identityagent ", 0) == 0) agent = line.substr(14);
      if (line.rfind("identitiesonly ", 0) == 0) only = line.substr(15);
    }
    // A host passes only when its agent is this agent's socket and IdentitiesOnly is yes.
    if (agent == socket && only == "yes") {
      report.ok("ssh -G " + visible(host.alias) + ": the agent's socket, IdentitiesOnly yes");
      continue;
    }
    std::string cause = "the Include line comes too late or is missing";
    // An agent setting made earlier in the file is named as the cause ahead of the generic one,
    // because the first value read is the one that counts.
    if (include && !include->earlierAgentSettings.empty()) {
      cause = "~/.ssh/config sets " + visible(include->earlierAgentSettings.front()) +
              " before the Include line, and the first value wins";
    }
    report.fail("ssh -G " + visible(host.alias) + ": identityagent " + visible(agent) +
                    ", identitiesonly " + visible(only),
                cause);
  }
}

// 10. The systemd user service.
void checkService(Report& report) {
  const std::string unitPath = agentUnitPath();
  const std::optional<std::string> unit = readOwnFile(unitPath);
  if (!unit) {
    report.warn("service: " + visible(unitPath) + " is missing", "run `dorv setup`");
    return;
  }
  Result<std::string> self = executablePath();
  // Takes the text after the first line that starts with ExecStart=, or an empty string if there
  // is none.
  const std::string execStart = [&] {
    std::istringstream lines(*unit);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("ExecStart=", 0) == 0) return line.substr(10);
    }
    return std::string();
  }();
  // This executable's path must appear somewhere in that command.
  if (!self || execStart.find(*self) == std::string::npos) {
    report.warn("service: the unit runs " + visible(execStart) + ", not this dorv",
                "run `dorv setup` again");
    return;
  }
  Result<CapturedRun> enabled =
      runCaptured({"systemctl", "--user", "is-enabled", "dorv-agent.service"});
  Result<CapturedRun> active =
      runCaptured({"systemctl", "--user", "is-active", "dorv-agent.service"});
  const std::string enabledText = enabled ? trimmed(enabled->out) : "";
  const std::string activeText = active ? trimmed(active->out) : "";
  // Empty output from either systemctl query is taken to mean no user manager answered, and is
  // reported as ok.
  if (enabledText.empty() || activeText.empty()) {
    report.ok("service: " + visible(unitPath) +
              " runs this dorv; no systemd user manager answers to say more");
    return;
  }
  if (enabledText != "enabled" || activeText != "active") {
    report.warn("service: " + visible(unitPath) + " is " + visible(enabledText) + " and " +
                    visible(activeText),
                "run `systemctl --user enable --now dorv-agent`");
    return;
  }
  report.ok("service: " + visible(unitPath) + " is enabled and active");
}

// 12. Git signing set up by `dorv git-signing`, and its key served by the
// running agent (git's setting as the working directory sees it).
void checkGitSigning(Report& report) {
  // git config exits non-zero when the key is unset; that case is reported below as not set up.
  Result<CapturedRun> program = runCaptured({"git", "config", "--get", "gpg.ssh.program"});
  if (!program) {
    report.skip("git signing", "git is not on PATH");
    return;
  }
  const std::string path = trimmed(program->out);
  if (program->exitStatus != 0 || !invokedAsSigningProgram(path)) {
    report.ok(
        "git signing: not set up through dorv (`dorv git-signing NAME` signs commits with "
        "a vault key)");
    return;
  }
  if (access(path.c_str(), X_OK) != 0) {
    report.fail("git signing: gpg.ssh.program " + visible(path) + " is missing, so commits fail",
                "run `dorv git-signing NAME` again, or `dorv git-signing --off`");
    return;
  }
  Result<CapturedRun> signingKey = runCaptured({"git", "config", "--get", "user.signingKey"});
  const std::string keyValue =
      signingKey && signingKey->exitStatus == 0 ? trimmed(signingKey->out) : "";
  // `dorv git-signing` stores the key as "key::" followed by the public key line, which substr(5)
  // leaves as "TYPE BASE64".
  if (keyValue.rfind("key::", 0) != 0) {
    report.fail("git signing: user.signingKey is not the public key `dorv git-signing` set",
                "run `dorv git-signing NAME` again");
    return;
  }
  const std::string keyLine = keyValue.substr(5);
  const std::string socket = agentSocketPath();
  const Result<std::vector<AgentIdentity>> keys = askIdentities(socket).keys;
  if (!keys) {
    report.warn("git signing: set up through dorv, but no agent answers at " + visible(socket) +
                    ", so commits fail",
                "start it with `systemctl --user start dorv-agent` or `dorv agent`");
    return;
  }
  for (const AgentIdentity& id : *keys) {
    WireReader blob(id.publicBlob);
    const std::optional<std::string_view> type = blob.string();
    // Rebuilds each agent key's line as the key type read from the start of its blob, a blank, and
    // the blob in base64, then compares it with user.signingKey.
    if (!type || std::string(*type) + " " + standardBase64(id.publicBlob) != keyLine) continue;
    report.ok("git signing: commits signed with " + hostKeyFingerprint(id.publicBlob) + " (" +
              visible(id.comment) + "), served by the agent");
    return;
  }
  report.fail("git signing: the agent at " + visible(socket) +
                  " does not serve the key of user.signingKey, so commits fail",
              "run `dorv git-signing NAME` with a vault key the agent serves");
}

}  // namespace

// config is non-const because checkVault may renew its token in memory before checkKeys reads it.
// The order also matters because later checks use earlier results.
Status cmdDoctor(const std::vector<std::string>&) {
  Report report;
  std::optional<Config> config = checkConfiguration(report);
  const bool sessionUsable = checkSession(report, config);
  const std::optional<meResponse> account = checkVault(report, config, sessionUsable);
  checkKeys(report, config, account);
  checkOpenSsh(report);
  checkAuthSock(report);
  const std::optional<std::vector<HostEntry>> hosts = checkPersistentAgent(report);
  const std::optional<IncludeState> include = checkInclude(report);
  checkEffectiveSettings(report, hosts, include);
  checkService(report);
  checkGitSigning(report);
  // Lines are already printed, so the exit carries only status 1.
  if (report.failed()) return Error::silentExit(1);
  return {};
}

}  // namespace dorv
