// dorv run: a program started with secrets of the vault in its environment.
// Every reference is resolved first, from one listing, each record opened
// once; then dorv replaces itself with the program, so that its exit status
// and signals are the program's and nothing of dorv's memory remains.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <sodium.h>

#include "commands.h"
#include "env_reference.h"
#include "file_util.h"
#include "listing_copy.h"
#include "output.h"
#include "record_field.h"
#include "record_match.h"
#include "secure_buffer.h"
#include "session.h"
#include "text.h"

extern char** environ;

namespace dorv {
namespace {

constexpr const char* kUsage =
    "usage: dorv run [--env NAME=REF]... [--env-file FILE]... [--] COMMAND [ARG...]";

// An env file larger than this is refused before it is read whole.
constexpr std::size_t kMaxEnvFileBytes = 1 << 20;
// More variables than this from all sources together are refused.
constexpr std::size_t kMaxRunVariables = 10000;

// One variable to set, the later source having replaced the earlier.
struct Variable {
  std::string name;
  std::string value;  // a reference, or a value given as it is
  ~Variable() { wipe(value); }
};

class Variables {
 public:
  Status set(std::string name, std::string_view value) {
    if (!isValidEnvName(name)) return Error(name + ": not a valid variable name");
    if (auto it = index_.find(name); it != index_.end()) {
      Variable& v = list_[it->second];
      wipe(v.value);
      v.value.assign(value);
      return {};
    }
    if (list_.size() >= kMaxRunVariables) {
      return Error("more than " + std::to_string(kMaxRunVariables) + " variables");
    }
    index_.emplace(name, list_.size());
    list_.push_back(Variable{std::move(name), std::string(value)});
    return {};
  }
  std::vector<Variable>& list() { return list_; }

 private:
  std::map<std::string, std::size_t> index_;
  std::vector<Variable> list_;
};

// A whole file into a text that wipes itself as it grows and when it goes.
Result<SecureBytes> readSecretFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return osError("open", path, errno);
  std::string text;
  struct Wiped {
    std::string& text;
    ~Wiped() { wipeBuffer(text); }
  } wiped{text};
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      sodium_memzero(buf, sizeof buf);
      return osError("read", path, err);
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > kMaxEnvFileBytes - text.size()) {
      sodium_memzero(buf, sizeof buf);
      return Error(path + ": larger than " + std::to_string(kMaxEnvFileBytes) + " bytes");
    }
    appendWiping(text, std::string_view(buf, static_cast<std::size_t>(n)));
  }
  sodium_memzero(buf, sizeof buf);
  return SecureBytes(text);
}

struct Options {
  std::vector<std::string> envs;
  std::vector<std::string> files;
  std::vector<std::string> command;
  ListingCopyOptions listing;
};

Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  std::size_t i = 0;
  Result<ListingCopyOptions> listing = parseListingCopyOptions(args, 0, i);
  if (!listing) return listing.error();
  o.listing = *listing;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--env" || a == "--env-file") {
      if (i + 1 >= args.size()) return Error(a + " needs a value");
      (a == "--env" ? o.envs : o.files).push_back(args[++i]);
    } else if (a.starts_with("--env=")) {
      o.envs.push_back(a.substr(6));
    } else if (a.starts_with("--env-file=")) {
      o.files.push_back(a.substr(11));
    } else if (a.size() > 1 && a.front() == '-') {
      return Error("unknown option " + quote(a) + " — put -- before a command that begins with -");
    } else {
      break;
    }
  }
  o.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (o.command.empty()) return Error(kUsage);
  return o;
}

// Every source, later over earlier: dorv's own environment (the variables
// whose whole value is a reference), each file in order, each --env.
Result<Variables> gatherVariables(const Options& o) {
  Variables vars;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || !isReference(text.substr(eq + 1))) continue;
    if (Status s = vars.set(std::string(text.substr(0, eq)), text.substr(eq + 1)); !s)
      return s.error();
  }
  for (const std::string& file : o.files) {
    Result<SecureBytes> text = readSecretFile(file);
    if (!text) return Error::wrap("could not read env file " + quote(file), text.error());
    Result<std::vector<EnvAssignment>> lines = parseDotenv(text->view());
    if (!lines) return Error(visible(file) + ": " + lines.error().message());
    for (EnvAssignment& a : *lines) {
      Status s = vars.set(a.name, a.value);
      wipe(a.value);
      if (!s) return s.error();
    }
  }
  for (const std::string& env : o.envs) {
    const std::size_t eq = env.find('=');
    if (eq == std::string::npos) return Error("--env " + quote(env) + ": expected NAME=REF");
    const std::string name = env.substr(0, eq);
    if (!isReference(std::string_view(env).substr(eq + 1))) {
      return Error(name + ": not a dorv:// reference");
    }
    if (Status s = vars.set(name, std::string_view(env).substr(eq + 1)); !s) return s.error();
  }
  return vars;
}

