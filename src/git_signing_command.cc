/*
 * Sets up `dorv git-signing`, which points git's signing settings at an SSH key from the vault,
 * and the signing program that git then runs. enable picks the key and derives a principal from
 * user.email. Next it records each setting's new and previous value in a JSON state file, and only
 * then writes the allowed-signers file and git's configuration. disable reads that record,
 * restores or unsets only the settings that still hold dorv's value, and removes the
 * allowed-signers line once no other scope uses the key. runSigningProgram checks the agent for
 * sign requests, exports its socket as SSH_AUTH_SOCK and execs ssh-keygen with the same arguments.
 */
#include "git_signing_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "agent_client.h"
#include "agent_paths.h"
#include "captured_run.h"
#include "commands.h"
#include "config.h"
#include "file_util.h"
#include "json_read.h"
#include "output.h"
#include "payload.h"
#include "private_dir.h"
#include "session.h"
#include "ssh_command.h"
#include "ssh_key.h"
#include "text.h"

namespace dorv {
namespace {

constexpr const char* kUsage = "usage: dorv git-signing <name> [--local] | --off [--local]";
// The global scope's key in the state's "scopes" object; a local scope uses its git directory
// instead.
constexpr const char* kGlobalScope = "global";

// A shell's exit statuses for a program it could not run.
constexpr int kNotFoundStatus = 127;
constexpr int kNotExecutableStatus = 126;

struct Setting {
  std::string name, value;
};

// Which configuration git reads and writes: the user's or one repository's.
struct Scope {
  std::string flag;  // "--global" or "--local"
  std::string key;   // "global" or the repository's absolute git directory
  std::string label;
};

// Removes all trailing CR and LF, since git's output ends in a line feed.
std::string chomp(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

Result<CapturedRun> git(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  // An error here means git could not be started; callers interpret a nonzero exit status
  // themselves.
  Result<CapturedRun> run = runCaptured(argv);
  if (!run) return Error::wrap("could not run git", run.error());
  return run;
}

Error gitFailure(const std::string& what, const CapturedRun& run) {
  const std::string said = chomp(run.err);
  // Prefers git's own stderr text and falls back to the exit status when git printed nothing.
  return Error(what + ": git says: " +
               (said.empty() ? "exit status " + std::to_string(run.exitStatus) : said));
}

// A setting's value in the scope, or nullopt when it is unset there.
Result<std::optional<std::string>> gitGet(const Scope& scope, const std::string& name) {
  std::vector<std::string> args = {"config"};
  // An empty flag (a default Scope) makes git read its merged configuration, which enable uses as
  // a fallback for user.email.
  if (!scope.flag.empty()) args.push_back(scope.flag);
  args.insert(args.end(), {"--get", name});
  Result<CapturedRun> run = git(args);
  if (!run) return run.error();
  // Status 1 from `git config --get` means the key is unset, which is not an error here.
  if (run->exitStatus == 1) return std::optional<std::string>();
  if (run->exitStatus != 0) return gitFailure("could not read " + name, *run);
  return std::optional<std::string>(chomp(run->out));
}

Status gitSet(const Scope& scope, const std::string& name, const std::string& value) {
  Result<CapturedRun> run = git({"config", scope.flag, name, value});
  if (!run) return run.error();
  if (run->exitStatus != 0) return gitFailure("could not set " + name, *run);
  return {};
}

Status gitUnset(const Scope& scope, const std::string& name) {
  Result<CapturedRun> run = git({"config", scope.flag, "--unset", name});
  if (!run) return run.error();
  // 5: already unset.
  if (run->exitStatus != 0 && run->exitStatus != 5) {
    return gitFailure("could not unset " + name, *run);
  }
  return {};
}

Result<Scope> resolveScope(bool local) {
  if (!local) return Scope{"--global", kGlobalScope, "global configuration"};
  // The absolute git directory gives one state key per repository, whichever subdirectory the
  // command is run from.
  Result<CapturedRun> run = git({"rev-parse", "--absolute-git-dir"});
  if (!run) return run.error();
  if (run->exitStatus != 0) {
    return Error("not in a git repository (--local sets the current repository's configuration)");
  }
  const std::string dir = chomp(run->out);
  return Scope{"--local", dir, "configuration of " + visible(dir)};
}

std::string allowedSignersPath() {
  return joinPath({configDir(), kAllowedSignersFileName});
}
std::string statePath() {
  return joinPath({configDir(), kGitSigningStateFileName});
}

// A missing file reads as empty. Anything but a regular file in its place (a
// link, a FIFO, a device) is refused, never followed or waited on, as a
// private directory's files are.
Result<std::string> readOptional(const std::string& path) {
  Result<PrivateFile> file = readPrivateFile(path);
  if (!file) {
    // Only a missing file reads as empty; every other failure, a non-regular file included, is
    // returned.
    if (file.error().kind() == kNotFound) return std::string();
    return file.error();
  }
  return std::move(file->text);
}

Result<Json> loadState() {
  Result<std::string> text = readOptional(statePath());
  if (!text) return text.error();
  // A missing or empty state file starts as {"scopes": {}}.
  if (text->empty()) return Json{{"scopes", Json::object()}};
  Result<Json> state = parseJson(*text);
  // A file of any other shape is refused instead of overwritten, because saveState replaces the
  // whole file.
  if (!state || !state->is_object() || !state->contains("scopes") ||
      !(*state)["scopes"].is_object()) {
    return Error(statePath() +
                 " is not dorv's git signing record — move it away and run the "
                 "command again");
  }
  return state;
}

Status saveState(const Json& state) {
  if (Status s = makeDirs(configDir(), 0700); !s) return s;
  return writeFileAtomic(statePath(), state.dump(2) + "\n", 0600);
}

// The whitespace-separated words of an allowed-signers line, a double-quoted
// part (an option's value) kept inside its word.
std::vector<std::string_view> lineWords(std::string_view line) {
  // A quote switches quoted mode on and off, so in `a opt="x y" ssh-ed25519 AAA` the word `opt="x
  // y"` stays whole.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    const std::size_t start = i;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '"') quoted = !quoted;
      ++i;
    }
    words.push_back(line.substr(start, i - start));
  }
  return words;
}

// keyLine "<type> <base64>" must appear as two adjacent words after the first word, so the
// principals field is never read as the key type; blank lines and lines starting with '#' never
// match.
bool lineHoldsKey(std::string_view line, std::string_view keyLine) {
  const auto space = keyLine.find(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view type = keyLine.substr(0, space), base64 = keyLine.substr(space + 1);
  const std::vector<std::string_view> words = lineWords(line);
  if (words.empty() || words.front().front() == '#') return false;
  for (std::size_t i = 1; i + 1 < words.size(); ++i) {
    if (words[i] == type && words[i + 1] == base64) return true;
  }
  return false;
}

// Applies `keep` to each line of `text` (without its line feed); returns the
// kept lines, each ending in a line feed.
template <typename Keep>
std::string eachLine(std::string_view text, Keep keep) {
  std::string out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // A nullopt from keep drops the line; a final line without a line feed gains one.
    if (std::optional<std::string> kept = keep(line)) out += *kept + "\n";
  }
  return out;
}

// Whether text can stand as a principal: no blank, quote, comma or control
// character, which would change how the line is read.
bool plainPrincipal(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    // Everything at or below ' ' covers blanks and control characters; 0x7f is DEL.
    if (c <= ' ' || c == 0x7f || c == '"' || c == ',') return false;
  }
  return true;
}

