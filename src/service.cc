#include "service.h"

#include <algorithm>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "json_read.h"
#include "secure_buffer.h"
#include "text.h"

namespace dorv {
namespace {

// Unlike text.h's hasControlCharacter, C1 controls count too: a token is
// refused for any of them.
bool hasC0OrC1Control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const DecodedChar c = decodeUtf8(text, i);
    if (c.codepoint >= 0 && (c.codepoint < 0x20 || (c.codepoint >= 0x7f && c.codepoint <= 0x9f))) {
      return true;
    }
    i += c.length;
  }
  return false;
}

Result<tokenResponse> decodeToken(std::string_view body) {
  Result<Json> doc = parseJson(body);
  if (!doc) return doc.error();
  tokenResponse r;
  Status s = readJsonObject(*doc, "tokenResponse",
                            {textField("token", r.Token), textField("expiresAt", r.ExpiresAt)});
  if (!s) return s.error();
  // The token goes into a header line of every request and into the
  // configuration: one holding CR or LF would inject headers.
  if (hasC0OrC1Control(r.Token)) {
    wipe(r.Token);
    return Error("the service sent a token holding a control character; it was not saved");
  }
  return r;
}

// Posts a form and returns the body of a 200 answer, or the operation's error.
Result<std::string> postForm(apiClient& client, std::string_view path, const Form& form,
                             std::string_view failure) {
  Result<HttpResponse> response = client.doRequest("POST", path, form);
  if (!response) return response.error();
  if (response->status != 200) {
    return Error(std::string(failure) + ": " + apiError(response->body, response->status));
  }
  return std::move(response->body);
}

}  // namespace

Result<tokenResponse> login(apiClient& client, std::string_view username,
                            std::string_view password) {
  Form form;
  form.emplace("username", username);
  form.emplace("password", password);
  Result<std::string> body = postForm(client, "/api/auth/login", form, "login failed");
  if (!body) return body.error();
  return decodeToken(*body);
}

Result<std::string> challenge(apiClient& client, std::string_view username) {
  Form form;
  form.emplace("username", username);
  Result<std::string> body = postForm(client, "/api/auth/challenge", form, "challenge failed");
  if (!body) return body.error();
  Result<Json> doc = parseJson(*body);
  if (!doc) return doc.error();
  std::string sealed;
  Status s = readJsonObject(*doc, "challengeResponse", {textField("sealed", sealed)});
  if (!s) return s.error();
  return sealed;
}

Result<tokenResponse> verify(apiClient& client, std::string_view username, std::string_view nonce) {
  Form form;
  form.emplace("username", username);
  form.emplace("nonce", nonce);
  Result<std::string> body = postForm(client, "/api/auth/verify", form, "key login failed");
  if (!body) return body.error();
  return decodeToken(*body);
}

Status registerAccount(apiClient& client, std::string_view username, std::string_view password,
                       std::string_view userPub, std::string_view masterPub,
                       std::string_view sealedUserPriv) {
  Form form;
  form.emplace("username", username);
  form.emplace("password", password);
  form.emplace("userPub", userPub);
  form.emplace("masterPub", masterPub);
  form.emplace("sealedUserPriv", sealedUserPriv);
  Result<std::string> body =
      postForm(client, "/api/user/cmd/register", form, "registration failed");
  if (!body) return body.error();
  return {};
}

Result<meResponse> me(apiClient& client) {
  Result<HttpResponse> response = client.doRequest("GET", "/api/user/me");
  if (!response) return response.error();
  if (response->status != 200) {
    return Error("could not load account: " + apiError(response->body, response->status));
  }
  Result<Json> doc = parseJson(response->body);
  if (!doc) return doc.error();
  meResponse r;
  Status s = readJsonObject(
      *doc, "meResponse",
      {textField("id", r.ID), textField("username", r.Username), textField("userPub", r.UserPub),
       textField("masterPub", r.MasterPub), textField("sealedUserPriv", r.SealedUserPriv)});
  if (!s) return s.error();
  return r;
}

