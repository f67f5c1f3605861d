#include "api_client.h"

#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <tuple>

#include <sodium.h>
#include <vector>

#include "json_read.h"
#include "secure_buffer.h"
#include "text.h"

namespace dorv {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

void ensureCurl() {
  static const bool ready = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)ready;
}

struct BodySink {
  std::string* body;
  bool tooLarge = false;
};

// libcurl's write callback: nothing may be thrown out of it, and an answer
// past the limit ends the transfer (returning less than given aborts it).
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (sink->body->size() + n > kMaxResponseBytes) {
    sink->tooLarge = true;
    return 0;
  }
  try {
    sink->body->append(data, n);
  } catch (...) {
    sink->tooLarge = true;
    return 0;
  }
  return n;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  Origin origin;
  const std::tuple<CURLUPart, std::string*, unsigned> parts[] = {
      {CURLUPART_SCHEME, &origin.scheme, 0u},
      {CURLUPART_HOST, &origin.host, 0u},
      {CURLUPART_PORT, &origin.port, static_cast<unsigned>(CURLU_DEFAULT_PORT)}};
  for (auto [part, out, flags] : parts) {
    char* value = nullptr;
    if (curl_url_get(parsed.get(), part, &value, flags) != CURLUE_OK) return std::nullopt;
    *out = value;
    curl_free(value);
  }
  for (std::string* text : {&origin.scheme, &origin.host}) {
    for (char& c : *text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return origin;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void appendEscaped(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace

struct apiClient::Curl {
  CurlPtr handle;
};

apiClient::apiClient(std::string baseURL, std::string token)
    : baseURL_(std::move(baseURL)),
      token_(std::move(token)),
      httpClient_(std::make_unique<Curl>()) {
  ensureCurl();
  httpClient_->handle.reset(curl_easy_init());
}

apiClient::~apiClient() {
  wipe(token_);
}
apiClient::apiClient(apiClient&&) noexcept = default;
apiClient& apiClient::operator=(apiClient&&) noexcept = default;

void apiClient::setToken(std::string token) {
  wipe(token_);
  token_ = std::move(token);
}

apiClient newClient(std::string_view server, std::string_view token) {
  std::string base(server);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return apiClient(std::move(base), std::string(token));
}

std::string encodeForm(const Form& form) {
  // Reserved whole: a growing string would leave pieces of a password behind
  // in the blocks it outgrows.
  std::size_t size = 0;
  for (const auto& [name, value] : form) size += 3 * (name.size() + value.size()) + 2;
  std::string out;
  out.reserve(size);
  for (const auto& [name, value] : form) {
    if (!out.empty()) out.push_back('&');
    appendEscaped(out, name);
    out.push_back('=');
    appendEscaped(out, value);
  }
  return out;
}

Form::~Form() {
  for (auto& [name, value] : *this) wipe(value);
}

Result<HttpResponse> apiClient::doRequest(std::string_view method, std::string_view path) {
  return perform(method, path, nullptr);
}

Result<HttpResponse> apiClient::doRequest(std::string_view method, std::string_view path,
                                          const Form& form) {
  return perform(method, path, &form);
}

Result<HttpResponse> apiClient::perform(std::string_view method, std::string_view path,
                                        const Form* form) {
  const std::string url = baseURL_ + std::string(path);
  CURL* curl = httpClient_->handle.get();
  if (curl == nullptr) return Error("could not start the HTTP client");

  std::string body = form ? encodeForm(*form) : std::string();
  std::string authHeader;
  SlistPtr headers;
  auto addHeader = [&headers](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  if (!token_.empty()) {
    authHeader = "Authorization: Bearer " + token_;
    addHeader(authHeader);
  }
  // libcurl would add its own Content-Type to any POST, and Expect for big bodies.
  addHeader(form ? "Content-Type: application/x-www-form-urlencoded" : "Content-Type:");
  addHeader("Expect:");

  HttpResponse response;
  BodySink sink{&response.body};
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed here, by hand, and only within the vault's origin:
  // libcurl would carry the form (a password) to any host it is sent to.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // No overall limit, but a connection that does not open or an answer that
  // stops arriving fails instead of hanging the command or the agent's reloads.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

  std::string current = url;
  bool post = method == "POST";
  CURLcode rc = CURLE_OK;
  std::optional<Error> refused;
  for (int hop = 0;; ++hop) {
    curl_easy_setopt(curl, CURLOPT_URL, current.c_str());
    if (post) {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    response.body.clear();
    response.status = 0;
    rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    if (rc != CURLE_OK || !isRedirect(response.status)) break;
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) break;  // a redirect without a target is an answer like any other
    const std::string target = location;
    const std::optional<Origin> from = originOf(current), to = originOf(target);
    if (!from || !to || !(*from == *to)) {
      const std::string here =
          from ? from->scheme + "://" + from->host + ":" + from->port : quote(current);
      refused = Error(std::string(method) + " " + url + ": refusing to follow the redirect to " +
                      quote(target) + ": it leaves " + here);
      break;
    }
    if (hop + 1 >= kMaxRedirects) {
      refused = Error(std::string(method) + " " + url + ": more than " +
                      std::to_string(kMaxRedirects) + " redirects");
      break;
    }
    // As browsers do: 301, 302 and 303 turn a POST into a GET without a body.
    if (response.status != 307 && response.status != 308) post = false;
    current = target;
  }
  // The request held the form (passwords) and the token: wipe our copies.
  wipe(body);
  wipe(authHeader);
  for (curl_slist* h = headers.get(); h != nullptr; h = h->next) {
    sodium_memzero(h->data, std::strlen(h->data));
  }
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);

  if (refused) return *refused;
  if (sink.tooLarge) {
    return Error(std::string(method) + " " + url + ": the answer is larger than the " +
                 std::to_string(kMaxResponseBytes / (1024 * 1024)) + " MiB limit");
  }
  if (rc == CURLE_OK) return response;
  // A body cut off after the status line is still an answer.
  if ((rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR) && response.status > 0) return response;
  std::string reason = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
  return Error(std::string(method) + " " + url + ": " + reason);
}

std::string apiError(std::string_view body, long status) {
  std::string error;
  std::vector<std::string> messages;
  if (Result<Json> doc = parseJson(body); doc) {
    JsonField errorsField{"errors",
                          [&messages](const Json& value, const std::string& where) -> Status {
                            if (!value.is_array()) return jsonTypeError(value, where, "array");
                            for (const Json& element : value) {
                              std::string message;
                              (void)readJsonObject(element, where, {textField("message", message)});
                              messages.push_back(std::move(message));
                            }
                            return {};
                          }};
    (void)readJsonObject(*doc, "errorResponse", {textField("error", error), errorsField});
  }
  // The service's own words, shown without their control characters.
  if (!error.empty()) return visible(error);
  if (!messages.empty()) return visible(messages.front());
  return "HTTP " + std::to_string(status);
}

}  // namespace dorv