Result<std::string> signingProgramPath() {
  Result<std::string> self = executablePath();
  if (!self) return self.error();
  // Looks beside dorv's own executable; with no '/' in the path, find_last_of gives npos, npos + 1
  // wraps to 0, and the directory part is empty.
  const std::string path =
      joinPath({self->substr(0, self->find_last_of('/') + 1), kSigningProgramName});
  if (::access(path.c_str(), X_OK) != 0) {
    return Error(visible(path) + " is missing beside dorv: git runs it to sign — reinstall dorv");
  }
  return path;
}

// The public half of the record's key, "<type> <base64>".
Result<std::pair<std::string, std::string>> pickKey(const std::string& name) {
  Result<Vault> vault = openVault();
  if (!vault) return vault.error();
  Result<credential> record = pickSSHCredential(vault->records, name);
  if (!record) return record.error();
  Result<payload> opened = openRecord(vault->secret, *record);
  if (!opened) return opened.error();
  const SecureBytes keyText = secretStr(*opened, "privateKey");
  if (keyText.empty()) return Error("record " + quote(record->Title) + " has no private key");
  // With no passphrase supplied, an encrypted key gives kPassphraseRequired, which gets its own
  // message.
  Result<SshKey> key = parsePrivateKey(keyText.view(), nullptr);
  if (!key && key.error().kind() == kPassphraseRequired) {
    return Error("the key of " + quote(record->Title) +
                 " is protected by a passphrase, so `dorv agent` cannot serve it");
  }
  if (!key) return Error::wrap("could not parse private key", key.error());
  // The public key line, without its line feed, is the form that user.signingKey, the
  // allowed-signers file and the state's "key" all use.
  return std::make_pair(record->Title, chomp(key->authorizedKeysLine()));
}

