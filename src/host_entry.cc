#include "host_entry.h"

#include "text.h"

namespace dorv {
namespace {

bool isAliasChar(std::int32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

std::string textMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return std::string(trimWhiteSpace(it->get_ref<const std::string&>()));
}

}  // namespace

std::string slugify(std::string_view title) {
  const std::string lowered = lowerCase(trimWhiteSpace(title));
  std::string out;
  bool inRun = false;
  for (std::size_t i = 0; i < lowered.size();) {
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
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('-') - first + 1);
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
    out.emplace_back(trimWhiteSpace(k + " " + v));
  }
  return out;
}

std::string sshConfigPath(std::string_view path) {
  bool quote = false;
  std::string escaped;
  for (char c : path) {
    if (c == '%') escaped += '%';
    if (c == '"' || c == '\\') escaped += '\\';
    if (c == '"' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      quote = true;
    }
    escaped += c;
  }
  if (quote) return "\"" + escaped + "\"";
  // Without quotes the client reads backslashes literally; only % needs doubling.
  std::string plain;
  for (char c : path) {
    if (c == '%') plain += '%';
    plain += c;
  }
  return plain;
}

std::string hostBlock(std::string_view alias, const payload& p, std::string_view publicKeyPath,
                      std::string_view socketPath) {
  std::string block = "Host " + std::string(alias) + "\n";
  if (const std::string host = str(p, "hostname"); !host.empty()) {
    block += "    HostName " + host + "\n";
  }
  if (const std::string user = str(p, "user"); !user.empty()) block += "    User " + user + "\n";
  if (const std::string port = str(p, "port"); !port.empty() && port != "22") {
    block += "    Port " + port + "\n";
  }
  for (const std::string& option : options(p)) block += "    " + option + "\n";
  block += "    IdentityAgent " + sshConfigPath(socketPath) + "\n";
  block += "    IdentitiesOnly yes\n";
  block += "    IdentityFile " + sshConfigPath(publicKeyPath) + "\n";
  return block;
}

}  // namespace dorv
