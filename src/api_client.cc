#include "api_client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <tuple>

#include <sodium.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "curl_library.h"
#include "json_read.h"
#include "secure_buffer.h"
#include "text.h"

namespace dorv {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curlApi().easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curlApi().slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The failures that leave no answer because the vault could not be reached or
// went away mid-request; certificate and protocol failures are not among them.
bool unreachable(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

struct BodySink {
  CURL* curl;
  std::string* body;
  bool tooLarge = false;
};

// Room made at once for an answer that announces its length, so that a page
// does not grow by doubling (each step a copy into fresh memory). The figure
// is the sender's word: it is bounded, and the limit is still enforced on the
// bytes that actually arrive.
inline constexpr curl_off_t kMaxBodyReserve = 4 * 1024 * 1024;

void reserveAnnounced(const BodySink& sink) {
  curl_off_t announced = -1;
  if (curlApi().easy_getinfo(sink.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) !=
      CURLE_OK) {
    return;
  }
  if (announced > 0) {
    sink.body->reserve(static_cast<std::size_t>(std::min(announced, kMaxBodyReserve)));
  }
}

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
    if (sink->body->empty()) reserveAnnounced(*sink);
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
  std::unique_ptr<CURLU, decltype(CurlApi::url_cleanup)> parsed(curlApi().url(),
                                                                curlApi().url_cleanup);
  if (!parsed || curlApi().url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  Origin origin;
  const std::tuple<CURLUPart, std::string*, unsigned> parts[] = {
      {CURLUPART_SCHEME, &origin.scheme, 0u},
      {CURLUPART_HOST, &origin.host, 0u},
      {CURLUPART_PORT, &origin.port, static_cast<unsigned>(CURLU_DEFAULT_PORT)}};
  for (auto [part, out, flags] : parts) {
    char* value = nullptr;
    if (curlApi().url_get(parsed.get(), part, &value, flags) != CURLUE_OK) return std::nullopt;
    *out = value;
    curlApi().free(value);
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

struct MultiDeleter {
  void operator()(CURLM* m) const { curlApi().multi_cleanup(m); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

// One request on one easy handle, through its redirect hops: the options it
// set, the answer it gathers, and the copies of secrets (the form, the token's
// header) that are wiped when it ends. Never moved once begun: libcurl holds
// pointers into it.
class Transfer {
 public:
  // `buffer` is room for the answer's body (a spare one, emptied, or none).
  Transfer(CURL* curl, std::string_view method, std::string url, const Form* form,
           const std::string& token, std::string buffer = {});
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* handle() const { return curl_; }
  // False when libcurl refused an option: nothing is to be sent, and finish
  // gives the reason.
  bool ready() const { return !refused_; }
  // Whether the handle may carry another request: not when an option was
  // refused, since what it still holds from this one is then unknown.
  bool reusable() const { return reusable_; }
  // Takes the outcome of one hop; true when a redirect is to be followed, with
  // the next hop already set up on the handle.
  bool nextHop(CURLcode rc);
  // The answer or the error, once no hop is left; wipes the secrets.
  Result<HttpResponse> finish();

 private:
  // Sets one option. A refusal (an unsupported protocol list, a CA file name
  // libcurl will not take) would leave the transfer other than it is built
  // here, the transport perhaps weaker: the first one fails the request with
  // libcurl's reason.
  template <class T>
  void set(CURLoption option, const char* name, T value);
  void setUpHop();
  void wipeSecrets();

  CURL* curl_;
  std::string method_;
  std::string url_;      // as asked
  std::string current_;  // after the redirects followed so far
  bool post_;
  std::string body_;
  std::string authHeader_;
  SlistPtr headers_;
  HttpResponse response_;
  BodySink sink_{curl_, &response_.body};
  char errorText_[CURL_ERROR_SIZE] = {0};
  int hop_ = 0;
  CURLcode rc_ = CURLE_OK;
  std::optional<Error> refused_;
  bool reusable_ = true;
  bool wiped_ = false;
};

template <class T>
void Transfer::set(CURLoption option, const char* name, T value) {
  const CURLcode rc = curlApi().easy_setopt(curl_, option, value);
  if (rc == CURLE_OK) return;
  reusable_ = false;
  if (!refused_) {
    refused_ = Error(method_ + " " + url_ + ": libcurl refused " + name + ": " +
                     curlApi().easy_strerror(rc));
  }
}

Transfer::Transfer(CURL* curl, std::string_view method, std::string url, const Form* form,
                   const std::string& token, std::string buffer)
    : curl_(curl),
      method_(method),
      url_(url),
      current_(std::move(url)),
      post_(method == "POST"),
      body_(form ? encodeForm(*form) : std::string()),
      response_{std::move(buffer), 0} {
  auto addHeader = [this](const std::string& line) {
    headers_.reset(curlApi().slist_append(headers_.release(), line.c_str()));
  };
  if (!token.empty()) {
    authHeader_ = "Authorization: Bearer " + token;
    addHeader(authHeader_);
  }
  // libcurl would add its own Content-Type to any POST, and Expect for big bodies.
  addHeader(form ? "Content-Type: application/x-www-form-urlencoded" : "Content-Type:");
  addHeader("Expect:");

  set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", errorText_);
  set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
  // Redirects are followed here, by hand, and only within the vault's origin:
  // libcurl would carry the form (a password) to any host it is sent to.
  set(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 0L);
  // No overall limit, but a connection that does not open or an answer that
  // stops arriving fails instead of hanging the command or the agent's reloads.
  set(CURLOPT_CONNECTTIMEOUT, "CURLOPT_CONNECTTIMEOUT", kConnectTimeoutSeconds);
  set(CURLOPT_LOW_SPEED_LIMIT, "CURLOPT_LOW_SPEED_LIMIT", 1L);
  set(CURLOPT_LOW_SPEED_TIME, "CURLOPT_LOW_SPEED_TIME", kStallTimeoutSeconds);
  set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "http,https");
  // A self-hosted vault's private CA, trusted in place of the system's. The
  // certificate and the host name are always verified.
  if (const char* caFile = std::getenv(kCaFileVariable); caFile != nullptr && *caFile != '\0') {
    set(CURLOPT_CAINFO, "CURLOPT_CAINFO", caFile);
  }
  // Over https, concurrent requests wait for a connection that may multiplex
  // (HTTP/2) rather than each opening its own. Plain http never multiplexes
  // here: waiting would only queue each request behind the one before it when
  // the vault closes every connection after one answer.
  set(CURLOPT_PIPEWAIT, "CURLOPT_PIPEWAIT", url_.rfind("https://", 0) == 0 ? 1L : 0L);
  set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", headers_.get());
  set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", appendBody);
  set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", &sink_);
  setUpHop();
}

Transfer::~Transfer() {
  wipeSecrets();
}

void Transfer::setUpHop() {
  set(CURLOPT_URL, "CURLOPT_URL", current_.c_str());
  if (post_) {
    set(CURLOPT_POST, "CURLOPT_POST", 1L);
    set(CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", body_.c_str());
    set(CURLOPT_POSTFIELDSIZE_LARGE, "CURLOPT_POSTFIELDSIZE_LARGE",
        static_cast<curl_off_t>(body_.size()));
  } else {
    set(CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", nullptr);
    set(CURLOPT_HTTPGET, "CURLOPT_HTTPGET", 1L);
  }
  response_.body.clear();
  response_.status = 0;
}

bool Transfer::nextHop(CURLcode rc) {
  rc_ = rc;
  curlApi().easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &response_.status);
  if (rc != CURLE_OK || !isRedirect(response_.status)) return false;
  char* location = nullptr;
  curlApi().easy_getinfo(curl_, CURLINFO_REDIRECT_URL, &location);
  if (location == nullptr) return false;  // a redirect without a target is an answer like any other
  const std::string target = location;
  const std::optional<Origin> from = originOf(current_), to = originOf(target);
  if (!from || !to || !(*from == *to)) {
    const std::string here =
        from ? from->scheme + "://" + from->host + ":" + from->port : quote(current_);
    refused_ = Error(method_ + " " + url_ + ": refusing to follow the redirect to " +
                     quote(target) + ": it leaves " + here);
    return false;
  }
  if (++hop_ >= kMaxRedirects) {
    refused_ =
        Error(method_ + " " + url_ + ": more than " + std::to_string(kMaxRedirects) + " redirects");
    return false;
  }
  // As browsers do: 301, 302 and 303 turn a POST into a GET without a body.
  if (response_.status != 307 && response_.status != 308) post_ = false;
  current_ = target;
  setUpHop();
  return ready();
}

void Transfer::wipeSecrets() {
  if (wiped_) return;
  wiped_ = true;
  // The request held the form (passwords) and the token: wipe our copies.
  wipe(body_);
  wipe(authHeader_);
  for (curl_slist* h = headers_.get(); h != nullptr; h = h->next) {
    sodium_memzero(h->data, std::strlen(h->data));
  }
  // The handle must let go of what is about to be freed; one that does not
  // is not used again.
  for (const CURLoption option :
       {CURLOPT_POSTFIELDS, CURLOPT_HTTPHEADER, CURLOPT_ERRORBUFFER, CURLOPT_WRITEDATA}) {
    if (curlApi().easy_setopt(curl_, option, nullptr) != CURLE_OK) reusable_ = false;
  }
}

Result<HttpResponse> Transfer::finish() {
  wipeSecrets();
  if (refused_) return *refused_;
  if (sink_.tooLarge) {
    return Error(method_ + " " + url_ + ": the answer is larger than the " +
                 std::to_string(kMaxResponseBytes / (1024 * 1024)) + " MiB limit");
  }
  if (rc_ == CURLE_OK) return std::move(response_);
  // A body cut off after the status line is still an answer.
  if ((rc_ == CURLE_PARTIAL_FILE || rc_ == CURLE_RECV_ERROR) && response_.status > 0) {
    return std::move(response_);
  }
  std::string reason = errorText_[0] != '\0' ? errorText_ : curlApi().easy_strerror(rc_);
  Error error(method_ + " " + url_ + ": " + reason);
  if (!unreachable(rc_)) return error;
  return std::move(error).withKind(kUnreachable);
}

}  // namespace

// One multi handle for all of the client's requests, so that every easy handle
// draws on one cache of kept-alive connections. libcurl is loaded with the
// first client; when it cannot be, every request fails with the reason.
struct apiClient::Curl {
  Curl() : loaded(loadCurl()) {
    if (loaded) multi.reset(curlApi().multi_init());
  }
  Result<const CurlApi*> loaded;
  MultiPtr multi;
  std::vector<CurlPtr> idle;

  Status ready() const {
    if (!loaded) return loaded.error();
    if (!multi) return Error("could not start the HTTP client");
    return {};
  }
  CurlPtr take() {
    if (idle.empty()) return CurlPtr(curlApi().easy_init());
    CurlPtr handle = std::move(idle.back());
    idle.pop_back();
    return handle;
  }
  void give(CurlPtr handle) {
    if (handle) idle.push_back(std::move(handle));
  }
  // Answers' bodies are gathered into buffers kept from earlier answers, so
  // that a run of pages reuses the same memory instead of each page's body
  // landing in fresh pages of the heap (what the decoded records of the page
  // before have split the freed body into). A buffer is wiped when given back.
  std::string takeBuffer() {
    if (spareBuffers.empty()) return {};
    std::string buffer = std::move(spareBuffers.back());
    spareBuffers.pop_back();
    return buffer;
  }
  void giveBuffer(std::string& buffer) {
    wipe(buffer);
    if (spareBuffers.size() < kMaxSpareBuffers &&
        buffer.capacity() <= static_cast<std::size_t>(kMaxBodyReserve)) {
      spareBuffers.push_back(std::move(buffer));
    }
    buffer = std::string();
  }
  static constexpr std::size_t kMaxSpareBuffers = 8;
  std::vector<std::string> spareBuffers;
  // Runs the multi handle until some transfer ends; returns the ended ones.
  std::vector<std::pair<CURL*, CURLcode>> waitForDone() {
    std::vector<std::pair<CURL*, CURLcode>> done;
    for (;;) {
      int running = 0;
      curlApi().multi_perform(multi.get(), &running);
      int left = 0;
      while (CURLMsg* message = curlApi().multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE)
          done.emplace_back(message->easy_handle, message->data.result);
      }
      if (!done.empty() || running == 0) return done;
      curlApi().multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
  }
};

apiClient::apiClient(std::string baseURL, std::string token)
    : baseURL_(std::move(baseURL)),
      token_(std::move(token)),
      httpClient_(std::make_unique<Curl>()) {}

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
  if (Status s = httpClient_->ready(); !s) return s.error();
  CURLM* multi = httpClient_->multi.get();
  CurlPtr handle = httpClient_->take();
  if (handle == nullptr) return Error("could not start the HTTP client");
  Transfer transfer(handle.get(), method, baseURL_ + std::string(path), form, token_);
  while (transfer.ready()) {
    curlApi().multi_add_handle(multi, handle.get());
    // Only this transfer runs; no message at all cannot happen and fails it.
    CURLcode rc = CURLE_FAILED_INIT;
    for (const auto& [easy, result] : httpClient_->waitForDone()) {
      if (easy == handle.get()) rc = result;
    }
    curlApi().multi_remove_handle(multi, handle.get());
    if (!transfer.nextHop(rc)) break;
  }
  Result<HttpResponse> result = transfer.finish();
  if (transfer.reusable()) httpClient_->give(std::move(handle));
  return result;
}

void apiClient::getConcurrently(
    std::size_t maxInFlight, const std::function<std::optional<std::string>()>& next,
    const std::function<bool(std::size_t, const Result<HttpResponse>&)>& answer) {
  struct Active {
    CurlPtr handle;
    std::unique_ptr<Transfer> transfer;
    std::size_t number;
  };
  CURLM* multi = httpClient_->multi.get();
  std::vector<Active> active;
  std::size_t issued = 0;
  bool stopped = false;
  auto fill = [&] {
    while (!stopped && active.size() < std::max<std::size_t>(maxInFlight, 1)) {
      std::optional<std::string> path = next();
      if (!path) return;
      const std::size_t number = issued++;
      if (Status s = httpClient_->ready(); !s) {
        stopped = !answer(number, s.error());
        continue;
      }
      CurlPtr handle = httpClient_->take();
      if (handle == nullptr) {
        stopped = !answer(number, Error("could not start the HTTP client"));
        continue;
      }
      auto transfer = std::make_unique<Transfer>(handle.get(), "GET", baseURL_ + *path, nullptr,
                                                 token_, httpClient_->takeBuffer());
      if (!transfer->ready()) {
        stopped = !answer(number, transfer->finish());
        continue;  // the handle goes with the transfer
      }
      curlApi().multi_add_handle(multi, handle.get());
      active.push_back({std::move(handle), std::move(transfer), number});
    }
  };
  fill();
  while (!active.empty() && !stopped) {
    for (const auto& [easy, rc] : httpClient_->waitForDone()) {
      auto it = std::find_if(active.begin(), active.end(),
                             [easy = easy](const Active& a) { return a.handle.get() == easy; });
      if (it == active.end()) continue;
      curlApi().multi_remove_handle(multi, easy);
      if (it->transfer->nextHop(rc)) {
        curlApi().multi_add_handle(multi, easy);
        continue;
      }
      Active ended = std::move(*it);
      active.erase(it);
      Result<HttpResponse> result = ended.transfer->finish();
      if (ended.transfer->reusable()) httpClient_->give(std::move(ended.handle));
      ended.transfer.reset();
      if (!stopped && !answer(ended.number, result)) stopped = true;
      if (result) httpClient_->giveBuffer(result->body);
    }
    fill();
  }
  // Abandoned requests: their connections close, their secrets are wiped.
  for (Active& a : active) {
    curlApi().multi_remove_handle(multi, a.handle.get());
    const bool reusable = a.transfer->reusable();
    a.transfer.reset();
    if (reusable) httpClient_->give(std::move(a.handle));
  }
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