Status enable(const GitSigningArguments& args, const Scope& scope) {
  Result<std::string> program = signingProgramPath();
  if (!program) return program.error();
  Result<std::pair<std::string, std::string>> picked = pickKey(args.name);
  if (!picked) return picked.error();
  const auto& [title, keyLine] = *picked;

  // The principal stays "*" when neither the chosen scope nor git's merged configuration has a
  // non-empty user.email.
  std::string principal = "*";
  for (const Scope& where : {scope, Scope{}}) {
    Result<std::optional<std::string>> email = gitGet(where, "user.email");
    if (!email) return email.error();
    if (*email && !(*email)->empty()) {
      principal = **email;
      break;
    }
  }
  // "*" passes, but an email such as "a b@x" fails because of its space.
  if (!plainPrincipal(principal)) {
    return Error("git's user.email " + quote(principal) +
                 " holds a blank, quote, comma or control character and cannot name the signer");
  }

  const std::vector<Setting> settings = {
      {"gpg.format", "ssh"},
      {"user.signingKey", "key::" + keyLine},
      {"commit.gpgSign", "true"},
      {"tag.gpgSign", "true"},
      {"gpg.ssh.allowedSignersFile", allowedSignersPath()},
      {"gpg.ssh.program", *program},
  };

  Result<Json> state = loadState();
  if (!state) return state.error();
  Json& scopes = (*state)["scopes"];
  // The previous run's entry for this scope, read before the scope's entry is replaced below.
  const Json earlier = scopes.contains(scope.key) && scopes[scope.key].is_object()
                           ? scopes[scope.key]
                           : Json::object();
  Json entry = {{"key", keyLine}, {"settings", Json::object()}};
  for (const Setting& s : settings) {
    Result<std::optional<std::string>> current = gitGet(scope, s.name);
    if (!current) return current.error();
    // null records that the setting was unset, so that --off unsets it instead of restoring a
    // value.
    Json previous = *current ? Json(**current) : Json(nullptr);
    // Set by an earlier run and untouched since: what the user had is what
    // that run found.
    const Json* before = nullptr;
    if (earlier.contains("settings") && earlier["settings"].is_object() &&
        earlier["settings"].contains(s.name)) {
      before = &earlier["settings"][s.name];
    }
    // If git still holds exactly what the earlier run set, that value is dorv's, so the earlier
    // run's previous value is kept. For example: the user had gpg.format openpgp, run one set ssh,
    // and run two finds ssh and still records openpgp.
    if (before != nullptr && before->is_object() && *current && before->contains("set") &&
        (*before)["set"] == **current && before->contains("previous")) {
      previous = (*before)["previous"];
    }
    entry["settings"][s.name] = {{"set", s.value}, {"previous", previous}};
  }
  scopes[scope.key] = entry;
  // Recorded first, so that --off can undo a run that stops half-way.
  if (Status s = saveState(*state); !s) return s;

  // withSignerLine replaces a line already holding this key, or appends one, so running again adds
  // no duplicate.
  Result<std::string> signers = readOptional(allowedSignersPath());
  if (!signers) return signers.error();
  if (Status s =
          writeFileAtomic(allowedSignersPath(), withSignerLine(*signers, principal, keyLine), 0600);
      !s) {
    return s;
  }
  // Settings are written in list order; if one fails, the earlier ones stay set, and the saved
  // state lets --off undo them.
  for (const Setting& s : settings) {
    if (Status set = gitSet(scope, s.name, s.value); !set) return set;
  }

  std::string out = "git signs commits and tags with " + quote(title) + " (" + scope.label + "):\n";
  for (const Setting& s : settings) out += "  " + s.name + " " + visible(s.value) + "\n";
  out += "allowed signers: " + visible(principal) + " in " + visible(allowedSignersPath()) + "\n";
  writeOut(out);
  return {};
}

