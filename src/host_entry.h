// SSH host entries made from vault records: the host alias made from a title,
// the extra client options a record carries, and one OpenSSH client Host block.
//
// A record's payload may hold "options": a list of {"k": keyword, "v": value}
// objects; each becomes one option line "keyword value".
//
// hosts.conf, as the agent writes it:
//
//   # managed by dorv agent — do not edit
//   <empty line>
//   Host <alias>
//       HostName <hostname>          (when not empty)
//       User <user>                  (when not empty)
//       Port <port>                  (when not empty and not "22")
//       <option line>                (one per option, in payload order)
//       IdentityAgent <socket path>
//       IdentitiesOnly yes
//       IdentityFile <public key file>
//   <empty line between blocks>
//
// The two paths are written as they are, unless they hold white space, a
// double quote or "%": then "%" is doubled (the client expands % tokens in
// both) and a path with white space or a quote goes in double quotes, with
// backslashes and quotes escaped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "payload.h"

namespace dorv {

// Trimmed, lower-cased, every run of characters outside [a-z0-9._-] turned
// into one "-" (characters, not bytes), leading and trailing "-" removed.
std::string slugify(std::string_view title);

// The record's option lines "k v", trimmed, in payload order; elements that
// are not objects, or whose k is empty or not text, are skipped.
std::vector<std::string> options(const payload& p);

// One Host block, every line ending in "\n" (format above).
std::string hostBlock(std::string_view alias, const payload& p, std::string_view publicKeyPath,
                      std::string_view socketPath);

// A path as an IdentityAgent or IdentityFile value (quoting rule above).
std::string sshConfigPath(std::string_view path);

}  // namespace dorv
