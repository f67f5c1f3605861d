// The OpenSSH client's configuration language, as far as dorv writes and
// reads it: how the client splits a line into words, how a path must be
// written so that the client reads it back, the Include line that points the
// client at the agent's host entries, and what a user's ssh_config says about
// that line.
//
// A line is a keyword, then blanks or one "=" (with blanks around it), then
// its arguments; a line whose first non-blank character is "#" is a comment.
// Keywords are read in any letter case. Arguments are split at blanks and
// tabs; double and single quotes group a word and are removed; a backslash
// escapes a quote, a backslash, or (outside quotes) a blank.
//
// Include names glob(3) patterns. The block `dorv setup` puts in front of
// ~/.ssh/config (a file created 0600 in a directory created 0700):
//
//   # dorv-managed SSH hosts (added by `dorv setup`)
//   <the Include line, from includeLine>
//   <empty line>
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace dorv {

// The client's words of one configuration line (after the keyword, or the
// whole line): split at blanks and tabs, double and single quotes removed,
// backslash escaping a quote, a backslash, or (outside quotes) a blank. No
// words for an unterminated quote.
std::optional<std::vector<std::string>> configWords(std::string_view line);

// A configuration line: its keyword in lower case (empty for a blank line or
// a comment) and its arguments as the client reads them. Arguments with an
// unterminated quote are split at white space as they stand.
struct ConfigLine {
  std::string keyword;
  std::vector<std::string> args;
};
ConfigLine readConfigLine(std::string_view line);

// A path as an IdentityAgent or IdentityFile value: "%" doubled (the client
// expands % tokens in both), and a path holding white space, a quote or a
// backslash in double quotes, with backslashes and double quotes escaped. An
// error for a path the client cannot read back: a control character, or
// "${", which the client expands and cannot escape.
Result<std::string> sshConfigPath(std::string_view path);

// The Include argument, as the client reads it after its own quoting, for a
// file pattern in `directory`: the directories' glob characters and
// backslashes escaped for glob(3), so that only `pattern` matches.
std::string includeArgument(std::string_view directory, std::string_view pattern);

// "Include <glob>" for a file pattern whose last component is the only glob:
// the directories are matched literally. Written as it is when nothing needs
// quoting; else in double quotes, with glob characters and backslashes of the
// directories escaped for glob(3) and then for the client's quoting. An error
// for a control character.
Result<std::string> includeLine(std::string_view directory, std::string_view pattern);

// Puts the Include block (above) in front of the file's content unless
// `includeLine`, or one of `sameInclude` (other lines naming the same files,
// such as the unquoted form an earlier setup wrote), occurs anywhere in it;
// true when it added the block. A missing file counts as empty; its
// directory is made (0700) when missing. A symbolic link is kept and its
// target rewritten; the file is replaced atomically, keeping its mode.
Result<bool> ensureIncludeLine(const std::string& path, const std::string& includeLine,
                               std::span<const std::string> sameInclude = {});

// What `Include` lines and `Host`/`Match` blocks of an ssh_config say about
// the agent's Include line.
struct IncludeState {
  bool present = false;       // the exact glob is included
  bool insideBlock = false;   // ... but after a Host or Match line
  std::string otherDorvGlob;  // another conf.d glob of dorv, when included instead
  std::vector<std::string> earlierAgentSettings;  // "line N: IdentityAgent …" before it
};
// `glob` is the Include argument as the client reads it (includeArgument).
IncludeState inspectSshConfig(std::string_view text, std::string_view glob);

}  // namespace dorv
