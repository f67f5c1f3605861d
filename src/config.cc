/*
 * Finds, reads, checks and writes the local account record. loadConfig checks that neither the
 * directory nor the file can be written by group or others, then reads the file, parses it through
 * parseConfig and wipes the raw text. Config::save creates the directory, resolves symlinks,
 * serialises the record and writes it atomically, wiping the serialised copy afterwards. The key
 * helpers decode base64 fields and accept only 32 bytes, and resolveServer picks a server by a
 * fixed order of precedence.
 */
#include "config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base64.h"
#include "file_util.h"
#include "json_read.h"
#include "text.h"

namespace dorv {
namespace {

// An unset variable and an empty one both give "". So an empty XDG_CONFIG_HOME falls back to HOME.
std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The config file's own string form: besides JSON's escapes, <, >, &, U+2028
// and U+2029 are written escaped and an invalid byte as \ufffd.
void appendConfigString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const DecodedChar c = decodeUtf8(s, i);
    const auto cp = c.codepoint;
    if (cp < 0) {
      out += "\\ufffd";
    } else if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&') {
      out += "\\u00";
      out.push_back(kHex[cp >> 4]);
      out.push_back(kHex[cp & 0xf]);
    } else if (cp == 0x2028) {
      out += "\\u2028";
    } else if (cp == 0x2029) {
      out += "\\u2029";
    } else {
      // Any other character is copied as its original bytes, so valid non-ASCII text such as "é"
      // is kept unescaped.
      out.append(s.substr(i, c.length));
    }
    i += c.length;
  }
  out.push_back('"');
}

}  // namespace

std::string configDir() {
  if (std::string xdg = envOrEmpty("XDG_CONFIG_HOME"); !xdg.empty()) {
    return joinPath({xdg, "dorv"});
  }
  return joinPath({envOrEmpty("HOME"), ".config", "dorv"});
}

std::string configPath() {
  return joinPath({configDir(), "config.json"});
}

std::string serializeConfig(const Config& c) {
  // This array fixes the key order of the output. The pointers refer to the record's own strings,
  // and only the last entry ends without a comma.
  const std::pair<const char*, const std::string*> fields[] = {
      {"server", &c.Server},     {"username", &c.Username},
      {"token", &c.Token},       {"tokenExpiresAt", &c.TokenExpiresAt},
      {"userPriv", &c.UserPriv}, {"masterPub", &c.MasterPub}};
  std::string out = "{\n";
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    out += "  \"";
    out += fields[i].first;
    out += "\": ";
    appendConfigString(out, *fields[i].second);
    out += i + 1 < std::size(fields) ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

Result<Config> parseConfig(std::string_view text) {
  Result<Json> doc = parseJson(text);
  if (!doc) return doc.error();
  Config c;
  // Each textField ties a key to the member it fills. On failure the partly filled record is
  // dropped and only the error is returned.
  Status s =
      readJsonObject(*doc, "Config",
                     {textField("server", c.Server), textField("username", c.Username),
                      textField("token", c.Token), textField("tokenExpiresAt", c.TokenExpiresAt),
                      textField("userPriv", c.UserPriv), textField("masterPub", c.MasterPub)});
  if (!s) return s.error();
  return c;
}

namespace {

Status refuseWritableByOthers(const std::string& path) {
  struct stat st {};
  // Any stat failure counts as absent here; readFile later reports the actual problem.
  if (::stat(path.c_str(), &st) != 0) return {};  // absent: nothing to trust yet
  // Only the group-write and other-write bits are refused; a mode such as 0644 passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  return Error("refusing " + path +
               ": other users can write to it and could plant a server that receives your "
               "password — fix with `chmod go-w " +
               path + "`");
}

}  // namespace

Result<Config> loadConfig() {
  const std::string path = configPath();
  // The directory is checked before the file: anyone who can write to the directory can replace
  // the file, whatever the file's own mode.
  if (Status s = refuseWritableByOthers(configDir()); !s) return s.error();
  if (Status s = refuseWritableByOthers(path); !s) return s.error();
  Result<std::string> text = readFile(path);
  if (!text) {
    // Only a missing file becomes the empty record. Every other read error is returned.
    if (text.error().kind() == kNotFound) return Config{};
    return text.error();
  }
  Result<Config> config = parseConfig(*text);
  // The raw text holds the token and the private key. It is wiped whether parsing succeeded or
  // not.
  wipe(*text);
  return config;
}

Status Config::save() const {
  if (Status s = makeDirs(configDir(), 0700); !s) return s;
  // A symbolic link stays a link: the file it points to gets the new record.
  Result<std::string> target = followSymlinks(configPath());
  if (!target) return target.error();
  std::string text = serializeConfig(*this);
  Status s = writeFileAtomic(*target, text, 0600);
  wipe(text);
  return s;
}

Status requireAuth(const Config& config) {
  if (config.Token.empty()) return Error("not logged in — run `dorv login` first");
  return {};
}

Result<SecureBytes> userPrivKey(const Config& config) {
  Result<SecureBytes> key = b64decodeSecret(config.UserPriv);
  // A decoding failure and a wrong length give the same message.
  if (!key || key->size() != 32) return Error("missing or invalid local key — run `dorv login`");
  return key;
}

Result<std::string> masterPubKey(const Config& config) {
  Result<std::string> key = b64decode(config.MasterPub);
  if (!key || key->size() != 32) return Error("missing master public key — run `dorv login`");
  return key;
}

std::string resolveServer(const std::vector<std::string>& args, const Config& config) {
  // Stopping at i + 1 means a "--server" with no value after it is ignored, and the lookup falls
  // through to the saved server. Only the two-word form is recognised; "--server=x" is not.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--server") return args[i + 1];
  }
  if (!config.Server.empty()) return config.Server;
  if (std::string env = envOrEmpty("DORV_SERVER"); !env.empty()) return env;
  return kDefaultServer;
}

}  // namespace dorv
