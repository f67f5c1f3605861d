// dorv ssh: one vault key in the user's own agent for the length of one ssh run.
#include "ssh_command.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "agent_client.h"
#include "commands.h"
#include "file_util.h"
#include "foreground_child.h"
#include "host_entry.h"
#include "output.h"
#include "prompt.h"
#include "session.h"
#include "ssh_key.h"
#include "text.h"

namespace dorv {
namespace {

// Also the error returned when no record name is given.
constexpr const char* kUsage = "usage: dorv ssh <name> [--ttl secs] [-- extra ssh args]";

// A shell's exit statuses for a program it could not run.
constexpr int kNotFoundStatus = 127;
// 127 when ssh is not found (ENOENT); 126 for any other failure to start it.
constexpr int kNotExecutableStatus = 126;

// What reaches ssh's command line must not be read as an option or carry a
// control character into its configuration parser.
Status checkTarget(const std::string& title, const HostFields& t) {
  auto refuse = [&](const std::string& why) {
    return Status(Error("refusing record " + quote(title) + ": " + why));
  };
  // ssh receives "user@host", so only the first character of the whole argument matters: with a
  // user, the host's first character is never first.
  if (!t.user.empty() && t.user.front() == '-') return refuse("the user begins with \"-\"");
  if (t.user.empty() && !t.host.empty() && t.host.front() == '-') {
    return refuse("the host begins with \"-\"");
  }
  // A control-character fault in hostname, user or port gets a short message naming the field; any
  // other fault is reported through describe.
  if (const auto fault = checkHostFields(t, /*keywords=*/false)) {
    if (fault->field == "hostname") return refuse("the host holds a control character");
    if (fault->field == "user" || fault->field == "port") {
      return refuse("the " + fault->field + " holds a control character");
    }
    return refuse(describe(*fault));
  }
  return {};
}

// First tries without a passphrase and prompts only when the parser says one is required, then
// parses once more; either failure is wrapped the same way.
Result<SshKey> parseWithPassphrase(const SecureBytes& keyText) {
  Result<SshKey> key = parsePrivateKey(keyText.view(), nullptr);
  if (!key && key.error().kind() == kPassphraseRequired) {
    const SecureBytes passphrase = promptPassword("Key passphrase: ");
    key = parsePrivateKey(keyText.view(), &passphrase);
  }
  if (!key) return Error::wrap("could not parse private key", key.error());
  return key;
}

// Held keys are matched by their public blob.
bool agentHolds(const std::vector<AgentIdentity>& held, const std::string& blob) {
  for (const auto& id : held) {
    if (id.publicBlob == blob) return true;
  }
  return false;
}

}  // namespace

// "--ttl" takes the next argument wherever it stands; a value that does not parse is skipped and
// leaves the ttl as it was. A trailing "--ttl" with no value counts as a positional. Example:
// {"web", "--ttl", "60", "--", "-v"} gives name "web", ttl 60 and extra {"-v"}.
Result<SSHArguments> scanSSHArguments(const std::vector<std::string>& args) {
  SSHArguments out;
  std::vector<std::string> positionals;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--ttl" && i + 1 < args.size()) {
      if (auto ttl = parseDecimalInt64(args[i + 1])) out.ttl = *ttl;
      ++i;
      continue;
    }
    positionals.push_back(args[i]);
  }
  if (positionals.empty()) return Error(kUsage);
  // Checked after the loop, so only the last parsed --ttl is range-checked.
  if (out.ttl < 0 || out.ttl > kMaxKeyLifetime) {
    return Error("--ttl must be between 0 and 4294967295 seconds");
  }
  out.name = positionals.front();
  auto rest = positionals.begin() + 1;
  // Only a "--" right after the name is dropped; later ones pass to ssh.
  if (rest != positionals.end() && *rest == "--") ++rest;
  out.extra.assign(rest, positionals.end());
  return out;
}

// Compares lower-cased titles of "ssh_key" records only; an exact title beats substring matches.
// Example: with "Web" and "web-prod", the name "web" picks "Web". Two exact matches, or no exact
// match and two partial ones, are ambiguous.
Result<credential> pickSSHCredential(const std::vector<credential>& records,
                                     const std::string& name) {
  const std::string wanted = lowerCase(name);
  std::vector<const credential*> exact, partial;
  for (const auto& c : records) {
    if (c.Type != "ssh_key") continue;
    const std::string title = lowerCase(c.Title);
    if (title == wanted) {
      exact.push_back(&c);
    } else if (title.find(wanted) != std::string::npos) {
      partial.push_back(&c);
    }
  }
  if (exact.size() == 1) return *exact.front();
  if (exact.empty() && partial.size() == 1) return *partial.front();
  if (exact.empty() && partial.empty()) return Error("no SSH record matching " + quote(name));
  // The listing goes to standard error, exact matches first.
  std::string out = "Multiple SSH records match — be more specific:\n";
  for (const auto* group : {&exact, &partial}) {
    for (const credential* c : *group) out += "  " + visible(c->Title) + "\n";
  }
  writeErr(out);
  return Error("ambiguous name " + quote(name));
}

