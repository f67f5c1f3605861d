// dorv git-signing: git set up once to sign commits and tags with one vault
// SSH key served by `dorv agent`, and the program git runs to sign.
//
// `dorv git-signing NAME [--local]` picks the ssh_key record as `dorv ssh`
// does and sets, in git's global configuration (--local: the current
// repository's), printing each:
//   gpg.format                  ssh
//   user.signingKey             key::<type> <base64>
//   commit.gpgSign              true
//   tag.gpgSign                 true
//   gpg.ssh.allowedSignersFile  <configDir>/allowed_signers
//   gpg.ssh.program             <this executable's directory>/dorv-ssh-keygen
// What each setting held before is kept in <configDir>/git-signing.json:
//   {"scopes": {"global" | "<absolute git directory>":
//     {"key": "<type> <base64>",
//      "settings": {"<name>": {"set": "<value>", "previous": "<value>" | null}}}}}
// `dorv git-signing --off [--local]` puts back the previous value of every
// setting that still holds dorv's (and unsets those that had none), and
// removes the key's allowed-signers line unless another scope still uses it.
//
// The allowed-signers file, OpenSSH's format (ssh-keygen(1) ALLOWED SIGNERS),
// one line per key, the lines of other keys kept as they are:
//   <principal> namespaces="git" <type> <base64>
// with git's user.email as the principal, or "*" when it is unset.
//
// Both files are read as readPrivateFile (private_dir.h) reads them: only a
// regular file of at most kMaxPrivateFileBytes; a symbolic link, a FIFO or a
// device in its place is an error ("<path>: not a regular file", or "open
// <path>: too many levels of symbolic links" for a link), never followed or
// waited on. A missing file is empty.
//
// dorv-ssh-keygen is a second name of this program. It runs OpenSSH's
// ssh-keygen with its arguments; when asked to sign (-Y sign) it first points
// SSH_AUTH_SOCK at dorv's agent socket (worked out as the agent works it out,
// whatever the caller's environment holds) and, when no agent answers there,
// fails with one line naming the socket. Verification passes straight through.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace dorv {

inline constexpr const char* kSigningProgramName = "dorv-ssh-keygen";
inline constexpr const char* kAllowedSignersFileName = "allowed_signers";
inline constexpr const char* kGitSigningStateFileName = "git-signing.json";

struct GitSigningArguments {
  std::string name;
  bool local = false;
  bool off = false;
};
// NAME [--local], or --off [--local], the flags anywhere.
Result<GitSigningArguments> scanGitSigningArguments(const std::vector<std::string>& args);

// The allowed-signers text with one line for `keyLine` ("<type> <base64>"):
// a line whose key is that key is replaced in place, else the line is added
// at the end; every other line stays as it was.
std::string withSignerLine(std::string_view text, std::string_view principal,
                           std::string_view keyLine);
// The text without any line whose key is `keyLine`.
std::string withoutSignerLine(std::string_view text, std::string_view keyLine);

// Whether the program name (argv[0]) is the signing program's.
bool invokedAsSigningProgram(std::string_view argv0);
// Runs ssh-keygen as described above; returns only when it could not be run
// (or the agent is not there), with the exit status to end with.
int runSigningProgram(int argc, char** argv);

}  // namespace dorv
