#include "service.h"

#include <gtest/gtest.h>

#include "support/http_text.h"
#include "support/raw_http_server.h"

namespace dorv {
namespace {

using testing::RawHttpServer;
using testing::RawResponse;

using testing::bodyOf;
using testing::requestLine;

std::string page(int first, int count, const std::string& meta) {
  std::string items;
  for (int i = 0; i < count; ++i) {
    if (i > 0) items += ",";
    items += R"({"id":"id-)" + std::to_string(first + i) + R"(","title":"t","epoch":1})";
  }
  return R"({"items":[)" + items + "]" + (meta.empty() ? "" : "," + meta) + "}";
}

TEST(Service, LoginSendsPasswordBeforeUsernameAndReadsTheToken) {
  RawHttpServer server;
  server.script({{200, R"({"token":"t1","expiresAt":"2030-01-01T00:00:00Z"})"}, {200, "{}"}});
  apiClient client = newClient(server.url(), "");
  Result<tokenResponse> r = login(client, "a", "b");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Token, "t1");
  EXPECT_EQ(r->ExpiresAt, "2030-01-01T00:00:00Z");
  EXPECT_EQ(bodyOf(server.requests().at(0)), "password=b&username=a");
  Result<tokenResponse> empty = login(client, "a", "b");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Token, "");
}

TEST(Service, RegisterSendsItsFiveFieldsSorted) {
  RawHttpServer server;
  apiClient client = newClient(server.url(), "");
  ASSERT_TRUE(registerAccount(client, "u", "p w", "UP", "MP", "SEALED").ok());
  const std::string request = server.requests().at(0);
  EXPECT_EQ(requestLine(request), "POST /api/user/cmd/register HTTP/1.1");
  EXPECT_EQ(bodyOf(request),
            "masterPub=MP&password=p+w&sealedUserPriv=SEALED&userPub=UP&username=u");
}

TEST(Service, EachOperationNamesItsFailure) {
  RawHttpServer server;
  server.setFallback({401, R"({"error":"nope"})"});
  apiClient client = newClient(server.url(), "t");
  EXPECT_EQ(login(client, "a", "b").error().message(), "login failed: nope");
  EXPECT_EQ(challenge(client, "a").error().message(), "challenge failed: nope");
  EXPECT_EQ(verify(client, "a", "n").error().message(), "key login failed: nope");
  EXPECT_EQ(registerAccount(client, "a", "b", "c", "d", "e").error().message(),
            "registration failed: nope");
  EXPECT_EQ(me(client).error().message(), "could not load account: nope");
  EXPECT_EQ(listCredentials(client).error().message(), "could not list credentials: nope");
  server.setFallback({201, ""});
  EXPECT_EQ(login(client, "a", "b").error().message(), "login failed: HTTP 201");
  server.setFallback({200, "{not json"});
  EXPECT_FALSE(me(client).ok());
  const auto requests = server.requests();
  EXPECT_EQ(requestLine(requests.at(1)), "POST /api/auth/challenge HTTP/1.1");
  EXPECT_EQ(bodyOf(requests.at(2)), "nonce=n&username=a");
  EXPECT_EQ(requestLine(requests.at(4)), "GET /api/user/me HTTP/1.1");
}

TEST(Service, ListingWalksPagesUntilTheLastOrAnEmptyOne) {
  const struct {
    std::string name;
    std::vector<RawResponse> pages;
    std::size_t requests;
    std::size_t records;  // 0 with `error` set: the call fails
    std::string error;
  } cases[] = {
      {"three full pages",
       {{200, page(0, 100, R"("meta":{"total":300,"page":1,"lastPage":3})")},
        {200, page(100, 100, R"("meta":{"lastPage":3})")},
        {200, page(200, 100, R"("meta":{"lastPage":3})")}},
       3,
       300,
       ""},
      {"empty page 2",
       {{200, page(0, 2, R"("meta":{"lastPage":5})")},
        {200, page(0, 0, R"("meta":{"lastPage":5})")}},
       2,
       2,
       ""},
      {"no meta", {{200, page(0, 100, "")}}, 1, 100, ""},
      {"last page 0", {{200, page(0, 3, R"("meta":{"lastPage":0})")}}, 1, 3, ""},
      {"500 on page 2",
       {{200, page(0, 100, R"("meta":{"lastPage":2})")}, {500, ""}},
       2,
       0,
       "could not list credentials: HTTP 500"},
      {"epoch as text", {{200, R"({"items":[{"id":"x","epoch":"5"}]})"}}, 1, 0, "epoch"},
      {"epoch with fraction", {{200, R"({"items":[{"id":"x","epoch":1.0}]})"}}, 1, 0, "epoch"},
      {"title as number", {{200, R"({"items":[{"id":"x","title":7}]})"}}, 1, 0, "title"},
  };
  for (const auto& c : cases) {
    RawHttpServer server;
    server.script(c.pages);
    apiClient client = newClient(server.url(), "t");
    Result<std::vector<credential>> r = listCredentials(client);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.requests) << c.name;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requestLine(requests[i]),
                "GET /api/credential/?page=" + std::to_string(i + 1) + "&pageLimit=100 HTTP/1.1");
    }
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      ASSERT_EQ(r->size(), c.records) << c.name;
      EXPECT_EQ(r->front().ID, "id-0");
      EXPECT_EQ(r->back().ID, "id-" + std::to_string(c.records - 1 - 0));
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos)
          << c.name << ": " << r.error().message();
    }
  }
}

TEST(Service, DecodesRecordFieldsByExactOrFoldedKey) {
  Result<listResponse> r = decodeListResponse(
      R"({"items":[{"ID":"i","Type":"ssh_key","title":"T","URL":"u","iconUrl":"ic","FOLDERID":"f",)"
      R"("nonce":"n","ciphertext":"c","epoch":-9223372036854775808,"extra":[1]},null],)"
      R"("meta":{"total":2,"page":1,"lastPage":1}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->Items.size(), 2u);
  const credential& c = r->Items[0];
  EXPECT_EQ(c.ID + c.Type + c.Title + c.URL + c.IconURL + c.FolderID + c.Nonce + c.Ciphertext,
            "issh_keyTuicfnc");
  EXPECT_EQ(c.Epoch, INT64_MIN);
  EXPECT_EQ(r->LastPage, 1);
  EXPECT_FALSE(decodeListResponse(R"({"items":[{"epoch":9223372036854775808}]})").ok());
  EXPECT_FALSE(decodeListResponse(R"({"items":{}})").ok());
}

}  // namespace
}  // namespace dorv