Status disable(const Scope& scope) {
  Result<Json> state = loadState();
  if (!state) return state.error();
  Json& scopes = (*state)["scopes"];
  // Nothing was recorded for this scope, so there is nothing to undo, and the command succeeds.
  if (!scopes.contains(scope.key) || !scopes[scope.key].is_object()) {
    writeOut("git signing is not set up by dorv in the " + scope.label + "; nothing changed\n");
    return {};
  }
  const Json entry = scopes[scope.key];
  std::string out = "git signing through dorv is off (" + scope.label + "):\n";
  if (entry.contains("settings") && entry["settings"].is_object()) {
    for (const auto& [name, setting] : entry["settings"].items()) {
      if (!setting.is_object() || !setting.contains("set") || !setting["set"].is_string()) continue;
      Result<std::optional<std::string>> current = gitGet(scope, name);
      if (!current) return current.error();
      // Only a setting that still equals what dorv set is touched; one the user has changed since
      // is reported and left alone.
      if (!*current || **current != setting["set"].get<std::string>()) {
        out += "  " + visible(name) + " left as it is (changed since)\n";
        continue;
      }
      const Json previous = setting.contains("previous") ? setting["previous"] : Json(nullptr);
      // A string previous value is restored; null (unset before) or any other type leads to
      // unsetting.
      if (previous.is_string()) {
        if (Status s = gitSet(scope, name, previous.get<std::string>()); !s) return s;
        out += "  " + visible(name) + " " + visible(previous.get<std::string>()) + " again\n";
      } else {
        if (Status s = gitUnset(scope, name); !s) return s;
        out += "  " + visible(name) + " removed\n";
      }
    }
  }
  // The entry is removed first, so the key search below sees only the other scopes.
  scopes.erase(scope.key);

  const std::string keyLine = entry.contains("key") && entry["key"].is_string()
                                  ? entry["key"].get<std::string>()
                                  : std::string();
  bool keyStillUsed = false;
  for (const auto& [where, other] : scopes.items()) {
    // Another scope with the same key line keeps the allowed-signers line in place.
    if (other.is_object() && other.contains("key") && other["key"] == keyLine) keyStillUsed = true;
  }
  if (!keyLine.empty() && !keyStillUsed) {
    Result<std::string> signers = readOptional(allowedSignersPath());
    if (!signers) return signers.error();
    const std::string kept = withoutSignerLine(*signers, keyLine);
    // The file is rewritten only when a line was actually removed.
    if (kept != *signers) {
      if (Status s = writeFileAtomic(allowedSignersPath(), kept, 0600); !s) return s;
      out += "allowed signers: its line removed from " + visible(allowedSignersPath()) + "\n";
    }
  }
  // State is saved last, so if an earlier step fails, the entry stays and --off can be run again.
  if (Status s = saveState(*state); !s) return s;
  writeOut(out);
  return {};
}

