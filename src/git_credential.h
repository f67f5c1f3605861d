// git's credential helper protocol (gitcredentials(7)) over the vault's
// records: reading git's request and choosing the one record that answers it.
//
// A request is "key=value" lines up to a blank line or the end; "protocol",
// "host" (which may hold ":port"), "path" and "username" are used, other keys
// ignored, a line without "=" skipped; of a key given twice the later wins.
//
// A record's URL ("scheme://user@host:port/path?query#fragment", any part but
// the host may be missing) matches a request when
//   - its host equals the request's, ASCII case ignored;
//   - its port equals the request's, either side's default coming from its
//     scheme (443 for https, 80 for http) when absent; a URL without a scheme
//     takes the request's default;
//   - its scheme equals the request's protocol (ASCII case ignored), unless
//     the URL has none;
//   - when the request has a path (git sends one only with
//     credential.useHttpPath): the URL's path, its "/"s at either end
//     dropped, is empty or a prefix of the request's path at a "/" boundary.
// Of the matches, the longest URL path wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace dorv {

// git's request on standard input is refused beyond this many bytes.
inline constexpr std::size_t kMaxCredentialRequest = 64 * 1024;

struct CredentialRequest {
  std::string protocol;
  std::string host;  // without the port
  std::optional<int> port;
  std::string path;  // without "/" at either end
  std::optional<std::string> username;
};

Result<CredentialRequest> parseCredentialRequest(std::string_view input);

// How well a record's URL answers the request: the length of its path (the
// longer, the better), or nothing when it does not match.
std::optional<std::size_t> urlMatch(std::string_view url, const CredentialRequest& request);

// "https://host:port/path" for messages, as git would write it.
std::string describeRequest(const CredentialRequest& request);

}  // namespace dorv
