#include "service.h"

#include "json_read.h"
#include "secure_buffer.h"
#include "text.h"

namespace dorv {
namespace {

bool hasControlCharacter(std::string_view text) {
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
  if (hasControlCharacter(r.Token)) {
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

JsonField credentialsField(std::vector<credential>& items) {
  return {"items", [&items](const Json& value, const std::string& where) -> Status {
            if (!value.is_array()) return jsonTypeError(value, where, "array");
            std::optional<Error> first;
            for (const Json& element : value) {
              credential c;
              Status s = readJsonObject(
                  element, "credential",
                  {textField("id", c.ID), textField("type", c.Type), textField("title", c.Title),
                   textField("url", c.URL), textField("iconUrl", c.IconURL),
                   textField("folderId", c.FolderID), textField("nonce", c.Nonce),
                   textField("ciphertext", c.Ciphertext), int64Field("epoch", c.Epoch)});
              if (!s && !first) first = s.error();
              items.push_back(std::move(c));
            }
            if (first) return *first;
            return {};
          }};
}

}  // namespace

Result<listResponse> decodeListResponse(std::string_view body) {
  Result<Json> doc = parseJson(body);
  if (!doc) return doc.error();
  listResponse r;
  JsonField meta{"meta", [&r](const Json& value, const std::string&) -> Status {
                   return readJsonObject(value, "listResponse.meta",
                                         {int64Field("total", r.Total), int64Field("page", r.Page),
                                          int64Field("lastPage", r.LastPage)});
                 }};
  Status s = readJsonObject(*doc, "listResponse", {credentialsField(r.Items), meta});
  if (!s) return s.error();
  return r;
}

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

Result<std::vector<credential>> listCredentials(apiClient& client) {
  std::vector<credential> all;
  for (std::int64_t page = 1;; ++page) {
    const std::string path = "/api/credential/?page=" + std::to_string(page) +
                             "&pageLimit=" + std::to_string(kPageLimit);
    Result<HttpResponse> response = client.doRequest("GET", path);
    if (!response) return response.error();
    if (response->status != 200) {
      return Error("could not list credentials: " + apiError(response->body, response->status));
    }
    Result<listResponse> decoded = decodeListResponse(response->body);
    if (!decoded) return decoded.error();
    const bool pageHadRecords = !decoded->Items.empty();
    for (auto& c : decoded->Items) all.push_back(std::move(c));
    if (page >= decoded->LastPage || !pageHadRecords) return all;
    if (page >= kMaxPages) {
      return Error("could not list credentials: the listing goes on past " +
                   std::to_string(kMaxPages) + " pages");
    }
  }
}

}  // namespace dorv