// True for ssh-keygen's sign operation, written "-Ysign" or "-Y sign"; only then is the agent
// checked.
bool signing(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-Ysign") return true;
    if (args[i] == "-Y" && i + 1 < args.size() && args[i + 1] == "sign") return true;
  }
  return false;
}

}  // namespace

// Flags may come in any order; any other "--" word is a usage error. --off takes no name, and
// otherwise exactly one name is required, so "a b" and "--off a" both fail.
Result<GitSigningArguments> scanGitSigningArguments(const std::vector<std::string>& args) {
  GitSigningArguments out;
  std::vector<std::string> positionals;
  for (const std::string& a : args) {
    if (a == "--local") {
      out.local = true;
    } else if (a == "--off") {
      out.off = true;
    } else if (a.rfind("--", 0) == 0) {
      return Error(kUsage);
    } else {
      positionals.push_back(a);
    }
  }
  if (out.off ? !positionals.empty() : positionals.size() != 1) return Error(kUsage);
  if (!out.off) out.name = positionals.front();
  return out;
}

std::string withSignerLine(std::string_view text, std::string_view principal,
                           std::string_view keyLine) {
  // For principal "a@x" and key "ssh-ed25519 AAAA" the line is `a@x namespaces="git" ssh-ed25519
  // AAAA`.
  const std::string line = std::string(principal) + " namespaces=\"git\" " + std::string(keyLine);
  bool placed = false;
  std::string out = eachLine(text, [&](std::string_view l) -> std::optional<std::string> {
    if (!lineHoldsKey(l, keyLine)) return std::string(l);
    // Any later line for the same key is dropped, leaving exactly one.
    if (placed) return std::nullopt;
    placed = true;
    return line;
  });
  if (!placed) out += line + "\n";
  return out;
}

std::string withoutSignerLine(std::string_view text, std::string_view keyLine) {
  // Removes every line holding the key, whatever its principal.
  return eachLine(text, [&](std::string_view l) -> std::optional<std::string> {
    if (lineHoldsKey(l, keyLine)) return std::nullopt;
    return std::string(l);
  });
}

Status cmdGitSigning(const std::vector<std::string>& args) {
  Result<GitSigningArguments> scanned = scanGitSigningArguments(args);
  if (!scanned) return scanned.error();
  Result<Scope> scope = resolveScope(scanned->local);
  if (!scope) return scope.error();
  // The scope is resolved first, so --local outside a repository fails before the vault is opened.
  return scanned->off ? disable(*scope) : enable(*scanned, *scope);
}

bool invokedAsSigningProgram(std::string_view argv0) {
  const auto slash = argv0.find_last_of('/');
  // Only the base name after the last '/' is compared, so the install directory does not matter.
  return argv0.substr(slash == std::string_view::npos ? 0 : slash + 1) == kSigningProgramName;
}

int runSigningProgram(int argc, char** argv) {
  // Drops argv[0]; when argc is 0 the argument list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (signing(args)) {
    const std::string socket = agentSocketPath();
    // Only the connection is tested, and the client is dropped at once; an agent that does not
    // answer gives status 1.
    if (Result<AgentClient> agent = AgentClient::connect(socket); !agent) {
      writeErr(std::string(kSigningProgramName) + ": dorv's agent does not answer at " +
               visible(socket) +
               " — start it with `dorv agent`, or once for good with `dorv setup`\n");
      return 1;
    }
    ::setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
  }
  std::vector<char*> argp;
  // ssh-keygen gets the original arguments with its own name as argv[0]; execvp searches PATH.
  std::string name = "ssh-keygen";
  argp.push_back(name.data());
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  ::execvp(argp[0], argp.data());
  // execvp returns only on failure, and errno is saved before writeErr can change it.
  const int err = errno;
  writeErr(std::string(kSigningProgramName) + ": " +
           osError("could not run", "ssh-keygen", err).message() + "\n");
  // ENOENT maps to 127; every other exec failure maps to 126.
  return err == ENOENT ? kNotFoundStatus : kNotExecutableStatus;
}

}  // namespace dorv
