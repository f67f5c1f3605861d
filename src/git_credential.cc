/*
 * Turns git's credential request text into a CredentialRequest and scores a record's URL against
 * it. parseCredentialRequest reads key=value lines, then splits the host with splitHostPort and
 * checks its port with parsePort. urlMatch splits a URL into scheme, authority and path, reuses
 * splitHostPort, fills a missing port from defaultPort, and compares the trimmed URL path with the
 * request's path, which was trimmed the same way. describeRequest rebuilds a readable URL from the
 * parsed fields for messages.
 */
#include "git_credential.h"

#include "text.h"

namespace dorv {
namespace {

// Strips every leading and trailing '/' but keeps inner ones, so "/org/repo.git/" becomes
// "org/repo.git" and "///" becomes empty.
std::string_view trimSlashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::optional<int> defaultPort(std::string_view scheme) {
  // The scheme is compared without ASCII case, so "HTTPS" also gives 443; any other scheme,
  // including an empty one, has no default port.
  if (equalsAsciiNoCase(scheme, "https")) return 443;
  if (equalsAsciiNoCase(scheme, "http")) return 80;
  return std::nullopt;
}

// A port of 1 to 65535 written in digits, or nothing.
std::optional<int> parsePort(std::string_view text) {
  // Allowing at most five digits keeps stoi from overflowing, and signs, spaces and empty text are
  // refused before conversion; "99999" passes this check but fails the range test below.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos) {
    return std::nullopt;
  }
  const int port = std::stoi(std::string(text));
  // Zero passes the digit check but is refused here, so "h:0" fails.
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

struct HostPort {
  std::string_view host;
  std::string_view port;  // empty when absent
};

// "host", "host:port", "[v6]" or "[v6]:port".
HostPort splitHostPort(std::string_view text) {
  // A bracketed IPv6 host keeps its brackets; after "]" only a ':' starts a port, and anything
  // else leaves the port empty. Without a closing ']' the text falls through to the colon split.
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close != std::string_view::npos) {
      const std::string_view rest = text.substr(close + 1);
      return {text.substr(0, close + 1), rest.starts_with(':') ? rest.substr(1) : ""};
    }
  }
  // The last colon is used, so "h:1:2" splits into host "h:1" and port "2".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return {text, ""};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace

// A later duplicate key overwrites the earlier one, and the first empty line ends the request, so
// keys after it are never read.
Result<CredentialRequest> parseCredentialRequest(std::string_view input) {
  CredentialRequest request;
  std::string host;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "protocol") {
      request.protocol = std::string(value);
    } else if (key == "host") {
      host = std::string(value);
    } else if (key == "path") {
      request.path = std::string(trimSlashes(value));
    } else if (key == "username") {
      request.username = std::string(value);
    }
  }
  // Only the host is required; protocol may stay empty, and then the request has no default port.
  if (host.empty()) return Error("the request names no host");
  const HostPort split = splitHostPort(host);
  request.host = std::string(split.host);
  if (!split.port.empty()) {
    // A trailing ':' with nothing after it (as in "h:") leaves the port unset instead of failing,
    // because only a non-empty port string is parsed.
    request.port = parsePort(split.port);
    if (!request.port) return Error("the request's host " + quote(host) + " has an invalid port");
  }
  return request;
}

std::optional<std::size_t> urlMatch(std::string_view url, const CredentialRequest& request) {
  std::string_view rest = url;
  std::string_view scheme;
  if (const std::size_t sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = rest.substr(0, sep);
    rest = rest.substr(sep + 3);
  }
  const std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view path =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  if (const std::size_t cut = path.find_first_of("?#"); cut != std::string_view::npos) {
    path = path.substr(0, cut);
  }
  // The last '@' is used, so userinfo that itself holds '@' still drops out of the host.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  const HostPort split = splitHostPort(authority);
  // Hosts are compared whole, so "git.example.evil" never matches "git.example", and an empty host
  // never matches.
  if (split.host.empty() || !equalsAsciiNoCase(split.host, request.host)) return std::nullopt;
  if (!scheme.empty() && !equalsAsciiNoCase(scheme, request.protocol)) return std::nullopt;

  std::optional<int> port;
  if (!split.port.empty()) {
    port = parsePort(split.port);
    if (!port) return std::nullopt;
  } else {
    // A URL without a scheme takes its default from the request's protocol, so "git.example" under
    // https compares 443 with 443.
    port = defaultPort(scheme.empty() ? std::string_view(request.protocol) : scheme);
  }
  // Both sides can be nullopt (an unknown protocol and no written port), and then they compare
  // equal.
  const std::optional<int> wanted = request.port ? request.port : defaultPort(request.protocol);
  if (port != wanted) return std::nullopt;

  const std::string_view recordPath = trimSlashes(path);
  if (request.path.empty() || recordPath.empty()) return std::size_t{0};
  const std::string_view requested = request.path;
  if (!requested.starts_with(recordPath)) return std::nullopt;
  // Boundary check: "or" is a prefix of "org/repo.git", but the next character is 'g', not '/', so
  // it fails; "org" is followed by '/' and scores 3.
  if (requested.size() > recordPath.size() && requested[recordPath.size()] != '/') {
    return std::nullopt;
  }
  return recordPath.size();
}

std::string describeRequest(const CredentialRequest& request) {
  std::string out = request.protocol.empty() ? "" : request.protocol + "://";
  out += request.host;
  // The port is written only when the request gave one; the path gets one leading '/' because it
  // was stored trimmed.
  if (request.port) out += ":" + std::to_string(*request.port);
  if (!request.path.empty()) out += "/" + request.path;
  return out;
}

}  // namespace dorv
