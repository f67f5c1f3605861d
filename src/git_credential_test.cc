/*
 * Checks request parsing and URL scoring through the public functions. The request helper reports
 * a parse failure through EXPECT_TRUE and returns an empty request, so the test goes on. The
 * matching test is a table of URL, request and expected score; each row goes through urlMatch, and
 * describeRequest names the request when a row fails.
 */
#include "git_credential.h"

#include <gtest/gtest.h>

namespace dorv {
namespace {

CredentialRequest request(const std::string& text) {
  Result<CredentialRequest> r = parseCredentialRequest(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : CredentialRequest{};
}

TEST(GitCredential, RequestsAreReadUpToABlankLine) {
  // The '\r' before the line feed is dropped, the unknown wwwauth[] key is ignored, and
  // host=after.blank after the blank line is never read, so the host stays "Git.Example".
  const CredentialRequest r = request(
      "protocol=https\nhost=Git.Example:8443\npath=/org/repo.git/\nusername=al\r\n"
      "wwwauth[]=Basic\n\nhost=after.blank\n");
  EXPECT_EQ(r.protocol, "https");
  // The host's case is kept as given; only the ":8443" is split off into port.
  EXPECT_EQ(r.host, "Git.Example");
  EXPECT_EQ(r.port, 8443);
  EXPECT_EQ(r.path, "org/repo.git");
  EXPECT_EQ(r.username, "al");
  const CredentialRequest v6 = request("protocol=http\nhost=[::1]:8080\n");
  EXPECT_EQ(v6.host, "[::1]");
  EXPECT_EQ(v6.port, 8080);
  EXPECT_EQ(request("host=h\n").username, std::nullopt);

  // In turn: no host at all, a port beyond 65535, and a port that is not digits each fail parsing.
  for (const std::string bad : {"protocol=https\n", "host=h:99999\n", "host=h:x\n"}) {
    EXPECT_FALSE(parseCredentialRequest(bad).ok()) << bad;
  }
  // The message quotes the host as it was sent, port included.
  EXPECT_EQ(parseCredentialRequest("host=h:0\n").error().message(),
            "the request's host \"h:0\" has an invalid port");
}

TEST(GitCredential, UrlsMatchByHostPortSchemeAndPathPrefix) {
  const CredentialRequest plain = request("protocol=https\nhost=git.example\n");
  // The ported request carries an explicit 8443, so URLs that fall back to https's default 443
  // miss it.
  const CredentialRequest ported = request("protocol=https\nhost=git.example:8443\n");
  const CredentialRequest http = request("protocol=http\nhost=git.example\n");
  // With path "org/repo.git", "/org/" trims to "org" and scores 3, the full path scores 12, and
  // "org/repo.git/more" fails because it is longer than the requested path.
  const CredentialRequest pathed = request("protocol=https\nhost=git.example\npath=org/repo.git\n");
  const struct {
    std::string url;
    const CredentialRequest* request;
    std::optional<std::size_t> want;
  } cases[] = {
      {"https://git.example", &plain, 0},
      {"https://GIT.Example/", &plain, 0},  // host case ignored
      {"HTTPS://git.example", &plain, 0},
      {"git.example", &plain, 0},  // no scheme: any, with the request's default port
      {"git.example", &http, 0},
      {"git.example:443", &plain, 0},
      {"git.example:443", &http, std::nullopt},
      {"https://git.example:443", &plain, 0},  // the default port written out
      {"https://user:pw@git.example/x?y#z", &plain, 0},
      {"http://git.example", &plain, std::nullopt},  // scheme mismatch
      {"https://git.example", &http, std::nullopt},
      {"https://git.example:8443", &ported, 0},
      {"https://git.example", &ported, std::nullopt},
      {"git.example:8443", &ported, 0},
      {"git.example", &ported, std::nullopt},
      {"https://other.example", &plain, std::nullopt},
      {"https://git.example.evil", &plain, std::nullopt},
      {"https://evil/git.example", &plain, std::nullopt},
      {"https://git.example:bad", &plain, std::nullopt},
      {"", &plain, std::nullopt},
      // Without a path in the request, a URL's path does not count.
      {"https://git.example/org/other", &plain, 0},
      // With one, a prefix at a "/" boundary wins by its length.
      {"https://git.example", &pathed, 0},
      {"https://git.example/org", &pathed, 3},
      {"https://git.example/org/", &pathed, 3},
      {"https://git.example/org/repo.git", &pathed, 12},
      {"https://git.example/or", &pathed, std::nullopt},
      {"https://git.example/org/repo", &pathed, std::nullopt},
      {"https://git.example/other", &pathed, std::nullopt},
      {"https://git.example/org/repo.git/more", &pathed, std::nullopt},
  };
  // Scores are compared as optionals, so a miss (nullopt) and a match scoring 0 count as different
  // results.
  for (const auto& c : cases) {
    EXPECT_EQ(urlMatch(c.url, *c.request), c.want)
        << c.url << " for " << describeRequest(*c.request);
  }
}

}  // namespace
}  // namespace dorv
