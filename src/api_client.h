// One conversation with the vault service over HTTP(S) on libcurl.
//
// Requests: `baseURL` (the server text without trailing "/") followed by the
// path. A form goes out URL-form-encoded, fields sorted by name, with
// "Content-Type: application/x-www-form-urlencoded"; a request without a form
// has no body and no Content-Type. A non-empty token adds
// "Authorization: Bearer <token>". Redirects are followed by the client itself,
// only within the vault's own origin (scheme, host and port) and at most
// kMaxRedirects times; a redirect anywhere else is an error, so the form and
// the token never leave for another host. 301, 302 and 303 turn a POST into a
// GET without a body. Proxies come from the environment; there is no overall
// time limit, but a connection that does not open within 30 s or an answer
// that stalls for 60 s fails. Connections are kept and reused for all
// requests of one client (HTTP/2 multiplexing where an https server offers it).
//
// Error answers are JSON objects of which only `error` (a string) and
// `errors[0].message` are read; see apiError.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace dorv {

// A request form (it may hold a password): every copy wipes its values when
// it goes. Build it with emplace, not an initializer list, whose elements are
// copies that nothing wipes.
class Form : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;
  Form() = default;
  Form(const Form&) = default;
  Form(Form&&) = default;
  Form& operator=(const Form&) = default;
  Form& operator=(Form&&) = default;
  ~Form();
};

struct HttpResponse {
  std::string body;
  long status = 0;
};

// A connection that does not open within kConnectTimeoutSeconds, or an answer
// that stalls (no byte for kStallTimeoutSeconds), fails with libcurl's text.
inline constexpr long kConnectTimeoutSeconds = 30;
// Answers past this size fail rather than fill memory.
inline constexpr std::size_t kMaxResponseBytes = 64 * 1024 * 1024;
// Redirects are followed only within the origin (scheme, host, port) of the
// request, at most this many times; any other is refused with an error.
inline constexpr int kMaxRedirects = 10;
inline constexpr long kStallTimeoutSeconds = 60;
// Names a file of PEM certificates that https answers are verified against
// instead of the system's authorities; nothing turns verification off.
inline constexpr const char* kCaFileVariable = "DORV_CA_FILE";

// Error kind of a request that got no answer: the vault could not be reached,
// or the connection closed before an answer came. A status code, however bad,
// is an answer.
inline constexpr const char* kUnreachable = "unreachable";

class apiClient {
 public:
  apiClient(std::string baseURL, std::string token);
  ~apiClient();
  apiClient(apiClient&&) noexcept;
  apiClient& operator=(apiClient&&) noexcept;

  // One exchange. Any status code is an answer; only a request that cannot be
  // built or sent is an error. (Named doRequest: `do` is a C++ keyword.)
  Result<HttpResponse> doRequest(std::string_view method, std::string_view path);
  Result<HttpResponse> doRequest(std::string_view method, std::string_view path, const Form& form);

  // GET requests sent concurrently, at most `maxInFlight` at a time, each as
  // doRequest would send it. `next` gives the path of the next request, or
  // nothing when there is none to send now; it is asked again after each
  // answer. `answer` gets each request's number (0 for the first path `next`
  // gave) and its result, in the order they complete, and returns false to
  // stop: requests still in flight are then abandoned. The answer's body is
  // reused for later answers once `answer` returns. Returns when nothing is
  // in flight and `next` gives nothing, or when stopped.
  void getConcurrently(std::size_t maxInFlight,
                       const std::function<std::optional<std::string>()>& next,
                       const std::function<bool(std::size_t, const Result<HttpResponse>&)>& answer);

  const std::string& baseURL() const { return baseURL_; }
  const std::string& token() const { return token_; }
  void setToken(std::string token);

 private:
  Result<HttpResponse> perform(std::string_view method, std::string_view path, const Form* form);
  struct Curl;
  std::string baseURL_;
  std::string token_;
  std::unique_ptr<Curl> httpClient_;
};

apiClient newClient(std::string_view server, std::string_view token);

// Names and values escaped as query components ("+" for space), joined by "&",
// sorted by name.
std::string encodeForm(const Form& form);

// The service's message for a failed answer: `error`, else errors[0].message,
// else "HTTP <status>".
std::string apiError(std::string_view body, long status);

}  // namespace dorv
