/*
 * Reads and writes the OpenSSH client's configuration lines. configWords and readConfigLine split
 * a line the way the client does. sshConfigPath, includeArgument and includeLine produce text the
 * client reads back as the intended path. ensureIncludeLine puts the Include block in front of a
 * config file, and inspectSshConfig reports where an Include with a given argument appears.
 * Because inspectSshConfig compares the arguments readConfigLine produces, a line written by
 * includeLine is found when includeArgument's result is passed as the glob.
 */
#include "ssh_config.h"

#include <sstream>

#include "file_util.h"
#include "text.h"

namespace dorv {
namespace {

// The first line of the block ensureIncludeLine writes; the test's kBlock repeats it word for
// word, so the two must change together.
constexpr const char* kIncludeComment = "# dorv-managed SSH hosts (added by `dorv setup`)\n";

}  // namespace

std::optional<std::vector<std::string>> configWords(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    std::string word;
    char inQuote = 0;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        const char n = line[i + 1];
        // Only these escapes are consumed. Any other, such as "\q", keeps its backslash and leaves
        // the next character to the following iteration, so "a\qb" stays "a\qb". A backslash as
        // the last character is also kept as it stands.
        if (n == '\'' || n == '"' || n == '\\' || (inQuote == 0 && n == ' ')) {
          word += n;
          ++i;
        } else {
          word += c;
        }
      } else if (inQuote == 0 && (c == ' ' || c == '\t')) {
        break;
      } else if (inQuote == 0 && (c == '"' || c == '\'')) {
        // A quote opens mid-word without ending the word, so 'it''s' reads as "its".
        inQuote = c;
      } else if (inQuote != 0 && c == inQuote) {
        inQuote = 0;
      } else {
        word += c;
      }
    }
    // An unterminated quote voids the whole line, not only its last word.
    if (inQuote != 0) return std::nullopt;
    words.push_back(std::move(word));
  }
  return words;
}

ConfigLine readConfigLine(std::string_view line) {
  std::string text(trimWhiteSpace(line));
  if (text.empty() || text[0] == '#') return {};
  // The keyword ends at the first blank, tab or "=", so "Include=/a" yields "include".
  const auto end = text.find_first_of(" \t=");
  ConfigLine read{lowerCase(text.substr(0, end)), {}};
  if (end != std::string::npos) {
    std::string rest = text.substr(end);
    // Skips the whole run of blanks, tabs and "=" after the keyword, such as " = " in "Include =
    // /a b".
    const auto start = rest.find_first_not_of(" \t=");
    rest = start == std::string::npos ? "" : rest.substr(start);
    if (std::optional<std::vector<std::string>> words = configWords(rest)) {
      read.args = std::move(*words);
    } else {
      // Fallback for an unterminated quote: a plain white-space split that keeps the quote
      // characters, giving "\"/open" and "b".
      std::istringstream plain(rest);
      for (std::string word; plain >> word;) read.args.push_back(word);
    }
  }
  return read;
}

Result<std::string> sshConfigPath(std::string_view path) {
  // "${" is refused outright because the client expands it and offers no escape; "$HOME" alone
  // passes through untouched.
  if (hasControlCharacter(path) || path.find("${") != std::string_view::npos) {
    return Error("the OpenSSH client cannot read the path " + quote(path) +
                 " (a control character or \"${\")");
  }
  bool needsQuotes = false;
  std::string escaped;
  for (char c : path) {
    // "%" is doubled whether or not quoting follows, so "/home/100%/x" becomes "/home/100%%/x".
    if (c == '%') escaped += '%';
    if (c == '"' || c == '\\') escaped += '\\';
    if (c == '"' || c == '\'' || c == '\\' || c == ' ' || c == '\t') needsQuotes = true;
    escaped += c;
  }
  return needsQuotes ? "\"" + escaped + "\"" : escaped;
}

std::string includeArgument(std::string_view directory, std::string_view pattern) {
  // glob(3) reads a backslash as escaping the next character.
  std::string globbed;
  for (char c : directory) {
    // For example, directory "/run/[x]*" becomes "/run/\[x]\*". The pattern is appended unescaped,
    // so it stays the only glob.
    if (c == '\\' || c == '*' || c == '?' || c == '[') globbed += '\\';
    globbed += c;
  }
  return globbed + "/" + std::string(pattern);
}

Result<std::string> includeLine(std::string_view directory, std::string_view pattern) {
  const std::string argument = includeArgument(directory, pattern);
  if (hasControlCharacter(argument)) {
    return Error("the OpenSSH client cannot read the path " + quote(argument) +
                 " (a control character)");
  }
  // A directory holding a glob character now holds a backslash, so it always takes the quoted
  // form.
  if (argument.find_first_of("\\\"' \t") == std::string::npos) return "Include " + argument;
  std::string quoted = "\"";
  // Each backslash is doubled again here. "/run/b\s" thus reaches the line with four backslashes,
  // which configWords halves back to includeArgument's two.
  for (char c : argument) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "Include " + quoted + "\"";
}

Result<bool> ensureIncludeLine(const std::string& path, const std::string& includeLine,
                               std::span<const std::string> sameInclude) {
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status s = makeDirs(path.substr(0, slash), 0700); !s) return s.error();
  }
  std::string text;
  if (Result<std::string> read = readFile(path); read) {
    text = std::move(*read);
  } else if (read.error().kind() != kNotFound) {
    return read.error();
  }
  // This is a plain substring search, so the line counts as present inside a comment or after a
  // Host block, and nothing is written.
  if (text.find(includeLine) != std::string::npos) return false;
  for (const std::string& line : sameInclude) {
    // Empty entries are skipped because an empty string is found in every text.
    if (!line.empty() && text.find(line) != std::string::npos) return false;
  }
  const std::string block = std::string(kIncludeComment) + includeLine + "\n\n";
  // The block goes in front of the unchanged old text; 0600 is the mode a newly created file gets.
  if (Status s = replaceFileContent(path, block + text, 0600); !s) return s.error();
  return true;
}

IncludeState inspectSshConfig(std::string_view text, std::string_view glob) {
  IncludeState state;
  bool inBlock = false;
  std::vector<std::string> agentSettings;
  std::size_t number = 0;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    ++number;
    const ConfigLine read = readConfigLine(line);
    // Once set, inBlock is never cleared, so any Include after the first Host or Match line counts
    // as inside a block.
    if (read.keyword == "host" || read.keyword == "match") inBlock = true;
    // Agent settings are collected only until the glob is first found; later ones, such as an
    // IdentityAgent after the Include, are not reported.
    if ((read.keyword == "identityagent" || read.keyword == "identitiesonly") && !state.present) {
      agentSettings.push_back("line " + std::to_string(number) + ": " +
                              std::string(trimWhiteSpace(line)));
    }
    if (read.keyword != "include") continue;
    for (const std::string& arg : read.args) {
      // Each argument is compared as readConfigLine unquoted it, so the quoted and plain forms of
      // the same path both match.
      if (arg == glob && !state.present) {
        state.present = true;
        state.insideBlock = inBlock;
        state.earlierAgentSettings = agentSettings;
      } else if (arg.find("dorv") != std::string::npos && arg.ends_with("/conf.d/*.conf")) {
        state.otherDorvGlob = arg;
      }
    }
  }
  // Without the Include, every agent setting in the file is reported.
  if (!state.present) state.earlierAgentSettings = agentSettings;
  return state;
}

}  // namespace dorv
