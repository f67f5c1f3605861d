#include "api_client.h"

#include <curl/curl.h>

#include <cstring>

#include <sodium.h>
#include <vector>

#include "json_read.h"
#include "secure_buffer.h"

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

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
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
  std::string out;
  for (const auto& [name, value] : form) {
    if (!out.empty()) out.push_back('&');
    appendEscaped(out, name);
    out.push_back('=');
    appendEscaped(out, value);
  }
  return out;
}

Result<HttpResponse> apiClient::doRequest(std::string_view method, std::string_view path,
                                          const std::optional<Form>& form) {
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
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // No overall limit, but a connection that does not open or an answer that
  // stops arriving fails instead of hanging the command or the agent's reloads.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  // The request held the form (passwords) and the token: wipe our copies.
  wipe(body);
  wipe(authHeader);
  for (curl_slist* h = headers.get(); h != nullptr; h = h->next) {
    sodium_memzero(h->data, std::strlen(h->data));
  }
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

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
  if (!error.empty()) return error;
  if (!messages.empty()) return messages.front();
  return "HTTP " + std::to_string(status);
}

}  // namespace dorv
