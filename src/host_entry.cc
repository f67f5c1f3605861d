/*
 * Turns a vault record's payload into pieces of OpenSSH client configuration and reads those
 * pieces back. hostFields gathers hostname, user, port and the option lines that options builds.
 * checkHostFields decides whether those fields may go into a Host block, and hostBlock writes the
 * block. clientKnownHostsName works out, from the same fields, which known-hosts name the client
 * will check. hostAliasFor picks the Host alias, falling back to slugify. readHostEntries parses
 * hosts.conf text into one entry per Host line. Every function is pure, with no shared state.
 */
#include "host_entry.h"

#include <nlohmann/json.hpp>

#include "known_hosts.h"
#include "ssh_config.h"
#include "text.h"

namespace dorv {
namespace {

// Only lower-case letters are accepted because slugify lower-cases first; a decoded non-ASCII code
// point is above 127 and never matches.
bool isAliasChar(std::int32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// A missing or non-string member gives the empty string, so options treats a numeric "k" like an
// absent one.
std::string textMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return std::string(trimWhiteSpace(it->get_ref<const std::string&>()));
}

// ASCII letters and digits only, so quotes, backslashes and other punctuation in a keyword fail
// this check.
bool isPlainWord(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Worked example: "Prod Web (EU)" becomes "prod web (eu)", the loop builds "prod-web-eu-" (the
// blank and "(" form one run), and the trailing "-" is cut to give "prod-web-eu".
std::string slugify(std::string_view title) {
  const std::string lowered = lowerCase(trimWhiteSpace(title));
  std::string out;
  bool inRun = false;
  for (std::size_t i = 0; i < lowered.size();) {
    // The loop steps by the decoded length, so a multibyte character, or an invalid byte, counts
    // as one character and adds at most one "-".
    const DecodedChar c = decodeUtf8(lowered, i);
    if (isAliasChar(c.codepoint)) {
      out.push_back(static_cast<char>(c.codepoint));
      inRun = false;
    } else if (!inRun) {
      out.push_back('-');
      inRun = true;
    }
    i += c.length;
  }
  // A slug made only of dashes, or an empty one, has no such position, so the result is empty and
  // the record gets no alias.
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

HostAlias hostAliasFor(std::string_view recordAlias, std::string_view title) {
  if (recordAlias.empty()) return {slugify(title), false};
  // "." and ".." are refused because the alias also names the key file; every byte must then be an
  // ASCII letter, digit, ".", "_" or "-", and unlike slugify upper case is kept.
  bool usable = recordAlias != "." && recordAlias != "..";
  for (char c : recordAlias) {
    if (!usable) break;
    usable = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '.' || c == '_' || c == '-';
  }
  if (usable) return {std::string(recordAlias), false};
  // replaced is true only on this path, where an alias was set but not usable; the slug itself may
  // still be empty.
  return {slugify(title), true};
}

std::vector<std::string> options(const payload& p) {
  std::vector<std::string> out;
  const nlohmann::json* list = p.find("options");
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& element : *list) {
    if (!element.is_object()) continue;
    const std::string k = textMember(element, "k");
    if (k.empty()) continue;
    const std::string v = textMember(element, "v");
    // k and v are each trimmed, and the joined text is trimmed again, so a missing or empty v
    // gives just the keyword ("ForwardAgent") with no trailing blank.
    out.emplace_back(trimWhiteSpace(k + " " + v));
  }
  return out;
}

HostFields hostFields(const payload& p) {
  return {str(p, "hostname"), str(p, "user"), str(p, "port"), options(p)};
}

// Hostname, user and port are checked before any option, so a control character there is reported
// even when an option also fails.
std::optional<HostFieldFault> checkHostFields(const HostFields& fields, bool keywords) {
  const std::pair<const char*, const std::string*> named[] = {
      {"hostname", &fields.host}, {"user", &fields.user}, {"port", &fields.port}};
  for (const auto& [name, value] : named) {
    if (hasControlCharacter(*value))
      return HostFieldFault{HostFieldFault::kControlCharacter, name, {}};
  }
  for (std::size_t i = 0; i < fields.options.size(); ++i) {
    const std::string& entry = fields.options[i];
    // Option positions are counted from 1 in the reported field name.
    const std::string where = "option " + std::to_string(i + 1);
    if (hasControlCharacter(entry))
      return HostFieldFault{HostFieldFault::kControlCharacter, where, {}};
    if (!keywords) continue;
    // The keyword runs up to the first blank, tab or "=", or covers the whole entry when there is
    // none, so "Include=/etc/passwd" yields "Include".
    const std::string keyword = entry.substr(0, entry.find_first_of(" \t="));
    for (const char* scoped : {"host", "match", "include"}) {
      // The comparison ignores case, but the fault keeps the keyword as written, so describe
      // reports "Include" rather than "include".
      if (lowerCase(keyword) == scoped) {
        return HostFieldFault{HostFieldFault::kScopedKeyword, where, keyword};
      }
    }
    // This comes after the scoped check, so a quoted "\"Match\"" slips past that check and is
    // caught here instead.
    if (!isPlainWord(keyword)) return HostFieldFault{HostFieldFault::kKeywordNotPlain, where, {}};
  }
  return std::nullopt;
}

std::string describe(const HostFieldFault& fault) {
  switch (fault.kind) {
    case HostFieldFault::kControlCharacter:
      return fault.field + " holds a control character";
    case HostFieldFault::kScopedKeyword:
      return fault.field + " uses the keyword " + fault.keyword;
    case HostFieldFault::kKeywordNotPlain:
      return fault.field + " has a keyword that is not a plain word";
  }
  // Reached only for a kind value outside the enumeration.
  return fault.field;
}

// Lines are trimmed, then split at the first space; a line with no space, such as a lone "Host" or
// a blank line, is skipped. HostName, Port and IdentityFile lines that come before any Host line
// are ignored.
std::vector<HostEntry> readHostEntries(std::string_view hostsText) {
  std::vector<HostEntry> hosts;
  std::size_t start = 0;
  while (start < hostsText.size()) {
    std::size_t end = hostsText.find('\n', start);
    if (end == std::string_view::npos) end = hostsText.size();
    const std::string_view body = trimWhiteSpace(hostsText.substr(start, end - start));
    // The last line needs no line feed: end is then the text's size, and start moves past it.
    start = end + 1;
    const auto space = body.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string keyword = lowerCase(body.substr(0, space));
    const std::string_view value = trimWhiteSpace(body.substr(space + 1));
    if (keyword == "host") {
      hosts.push_back({std::string(value), "", "", ""});
    } else if (keyword == "hostname" && !hosts.empty()) {
      hosts.back().hostName = std::string(value);
    } else if (keyword == "port" && !hosts.empty()) {
      hosts.back().port = std::string(value);
    } else if (keyword == "identityfile" && !hosts.empty()) {
      const auto words = configWords(value);
      // When the value unquotes to exactly one word, that word is used; otherwise the raw value is
      // kept.
      std::string file = words && words->size() == 1 ? words->front() : std::string(value);
      std::string undone;
      // Each "%%" becomes one "%" and a lone "%" is kept, so "100%%" reads as "100%".
      for (std::size_t i = 0; i < file.size(); ++i) {
        undone += file[i];
        if (file[i] == '%' && i + 1 < file.size() && file[i + 1] == '%') ++i;
      }
      hosts.back().identityFile = std::move(undone);
    }
  }
  return hosts;
}

namespace {

// An option line's keyword, lower-cased, and the first word of its value: the
// keyword ends at a blank or "=", and one "=" may stand between them.
std::pair<std::string, std::string> optionSetting(std::string_view line) {
  // Example: "Port=0443" gives ("port", "0443"), and "ServerAliveInterval 30" gives
  // ("serveralliveinterval", "30").
  std::size_t end = 0;
  while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '=') ++end;
  std::string keyword = lowerCase(line.substr(0, end));
  std::string_view rest = line.substr(end);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '=') rest.remove_prefix(1);
  const auto words = configWords(rest);
  return {std::move(keyword), words && !words->empty() ? words->front() : std::string()};
}

// A port as the client reads it: a decimal number from 1 to 65535, leading
// zeros and all; anything else stays as written (and matches no line).
std::string portAsRead(std::string_view port) {
  // Text longer than 16 characters is kept as written. The check against 65535 inside the loop
  // stops the number before it can overflow, so "0443" becomes "443" and "022" becomes "22".
  if (port.empty() || port.size() > 16) return std::string(port);
  std::uint32_t number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::string(port);
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
    if (number > 65535) return std::string(port);
  }
  // "0" or "000" is no valid port, so it stays as written.
  return number == 0 ? std::string(port) : std::to_string(number);
}

}  // namespace

std::string clientKnownHostsName(std::string_view alias, const HostFields& fields) {
  std::optional<std::string> hostName, port, hostKeyAlias;
  if (!fields.host.empty()) hostName = fields.host;
  // Port "22" counts as unset because hostBlock leaves it out; a Port option then decides, so
  // record "22" with "Port=0443" gives 443.
  if (!fields.port.empty() && fields.port != "22") port = fields.port;
  for (const std::string& option : fields.options) {
    auto [keyword, value] = optionSetting(option);
    // Only the first option of each keyword counts, and the record's own field beats any option,
    // following the order hostBlock writes them in.
    if (keyword == "hostname" && !hostName) hostName = value;
    if (keyword == "port" && !port) port = value;
    if (keyword == "hostkeyalias" && !hostKeyAlias) hostKeyAlias = value;
  }
  if (hostKeyAlias) return *hostKeyAlias;
  // With no port at all, an empty string is passed.
  return knownHostsName(hostName ? *hostName : std::string(alias), portAsRead(port.value_or("")));
}

std::string hostBlock(std::string_view alias, const HostFields& fields,
                      std::string_view publicKeyValue, std::string_view socketValue) {
  // The fields are written as given; nothing here checks them for control characters or scoped
  // keywords.
  std::string block = "Host " + std::string(alias) + "\n";
  if (!fields.host.empty()) block += "    HostName " + fields.host + "\n";
  if (!fields.user.empty()) block += "    User " + fields.user + "\n";
  if (!fields.port.empty() && fields.port != "22") block += "    Port " + fields.port + "\n";
  for (const std::string& option : fields.options) block += "    " + option + "\n";
  // The agent socket, IdentitiesOnly and the key file always close the block, after the record's
  // own options.
  block += "    IdentityAgent " + std::string(socketValue) + "\n";
  block += "    IdentitiesOnly yes\n";
  block += "    IdentityFile " + std::string(publicKeyValue) + "\n";
  return block;
}

}  // namespace dorv
