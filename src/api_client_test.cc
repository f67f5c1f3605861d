/*
 * Drives apiClient against local raw HTTP servers that replay scripted answers and record each
 * request's text, then checks both the bytes that went out (request line, headers, body) and the
 * Result that came back. The tests cover form encoding and headers, connection reuse, cut-short
 * and oversized bodies, buffer reuse in getConcurrently, transport failures, options libcurl
 * refuses, same-origin redirects, and how apiError picks its message.
 */
#include "api_client.h"

#include <optional>

#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/http_text.h"
#include "support/raw_http_server.h"

namespace dorv {
namespace {

using testing::RawHttpServer;
using testing::RawResponse;

using testing::bodyOf;
using testing::hasHeader;

TEST(ApiClient, PostsTheFormSortedAndEscapedWithContentType) {
  RawHttpServer server;
  apiClient client = newClient(server.url(), "");
  Result<HttpResponse> r =
      client.doRequest("POST", "/api/auth/login",
                       Form{{"username", "a b&c"}, {"password", "p=é~*"}, {"key", "A-z_0.9"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::string request = server.requests().at(0);
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /api/auth/login HTTP/1.1");
  // Form is a std::map, so fields go out sorted as key, password, username. Worked escapes: "="
  // becomes %3D, the UTF-8 bytes of "é" become %C3%A9, "*" becomes %2A while "~" stays, and "a
  // b&c" becomes a+b%26c.
  EXPECT_EQ(bodyOf(request), "key=A-z_0.9&password=p%3D%C3%A9~%2A&username=a+b%26c");
  EXPECT_NE(request.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"),
            std::string::npos);
  // An empty token adds no Authorization line, and the empty "Expect:" header the Transfer adds
  // keeps libcurl from sending its own.
  EXPECT_FALSE(hasHeader(request, "Authorization"));
  EXPECT_FALSE(hasHeader(request, "Expect"));
}

TEST(ApiClient, GetCarriesTheBearerTokenButNoBodyOrContentType) {
  RawHttpServer server;
  // newClient strips every trailing "/", so the request line holds "/api/user/me" and not
  // "////api/user/me".
  apiClient client = newClient(server.url() + "///", "tok-1");
  ASSERT_TRUE(client.doRequest("GET", "/api/user/me").ok());
  const std::string request = server.requests().at(0);
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET /api/user/me HTTP/1.1");
  EXPECT_NE(request.find("\r\nAuthorization: Bearer tok-1\r\n"), std::string::npos);
  // Without a form the Transfer adds "Content-Type:" with no value, which keeps libcurl from
  // adding one of its own.
  EXPECT_FALSE(hasHeader(request, "Content-Type"));
  EXPECT_EQ(bodyOf(request), "");
}

TEST(ApiClient, PostWithoutFormHasNoBodyNoContentTypeAndAnEmptyTokenSendsNoHeader) {
  RawHttpServer server;
  apiClient client = newClient(server.url(), "");
  ASSERT_TRUE(client.doRequest("POST", "/api/auth/logout").ok());
  const std::string request = server.requests().at(0);
  // A POST without a form posts the empty body_ with size 0, so neither a body nor a Content-Type
  // goes out.
  EXPECT_FALSE(hasHeader(request, "Content-Type"));
  EXPECT_FALSE(hasHeader(request, "Authorization"));
  EXPECT_EQ(bodyOf(request), "");
}

TEST(ApiClient, ReturnsAnyStatusAsAnAnswerAndReusesOneConnection) {
  RawHttpServer server;
  server.script({{500, "oops"}, {404, ""}, {200, "{}"}});
  apiClient client = newClient(server.url(), "t");
  const std::pair<long, std::string> want[] = {{500, "oops"}, {404, ""}, {200, "{}"}};
  for (const auto& [status, body] : want) {
    Result<HttpResponse> r = client.doRequest("GET", "/x");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, body);
  }
  // Each finished handle goes back to the idle list and is taken again for the next request, so
  // all three requests share one kept-alive connection.
  EXPECT_EQ(server.connections(), 1);
}

// Whatever length the answer announces, even one no memory could hold.
TEST(ApiClient, ABodyCutShortIsStillAnAnswer) {
  // reserveAnnounced caps the reservation at 4 MiB, so even an announced 1 TiB or the largest
  // curl_off_t reserves no more. The five bytes that do arrive end in CURLE_PARTIAL_FILE with
  // status 200, which finish still returns as an answer.
  for (const char* announced : {"100", "1099511627776", "9223372036854775807"}) {
    RawHttpServer server;
    server.script({RawResponse::rawBytes(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") +
                                         announced + "\r\n\r\n{\"tok")});
    apiClient client = newClient(server.url(), "");
    Result<HttpResponse> r = client.doRequest("GET", "/x");
    ASSERT_TRUE(r.ok()) << announced << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"tok") << announced;
  }
}

// Concurrent answers reuse the buffers of earlier ones: a short answer after
// a long one carries nothing of it.
TEST(ApiClient, ConcurrentAnswersAreExactWhateverCameBefore) {
  RawHttpServer server;
  const std::vector<std::string> bodies = {std::string(70000, 'a'), "b", "", std::string(300, 'c'),
                                           "d"};
  std::vector<RawResponse> script;
  for (const std::string& body : bodies) script.emplace_back(200, body);
  server.script(script);
  apiClient client = newClient(server.url(), "t");
  std::size_t asked = 0;
  std::vector<std::string> got(bodies.size());
  // With maxInFlight 1 the pages go out one after another, and each body's buffer is wiped and
  // handed to the next request. The 70000-byte buffer stays under the 4 MiB capacity bound and is
  // kept, while setUpHop clears it, so "b" arrives without the earlier bytes.
  client.getConcurrently(
      1,
      [&]() -> std::optional<std::string> {
        if (asked == bodies.size()) return std::nullopt;
        return "/page/" + std::to_string(asked++);
      },
      [&](std::size_t number, const Result<HttpResponse>& response) {
        EXPECT_TRUE(response.ok());
        if (response) got.at(number) = response->body;
        return true;
      });
  EXPECT_EQ(got, bodies);
}

TEST(ApiClient, TransportFailuresAreErrorsNamingTheRequest) {
  int port;
  {
    // The server closes when this scope ends, which leaves a port that likely refuses connections,
    // so the error names the method and full URL before libcurl's reason.
    RawHttpServer closed;
    port = closed.port();
  }
  apiClient client = newClient("http://127.0.0.1:" + std::to_string(port), "");
  Result<HttpResponse> r = client.doRequest("GET", "/api/user/me");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind(
                "GET http://127.0.0.1:" + std::to_string(port) + "/api/user/me: ", 0),
            0u)
      << r.error().message();
  // A scheme outside the "http,https" protocol list fails rather than being sent.
  apiClient bad = newClient("ftp://127.0.0.1:1", "");
  EXPECT_FALSE(bad.doRequest("GET", "/x").ok());
  apiClient unparsable = newClient("not a url", "");
  EXPECT_FALSE(unparsable.doRequest("GET", "/x").ok());
}

// An option libcurl refuses (here a value past its 8 MB limit on option
// strings) fails the request with libcurl's reason naming the option, and
// nothing is sent; the client's next requests go out as usual.
TEST(ApiClient, AnOptionLibcurlRefusesFailsTheRequestBeforeSending) {
  const std::string huge(8'000'001, 'a');
  struct Case {
    const char* option;
    std::optional<std::string> caFile;
    std::string path;
  };
  // The oversized string reaches libcurl once through the CA file variable (CURLOPT_CAINFO) and
  // once through the URL (CURLOPT_URL).
  const Case cases[] = {
      {"CURLOPT_CAINFO", huge, "/api/sync"},
      {"CURLOPT_URL", std::nullopt, "/" + huge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    RawHttpServer server;
    server.setFallback({200, "{}"});
    apiClient client = newClient(server.url(), "t");
    const std::string refused = std::string(": libcurl refused ") + c.option + ": ";
    {
      testing::EnvGuard env;
      env.set(kCaFileVariable, c.caFile);
      Result<HttpResponse> one = client.doRequest("GET", c.path);
      ASSERT_FALSE(one.ok());
      EXPECT_EQ(one.error().message().rfind("GET " + server.url() + c.path + refused, 0), 0u);
      // The message is longer than its prefix, so libcurl's reason after the option name is not
      // empty.
      EXPECT_GT(one.error().message().size(), server.url().size() + c.path.size() + refused.size());
      std::size_t answers = 0;
      bool asked = false;
      // Here the Transfer is not ready, so answer gets finish()'s error at once and the handle is
      // dropped along with the transfer; answer runs exactly once.
      client.getConcurrently(
          2,
          [&]() -> std::optional<std::string> {
            if (asked) return std::nullopt;
            asked = true;
            return c.path;
          },
          [&](std::size_t, const Result<HttpResponse>& r) {
            ++answers;
            EXPECT_FALSE(r.ok());
            if (!r) {
              EXPECT_NE(r.error().message().find(refused), std::string::npos);
            }
            return true;
          });
      EXPECT_EQ(answers, 1u);
      // A refused option stops the request before multi_add_handle, so the server sees nothing.
      EXPECT_TRUE(server.requests().empty());
    }
    // With the environment restored, the handle that held a refused option was not given back, so
    // this request runs on a fresh easy handle and succeeds.
    Result<HttpResponse> after = client.doRequest("GET", "/api/sync");
    ASSERT_TRUE(after.ok()) << after.error().message();
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(ApiClient, FollowsRedirectsOnlyWithinTheOrigin) {
  RawHttpServer target;
  RawHttpServer origin;
  target.setFallback({200, "{\"ok\":1}"});
  // Another port of the same host is another origin: refused for every method,
  // and nothing, the password least of all, reaches the target.
  for (const std::string method : {"GET", "POST"}) {
    origin.script({{307, "", "Location: " + target.url() + "/moved\r\n"}});
    apiClient client = newClient(origin.url(), "secret-token");
    Result<HttpResponse> r = method == "GET"
                                 ? client.doRequest("GET", "/start")
                                 : client.doRequest("POST", "/start", Form{{"password", "pw"}});
    ASSERT_FALSE(r.ok()) << method;
    EXPECT_EQ(r.error().message(),
              method + " " + origin.url() + "/start: refusing to follow the redirect to \"" +
                  target.url() +
                  "/moved\": it leaves http://127.0.0.1:" + std::to_string(origin.port()));
  }
  EXPECT_TRUE(target.requests().empty());

  // Within the origin: 307 keeps the method, the form and the token; 303 turns into a GET.
  origin.script({{307, "", "Location: /kept\r\n"},
                 {303, "", "Location: " + origin.url() + "/seen\r\n"},
                 {200, "done"}});
  apiClient client = newClient(origin.url(), "secret-token");
  Result<HttpResponse> r = client.doRequest("POST", "/form", Form{{"a", "b"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "done");
  const auto requests = origin.requests();
  ASSERT_GE(requests.size(), 3u);
  // origin's recorded requests may include those from the loop above, so only the last two hops
  // are checked.
  const auto n = requests.size();
  EXPECT_EQ(requests[n - 2].rfind("POST /kept ", 0), 0u) << requests[n - 2];
  EXPECT_NE(requests[n - 2].find("\r\n\r\na=b"), std::string::npos);
  EXPECT_EQ(requests[n - 1].rfind("GET /seen ", 0), 0u) << requests[n - 1];
  // The header list is built once in the constructor and kept across hops, so the token survives a
  // same-origin redirect; only the body is dropped by the 303.
  EXPECT_TRUE(hasHeader(requests[n - 1], "Authorization"));

  RawHttpServer loop;
  loop.setFallback({302, "", "Location: /again\r\n"});
  // Each followed redirect increments hop_. On the tenth 302, hop_ becomes 10, which reaches
  // kMaxRedirects and fails the request, so nine redirects are followed.
  Result<HttpResponse> looping = newClient(loop.url(), "").doRequest("GET", "/x");
  ASSERT_FALSE(looping.ok());
  EXPECT_EQ(looping.error().message(), "GET " + loop.url() + "/x: more than 10 redirects");

  RawHttpServer toFtp;
  toFtp.script({{302, "", "Location: ftp://127.0.0.1/x\r\n"}});
  apiClient ftpClient = newClient(toFtp.url(), "");
  // The ftp target differs from the origin in scheme, so originOf's comparison refuses it before
  // any hop.
  EXPECT_FALSE(ftpClient.doRequest("GET", "/x").ok());
}

TEST(ApiClient, AnAnswerPastTheSizeLimitFails) {
  RawHttpServer server;
  // Announced as bigger than the limit, and sent until the client gives up.
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxResponseBytes + 1) + "\r\n\r\n";
  server.script({RawResponse::rawBytes(head + std::string(kMaxResponseBytes + 1, 'x'))});
  Result<HttpResponse> r = newClient(server.url(), "").doRequest("GET", "/big");
  ASSERT_FALSE(r.ok());
  // appendBody sets tooLarge once the body would pass 67108864 bytes and returns 0 to abort the
  // transfer. finish reports 67108864 / 1048576 = 64 MiB.
  EXPECT_EQ(r.error().message(),
            "GET " + server.url() + "/big: the answer is larger than the 64 MiB limit");
}

TEST(ApiError, PrefersErrorThenTheFirstErrorsMessageThenTheStatus) {
  const struct {
    std::string body;
    long status;
    std::string want;
  } cases[] = {
      {R"({"error":"bad password","errors":[{"message":"other"}]})", 401, "bad password"},
      {R"({"errors":[{"message":"first"},{"message":"second"}]})", 400, "first"},
      {R"({"errors":[{"code":1},{"message":"second"}]})", 400, ""},
      {R"({"error":"","errors":[]})", 500, "HTTP 500"},
      {R"({"error":5,"errors":[{"message":"from list"}]})", 400, "from list"},
      {"<html>Server Error</html>", 500, "HTTP 500"},
      {"", 401, "HTTP 401"},
      {R"({"error":"cut sh)", 500, "HTTP 500"},
      {R"(["error"])", 502, "HTTP 502"},
      {R"("error")", 503, "HTTP 503"},
      {R"({"ERROR":"folded"})", 400, "folded"},
  };
  // These expectations show that a field of the wrong type does not stop the reading of "errors",
  // that an errors[0] without a message gives an empty string, and that field names match
  // regardless of case.
  for (const auto& c : cases) EXPECT_EQ(apiError(c.body, c.status), c.want) << c.body;
}

}  // namespace
}  // namespace dorv