namespace {

std::string pagePath(std::int64_t page) {
  return "/api/credential/?page=" + std::to_string(page) +
         "&pageLimit=" + std::to_string(kPageLimit);
}

Result<listResponse> readPage(const Result<HttpResponse>& response, ListingFields fields) {
  if (!response) return response.error();
  if (response->status != 200) {
    return Error("could not list credentials: " + apiError(response->body, response->status));
  }
  return decodeListResponse(response->body, fields);
}

// The page loop, fed one page at a time in page order: records are gathered
// until a page fails, comes back empty or is the last one it announces. Each
// page's records join the listing as the page is taken, so its memory is free
// for the pages that follow.
class PageLoop {
 public:
  // False once the outcome is known.
  bool take(std::int64_t page, Result<listResponse> decoded) {
    if (!decoded) {
      outcome_ = decoded.error();
      return false;
    }
    if (page == 1) reserveFor(*decoded);
    const bool pageHadRecords = !decoded->Items.empty();
    records_.insert(records_.end(), std::make_move_iterator(decoded->Items.begin()),
                    std::make_move_iterator(decoded->Items.end()));
    if (page >= decoded->LastPage || !pageHadRecords) {
      outcome_ = std::move(records_);
      return false;
    }
    if (page >= kMaxPages) {
      outcome_ = Error("could not list credentials: the listing goes on past " +
                       std::to_string(kMaxPages) + " pages");
      return false;
    }
    lastPage_ = decoded->LastPage;
    return true;
  }
  // Whether `decoded` for `page` would end the loop, were the loop to reach it.
  static bool ends(std::int64_t page, const Result<listResponse>& decoded) {
    return !decoded || page >= decoded->LastPage || decoded->Items.empty() || page >= kMaxPages;
  }
  std::int64_t lastPage() const { return lastPage_; }
  std::optional<Result<std::vector<credential>>>& outcome() { return outcome_; }

 private:
  // Room for the whole listing as the first page announces it, so that the
  // records move once. The announcement is the vault's word: the room made
  // for it is bounded, and a listing that outgrows it grows as any vector.
  void reserveFor(const listResponse& first) {
    const std::int64_t announced = std::max(first.Total, static_cast<std::int64_t>(0));
    const auto wanted =
        static_cast<std::size_t>(std::min(announced, static_cast<std::int64_t>(kRecordsReserved)));
    records_.reserve(std::max(wanted, first.Items.size()));
  }

  std::vector<credential> records_;
  std::int64_t lastPage_ = 0;
  std::optional<Result<std::vector<credential>>> outcome_;
};

}  // namespace

Result<std::vector<credential>> listCredentials(apiClient& client, std::size_t maxBytes,
                                                ListingFields fields) {
  PageLoop loop;
  std::size_t received = 0;
  const auto tooLarge = [&](const Result<HttpResponse>& response) {
    if (response) received += response->body.size();
    return received > maxBytes;
  };
  const Error tooLargeError("could not list credentials: the listing is larger than the " +
                            std::to_string(maxBytes / (1024 * 1024)) + " MiB limit");
  Result<HttpResponse> first = client.doRequest("GET", pagePath(1));
  if (tooLarge(first)) return tooLargeError;
  if (loop.take(1, readPage(first, fields))) {
    // Pages 2 and on, several at a time; answers that arrive early wait in
    // `early` until the pages before them are in. No page is asked for past
    // the last page announced by the latest page taken, past a page known to
    // end the loop, or more than kMaxPagesInFlight past the last page taken.
    std::int64_t taken = 1;
    std::int64_t nextPage = 2;
    std::int64_t endsAt = kMaxPages;
    std::map<std::int64_t, Result<listResponse>> early;
    client.getConcurrently(
        kMaxPagesInFlight,
        [&]() -> std::optional<std::string> {
          if (loop.outcome() || nextPage > std::min(loop.lastPage(), endsAt)) return std::nullopt;
          if (nextPage > taken + static_cast<std::int64_t>(kMaxPagesInFlight)) return std::nullopt;
          return pagePath(nextPage++);
        },
        [&](std::size_t number, const Result<HttpResponse>& response) {
          const std::int64_t page = static_cast<std::int64_t>(number) + 2;
          if (tooLarge(response)) {
            loop.outcome() = tooLargeError;
            return false;
          }
          Result<listResponse> decoded = readPage(response, fields);
          if (PageLoop::ends(page, decoded)) endsAt = std::min(endsAt, page);
          early.emplace(page, std::move(decoded));
          for (auto it = early.find(taken + 1); it != early.end(); it = early.find(taken + 1)) {
            ++taken;
            const bool goesOn = loop.take(taken, std::move(it->second));
            early.erase(it);
            if (!goesOn) return false;
          }
          return true;
        });
  }
  if (!loop.outcome()) {
    // Every page the loop needs is asked for above; reaching here is a fault.
    return Error("could not list credentials: the listing stopped before its last page");
  }
  return std::move(*loop.outcome());
}

}  // namespace dorv