Status cmdSSH(const std::vector<std::string>& args) {
  // A closed standard error must not end the process between adding the key
  // and taking it out: a failed write is an error like any other.
  std::signal(SIGPIPE, SIG_IGN);
  Result<SSHArguments> scanned = scanSSHArguments(args);
  if (!scanned) return scanned.error();

  Result<Vault> vault = openVault();
  if (!vault) return vault.error();
  Result<credential> record = pickSSHCredential(vault->records, scanned->name);
  if (!record) return record.error();
  Result<payload> opened = openRecord(vault->secret, *record);
  if (!opened) return opened.error();

  HostFields target = hostFields(*opened);
  // A record without a host falls back to its title as the host.
  if (target.host.empty()) target.host = record->Title;
  const SecureBytes keyText = secretStr(*opened, "privateKey");
  if (keyText.empty()) return Error("record " + quote(record->Title) + " has no private key");
  // Checked before parsing, so a refused record never prompts for a passphrase.
  if (Status s = checkTarget(record->Title, target); !s) return s;

  Result<SshKey> key = parseWithPassphrase(keyText);
  if (!key) return key.error();

  // An empty SSH_AUTH_SOCK counts as unset.
  const char* socket = std::getenv("SSH_AUTH_SOCK");
  if (socket == nullptr || *socket == '\0') {
    return Error(
        "no ssh-agent found (SSH_AUTH_SOCK is not set).\n"
        "Start one with:  eval \"$(ssh-agent -s)\"");
  }
  Result<AgentClient> agent = AgentClient::connect(socket);
  if (!agent) return Error::wrap("could not connect to ssh-agent", agent.error());

  // A key the agent already holds (added by hand, or served by `dorv agent`)
  // is the user's: it is neither added nor taken out.
  Result<std::vector<AgentIdentity>> held = agent->identities();
  if (!held) return Error::wrap("could not add key to agent", held.error());
  const bool alreadyHeld = agentHolds(*held, key->publicBlob());

  ForegroundChild child;
  if (!alreadyHeld) {
    // scanSSHArguments bounded the ttl by kMaxKeyLifetime.
    const auto lifetime = static_cast<std::uint32_t>(scanned->ttl);
    if (Status s = agent->addIdentity(*key, "dorv:" + visible(record->Title), lifetime); !s) {
      return Error::wrap("could not add key to agent", s.error());
    }
  }

  std::vector<std::string> argv = {"ssh"};
  // Port 22 is left out, since ssh uses it anyway.
  if (!target.port.empty() && target.port != "22") argv.insert(argv.end(), {"-p", target.port});
  for (const std::string& option : target.options) argv.insert(argv.end(), {"-o", option});
  const std::string destination =
      target.user.empty() ? target.host : target.user + "@" + target.host;
  argv.push_back(destination);
  // The extra arguments follow the destination in the order given.
  argv.insert(argv.end(), scanned->extra.begin(), scanned->extra.end());

  if (alreadyHeld) {
    writeErr("dorv: key already in agent; connecting to " + destination + "…\n");
  } else {
    writeErr("dorv: key added to agent (expires in " + std::to_string(scanned->ttl) +
             "s); connecting to " + destination + "…\n");
  }
  const ChildEnd end = child.run(argv);

  // The key goes however ssh ended, or if it never started.
  if (!alreadyHeld) (void)agent->removeIdentity(key->publicBlob());
  // When dorv itself received a terminating signal, it exits as a shell reports such a death: 128
  // plus the signal number, so SIGTERM (15) gives 143.
  if (const int signal = child.terminatingSignal(); signal != 0) {
    return Error::silentExit(128 + signal);
  }
  // ssh's own outcome is this command's, as a shell reports a program's.
  if (!end.started()) {
    writeErr("error: " + osError("could not run", "ssh", end.spawnError).message() + "\n");
    return Error::silentExit(end.spawnError == ENOENT ? kNotFoundStatus : kNotExecutableStatus);
  }
  // When ssh started, a signal that ended it or its nonzero exit status becomes this command's
  // exit status.
  if (end.signal != 0) return Error::silentExit(128 + end.signal);
  if (end.exitStatus != 0) return Error::silentExit(end.exitStatus);
  return {};
}

}  // namespace dorv
