// The local account record and its file.
//
// Location: $XDG_CONFIG_HOME/dorv/config.json when XDG_CONFIG_HOME is set and
// not empty, else $HOME/.config/dorv/config.json (".config/dorv" below the
// working directory when HOME is unset). Paths are cleaned lexically.
//
// File format, as written by save(): a JSON object holding all six keys in
// this order, empty values included:
//
//   {
//     "server": "http://127.0.0.1:8111",
//     "username": "alice",
//     "token": "...",
//     "tokenExpiresAt": "2026-12-16T10:00:00Z",
//     "userPriv": "<43 base64 characters>",
//     "masterPub": "<43 base64 characters>"
//   }
//
// with two-space indents, "\n" line ends and no newline after the closing
// brace. Strings escape <, >, & as \u003c, \u003e, \u0026, U+2028 and U+2029
// as \u2028 and \u2029, and bytes that are not valid UTF-8 as \ufffd.
// The directory has mode 0700 and the file 0600; the token and the device's
// private key are kept in it in the clear, guarded by those modes.
//
// Reading follows json_read.h; the JSON text null alone is the empty record.
#pragma once

#include <string>
#include <vector>

#include "file_util.h"
#include "result.h"
#include "secure_buffer.h"

namespace dorv {

struct Config {
  std::string Server;
  std::string Username;
  std::string Token;
  std::string TokenExpiresAt;
  std::string UserPriv;
  std::string MasterPub;

  // Writes the record atomically: a temporary file beside config.json (0600),
  // flushed to disk, then renamed over it. A failure leaves the old file as it
  // was. When config.json is a symbolic link, the file it points to is replaced.
  Status save() const;

  ~Config() {
    wipe(Token);
    wipe(UserPriv);
  }
  Config() = default;
  Config(const Config&) = default;
  Config& operator=(const Config&) = default;
  Config(Config&&) = default;
  Config& operator=(Config&&) = default;
};

std::string configDir();
std::string configPath();

// A missing file gives the empty record. A configuration directory or file
// that group or others can write is refused, naming the chmod that fixes it.
Result<Config> loadConfig();

std::string serializeConfig(const Config& config);
Result<Config> parseConfig(std::string_view text);

Status requireAuth(const Config& config);
Result<SecureBytes> userPrivKey(const Config& config);
Result<std::string> masterPubKey(const Config& config);

constexpr const char* kDefaultServer = "http://127.0.0.1:8111";

// The first "--server" (not the last argument) selects the argument after it;
// else the saved server, else $DORV_SERVER, else the local default.
std::string resolveServer(const std::vector<std::string>& args, const Config& config);

}  // namespace dorv