// Puts every reference's value in place of the reference, or fails naming
// the variable.
Status resolve(std::vector<Variable>& vars, const ListingCopyOptions& listing) {
  struct Pending {
    Variable* var;
    EnvReference ref;
  };
  std::vector<Pending> pending;
  for (Variable& v : vars) {
    if (!isReference(v.value)) continue;
    Result<EnvReference> ref = parseReference(v.value);
    if (!ref) return Error(v.name + ": " + ref.error().message());
    pending.push_back({&v, std::move(*ref)});
  }
  if (pending.empty()) return {};

  Result<Vault> vault = openVaultForScripts(listing);
  if (!vault) return Error(pending.front().var->name + ": " + vault.error().message());
  // Each record is opened once, however many variables name it.
  std::map<const credential*, RecordDocument> opened;
  for (Pending& p : pending) {
    Result<const credential*> found = findOneRecord(vault->records, p.ref.query, false);
    if (!found) return Error(p.var->name + ": " + found.error().message());
    auto it = opened.find(*found);
    if (it == opened.end()) {
      Result<RecordDocument> document = openRecordDocument(vault->secret, **found);
      if (!document) return Error(p.var->name + ": " + document.error().message());
      it = opened.emplace(*found, std::move(*document)).first;
    }
    SecureText value;
    Result<ValueForm> written = appendFieldValue(value, it->second, **found, p.ref.field);
    if (!written) return Error(p.var->name + ": " + written.error().message());
    // Sized once, so that no copy of the value is left behind by growth.
    wipe(p.var->value);
    std::string resolved;
    resolved.reserve(value.size());
    resolved.append(value.view());
    p.var->value.swap(resolved);
    wipe(resolved);
  }
  return {};
}

}  // namespace

Status cmdRun(const std::vector<std::string>& args) {
  Result<Options> options = parseOptions(args);
  if (!options) return options.error();
  Result<Variables> gathered = gatherVariables(*options);
  if (!gathered) return gathered.error();
  std::vector<Variable>& vars = gathered->list();
  if (Status s = resolve(vars, options->listing); !s) return s;
  for (const Variable& v : vars) {
    if (v.value.find('\0') != std::string::npos) {
      return Error(v.name + ": the value holds a NUL byte");
    }
  }

  // The environment: dorv's own, with each variable set replacing its name.
  std::vector<std::string> assigned;
  assigned.reserve(vars.size());
  struct Wiped {
    std::vector<std::string>& texts;
    ~Wiped() {
      for (std::string& t : texts) wipe(t);
    }
  } wiped{assigned};
  std::map<std::string_view, bool> replaced;
  for (const Variable& v : vars) {
    std::string entry;
    entry.reserve(v.name.size() + 1 + v.value.size());
    entry.append(v.name).append("=").append(v.value);
    assigned.push_back(std::move(entry));
    replaced.emplace(v.name, true);
  }
  std::vector<char*> envp;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (replaced.count(text.substr(0, text.find('='))) == 0) envp.push_back(*entry);
  }
  for (std::string& a : assigned) envp.push_back(a.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (std::string& a : options->command) argv.push_back(a.data());
  argv.push_back(nullptr);

  ::execvpe(argv[0], argv.data(), envp.data());
  const int err = errno;
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason.front() >= 'A' && reason.front() <= 'Z')
    reason.front() += 'a' - 'A';
  writeErr("error: could not run " + quote(options->command.front()) + ": " + reason + "\n");
  // Not found anywhere on PATH: 127, as a shell says; found but not runnable: 126.
  return Error::silentExit(err == ENOENT || err == ENOTDIR ? 127 : 126);
}

}  // namespace dorv
