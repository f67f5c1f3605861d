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
// The two paths are written by sshConfigPath (ssh_config.h), so that the
// client reads them back exactly; a path it cannot read back is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "payload.h"

namespace dorv {

inline constexpr const char* kHostsFileName = "hosts.conf";
inline constexpr const char* kHostsHeader = "# managed by dorv agent — do not edit\n\n";

// The SSH fields of a record, as they reach a Host block or ssh's command line.
struct HostFields {
  std::string host, user, port;
  std::vector<std::string> options;  // from options()
};
HostFields hostFields(const payload& p);

// What makes a record's SSH fields unfit for a host entry: a control
// character would end the line or steer the client's parser; a Host, Match or
// Include option would open a block or file that applies beyond this record;
// a keyword that is not a plain word (the client strips quotes from keywords,
// so "\"Match\"" is Match) cannot be checked.
struct HostFieldFault {
  enum Kind { kControlCharacter, kScopedKeyword, kKeywordNotPlain };
  Kind kind;
  std::string field;    // "hostname", "user", "port", or "option N" (from 1)
  std::string keyword;  // the option's keyword, for kScopedKeyword
};
// The first fault, checking hostname, user, port, then each option in order.
// With `keywords` false only control characters are looked for (ssh's own
// command line refuses Host, Match and Include options itself).
std::optional<HostFieldFault> checkHostFields(const HostFields& fields, bool keywords = true);
// The agent's wording: "hostname holds a control character", "option 2 uses
// the keyword match", "option 1 has a keyword that is not a plain word".
std::string describe(const HostFieldFault& fault);

// Trimmed, lower-cased, every run of characters outside [a-z0-9._-] turned
// into one "-" (characters, not bytes), leading and trailing "-" removed.
std::string slugify(std::string_view title);

// The Host alias a record is served under, which is also its key file's name
// (alias + ".pub"): the record's own "alias" when it is one Host pattern and
// one file name (ASCII letters, digits, ".", "_" and "-", and not "." or
// ".."), else slugify(title). Empty when neither gives one: the record then
// has no host entry.
struct HostAlias {
  std::string alias;
  bool replaced = false;  // the record's own alias was set but not usable
};
HostAlias hostAliasFor(std::string_view recordAlias, std::string_view title);

// The record's option lines "k v", trimmed, in payload order; elements that
// are not objects, or whose k is empty or not text, are skipped.
std::vector<std::string> options(const payload& p);

// One Host block, every line ending in "\n" (format above). The paths are
// given already written by sshConfigPath (ssh_config.h).
std::string hostBlock(std::string_view alias, const HostFields& fields,
                      std::string_view publicKeyValue, std::string_view socketValue);

// The name the OpenSSH client looks up in its known-hosts files when it
// connects through the Host block that hostBlock writes for `alias`: the
// first HostKeyAlias an option sets, as it stands; else the host name (the
// record's, else the first HostName option, else the alias) with the port the
// client reads (the record's, else the first Port option; "022" is port 22),
// as knownHostsName writes them.
std::string clientKnownHostsName(std::string_view alias, const HostFields& fields);

// One Host block of hosts.conf as the agent wrote it.
struct HostEntry {
  std::string alias;
  std::string identityFile;    // as the client reads it ("%%" undone)
  std::string hostName, port;  // empty when the block has none
};
std::vector<HostEntry> readHostEntries(std::string_view hostsText);

}  // namespace dorv
