/*
 * Tests the vault service operations against two local servers. A scripted raw HTTP server records
 * each request's text, which lets the tests check form bodies and each operation's error message.
 * An in-memory development vault has per-page faults that set each listing page's status, body and
 * delay. A table of page sequences drives listCredentials, and the tests check both the records
 * returned and which pages were asked for. A second test holds one page back to watch the
 * in-flight bound, then checks the byte ceiling. A last test decodes one listing answer directly.
 */
#include "service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "vault_server.h"

#include "support/http_text.h"
#include "support/raw_http_server.h"

namespace dorv {
namespace {

using testing::RawHttpServer;
using testing::RawResponse;

using testing::bodyOf;
using testing::requestLine;

TEST(Service, LoginSendsPasswordBeforeUsernameAndReadsTheToken) {
  RawHttpServer server;
  // The second answer, "{}", has no fields at all, yet the second login below must still succeed
  // with an empty token: absent text fields read as empty.
  server.script({{200, R"({"token":"t1","expiresAt":"2030-01-01T00:00:00Z"})"}, {200, "{}"}});
  apiClient client = newClient(server.url(), "");
  Result<tokenResponse> r = login(client, "a", "b");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Token, "t1");
  EXPECT_EQ(r->ExpiresAt, "2030-01-01T00:00:00Z");
  // The body comes out with its keys in sorted order, so password precedes username even though
  // login adds username first.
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
  // The space in "p w" is form-encoded as "+", and the five keys appear alphabetically.
  EXPECT_EQ(bodyOf(request),
            "masterPub=MP&password=p+w&sealedUserPriv=SEALED&userPub=UP&username=u");
}

TEST(Service, EachOperationNamesItsFailure) {
  RawHttpServer server;
  // Every request now gets 401 with an error field; the expected messages show that field's text
  // following each operation's own prefix.
  server.setFallback({401, R"({"error":"nope"})"});
  apiClient client = newClient(server.url(), "t");
  EXPECT_EQ(login(client, "a", "b").error().message(), "login failed: nope");
  EXPECT_EQ(challenge(client, "a").error().message(), "challenge failed: nope");
  EXPECT_EQ(verify(client, "a", "n").error().message(), "key login failed: nope");
  EXPECT_EQ(registerAccount(client, "a", "b", "c", "d", "e").error().message(),
            "registration failed: nope");
  EXPECT_EQ(me(client).error().message(), "could not load account: nope");
  // The listing fails on its first page, so it sends a single request like the others.
  EXPECT_EQ(listCredentials(client).error().message(), "could not list credentials: nope");
  server.setFallback({201, ""});
  // An empty body leaves apiError nothing to read, so the status itself is named; 201 fails
  // because only 200 is accepted.
  EXPECT_EQ(login(client, "a", "b").error().message(), "login failed: HTTP 201");
  server.setFallback({200, "{not json"});
  // Malformed JSON in a 200 answer fails me too; only the failure is checked, not its text.
  EXPECT_FALSE(me(client).ok());
  // Each failing operation above sent exactly one request, so indices follow call order: 0 login,
  // 1 challenge, 2 verify, 3 register, 4 me.
  const auto requests = server.requests();
  EXPECT_EQ(requestLine(requests.at(1)), "POST /api/auth/challenge HTTP/1.1");
  EXPECT_EQ(bodyOf(requests.at(2)), "nonce=n&username=a");
  EXPECT_EQ(requestLine(requests.at(4)), "GET /api/user/me HTTP/1.1");
}

// A listing page of `count` records whose ids name the page and the place.
std::string listingPage(int page, int count, const std::string& meta) {
  std::string items;
  for (int i = 0; i < count; ++i) {
    if (i > 0) items += ",";
    items += R"({"id":"p)" + std::to_string(page) + "-" + std::to_string(i) +
             R"(","title":"t","epoch":1})";
  }
  // Example: listingPage(2, 2, lastPage(3)) gives
  // {"items":[{"id":"p2-0",...},{"id":"p2-1",...}],"meta":{"lastPage":3}}; an empty meta drops the
  // meta key entirely.
  return R"({"items":[)" + items + "]" + (meta.empty() ? "" : "," + meta) + "}";
}

// Splits an id made by listingPage back into page and place: in "p3-49" the dash is at 2, so the
// text between "p" and the dash gives page 3 and what follows gives place 49.
std::pair<int, int> placeOf(const std::string& id) {
  const std::size_t dash = id.find('-');
  return {std::stoi(id.substr(1, dash - 1)), std::stoi(id.substr(dash + 1))};
}

std::string lastPage(int n) {
  return R"("meta":{"lastPage":)" + std::to_string(n) + "}";
}

// The page loop's table, run against the development vault with a round-trip
// latency, so that pages overlap; delays on some pages make later ones arrive
// first. The result must be the one-page-at-a-time loop's.
TEST(Service, ListingFetchesPagesConcurrentlyWithTheResultOfThePageLoop) {
  // One page's scripted answer; delayMs holds that answer back so that later pages can finish
  // first.
  struct Page {
    int status = 200;
    std::string body;
    int delayMs = 0;
  };
  // Traced through the page loop: in "an empty page in the middle" page 3 is empty, so pages 1 and
  // 2 give 200 records while pages 4 and 5 may still be requested, hence highestAllowed 5 but
  // lowestRequired 3. In "the lowest failing page's error wins" undelayed page 7 fails first, but
  // page 3's error is taken first in page order.
  const struct {
    // In "a total far above the records" the count is 100 + 1 + 50 = 151, and in "a total below
    // the records" 2 + 100 + 3 = 105: the total only sizes the reserve.
    std::string name;
    std::vector<Page> pages;  // page 1 first; pages not listed answer 401
    // "a later page announces fewer pages" wants "3 p1-0 p3-0" because page 3 announces lastPage 3
    // and ends the loop, though page 1 announced 6.
    std::string want;         // "<count> <first id> <last id>" or the error
    int highestAllowed;       // no request may ask for a page above this
    int lowestRequired;       // pages 1..this must have been asked for
  } cases[] = {
      {"three full pages",
       {{200, listingPage(1, 100, lastPage(3))},
        {200, listingPage(2, 100, lastPage(3)), 80},
        {200, listingPage(3, 100, lastPage(3))}},
       "300 p1-0 p3-99",
       3,
       3},
      {"later pages arrive first",
       {{200, listingPage(1, 2, lastPage(6))},
        {200, listingPage(2, 2, lastPage(6)), 200},
        {200, listingPage(3, 2, lastPage(6)), 150},
        {200, listingPage(4, 2, lastPage(6)), 100},
        {200, listingPage(5, 2, lastPage(6)), 50},
        {200, listingPage(6, 2, lastPage(6))}},
       "12 p1-0 p6-1",
       6,
       6},
      {"an empty page in the middle ends the listing",
       {{200, listingPage(1, 100, lastPage(5))},
        {200, listingPage(2, 100, lastPage(5)), 100},
        {200, listingPage(3, 0, lastPage(5))},
        {200, listingPage(4, 100, lastPage(5))},
        {200, listingPage(5, 100, lastPage(5))}},
       "200 p1-0 p2-99",
       5,
       3},
      {"the lowest failing page's error wins",
       {{200, listingPage(1, 1, lastPage(8))},
        {200, listingPage(2, 1, lastPage(8))},
        {500, R"({"error":"three"})", 150},
        {200, listingPage(4, 1, lastPage(8))},
        {200, listingPage(5, 1, lastPage(8))},
        {200, listingPage(6, 1, lastPage(8))},
        {500, R"({"error":"seven"})"},
        {200, listingPage(8, 1, lastPage(8))}},
       "could not list credentials: three",
       8,
       3},
      {"a page that does not decode fails the listing",
       {{200, listingPage(1, 1, lastPage(4))},
        {200, "{", 60},
        {200, R"({"items":[{"epoch":"x"}]})"}},
       "invalid JSON: ",
       4,
       2},
      // The count the first page announces only sizes the room made ahead;
      // pages that shrink and grow again reuse the earlier answers' buffers.
      {"a total far above the records",
       {{200, listingPage(1, 100, R"("meta":{"lastPage":3,"total":9223372036854775807})")},
        {200, listingPage(2, 1, lastPage(3)), 60},
        {200, listingPage(3, 50, lastPage(3))}},
       "151 p1-0 p3-49",
       3,
       3},
      {"a total below the records",
       {{200, listingPage(1, 2, R"("meta":{"lastPage":3,"total":1})")},
        {200, listingPage(2, 100, lastPage(3))},
        {200, listingPage(3, 3, lastPage(3))}},
       "105 p1-0 p3-2",
       3,
       3},
      {"a negative total",
       {{200, listingPage(1, 2, R"("meta":{"lastPage":1,"total":-5})")}},
       "2 p1-0 p1-1",
       1,
       1},
      {"lastPage 0", {{200, listingPage(1, 3, lastPage(0))}}, "3 p1-0 p1-2", 1, 1},
      {"no meta", {{200, listingPage(1, 100, "")}}, "100 p1-0 p1-99", 1, 1},
      {"lastPage smaller than the pages present",
       {{200, listingPage(1, 100, lastPage(2))},
        {200, listingPage(2, 100, lastPage(2))},
        {200, listingPage(3, 100, lastPage(2))}},
       "200 p1-0 p2-99",
       2,
       2},
      {"a later page announces more pages",
       {{200, listingPage(1, 1, lastPage(2))},
        {200, listingPage(2, 1, lastPage(4)), 50},
        {200, listingPage(3, 1, lastPage(4))},
        {200, listingPage(4, 1, lastPage(4))}},
       "4 p1-0 p4-0",
       4,
       4},
      {"a later page announces fewer pages",
       {{200, listingPage(1, 1, lastPage(6))},
        {200, listingPage(2, 1, lastPage(6)), 80},
        {200, listingPage(3, 1, lastPage(3))},
        {200, listingPage(4, 1, lastPage(6))},
        {200, listingPage(5, 1, lastPage(6))},
        {200, listingPage(6, 1, lastPage(6))}},
       "3 p1-0 p3-0",
       6,
       3},
  };
  // Each answer gets 20 ms of latency so that concurrent pages overlap; the vault's log is
  // discarded.
  Result<std::unique_ptr<devvault::VaultServer>> vault = devvault::VaultServer::create(":memory:");
  ASSERT_TRUE(vault.ok());
  ASSERT_TRUE((*vault)->start(0).ok());
  (*vault)->setLogSink([](const std::string&) {});
  (*vault)->setLatency(std::chrono::milliseconds(20));
  // Faults and recorded requests are cleared per case, so the request checks below see both rounds
  // of this case only.
  for (const auto& c : cases) {
    (*vault)->clearFaults();
    (*vault)->clearRequests();
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
      devvault::Fault fault;
      fault.method = "GET";
      fault.path = "/api/credential/";
      // Page i+1 of the listing path gets the i-th scripted answer; other pages answer 401.
      fault.page = static_cast<int>(i + 1);
      fault.status = c.pages[i].status;
      fault.body = c.pages[i].body;
      fault.delayMs = c.pages[i].delayMs;
      (*vault)->addFault(fault);
    }
    apiClient client = newClient((*vault)->url(), "t");
    // Twice on one client: a listing that stopped early leaves it usable.
    for (int round = 0; round < 2; ++round) {
      Result<std::vector<credential>> r = listCredentials(client);
      if (r.ok()) {
        ASSERT_FALSE(r->empty()) << c.name;
        // Count plus first and last id pins the result, e.g. "300 p1-0 p3-99" for three full pages
        // of 100.
        EXPECT_EQ(std::to_string(r->size()) + " " + r->front().ID + " " + r->back().ID, c.want)
            << c.name;
        // Each record follows the one before it on its page, or opens the next page.
        for (std::size_t i = 1; i < r->size(); ++i) {
          const auto [page, place] = placeOf((*r)[i].ID);
          const auto [before, placeBefore] = placeOf((*r)[i - 1].ID);
          // Ids must run p1-0, p1-1, … with each new page starting at place 0, so a page joined
          // out of order or twice fails here.
          ASSERT_TRUE((page == before && place == placeBefore + 1) ||
                      (page == before + 1 && place == 0))
              << c.name << ": " << (*r)[i - 1].ID << " then " << (*r)[i].ID;
        }
      } else {
        // Errors are compared by prefix, so the decoding case matches "invalid JSON: " whatever
        // detail follows.
        EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want) << c.name;
      }
    }
    std::set<int> asked;
    for (const auto& request : (*vault)->requests()) {
      // rfind at position 0 tests for the prefix: every request must be a listing page request.
      ASSERT_EQ(request.target.rfind("/api/credential/?page=", 0), 0u) << request.target;
      const int page = std::stoi(request.target.substr(request.target.find('=') + 1));
      // The parsed page must rebuild the exact target, which checks the fixed page limit of 100 as
      // well.
      EXPECT_EQ(request.target, "/api/credential/?page=" + std::to_string(page) + "&pageLimit=100");
      EXPECT_LE(page, c.highestAllowed) << c.name;
      asked.insert(page);
    }
    // Pages past lowestRequired depend on timing; only the pages the result depends on are
    // required.
    for (int page = 1; page <= c.lowestRequired; ++page) {
      EXPECT_TRUE(asked.count(page)) << c.name << ": page " << page << " never asked for";
    }
  }
}

// While page 2 is held back, the pages after it are fetched all the same, up
// to kMaxPagesInFlight past page 1 and no further (memory stays bounded
// against a hostile listing), whether the vault keeps its connections or
// closes each after one answer. And the bytes of one listing have a ceiling.
TEST(Service, ListingKeepsPagesInFlightBehindASlowPageWithinBounds) {
  // Forty pages of two records each; page 2 alone is held for 1500 ms, well past the 700 ms sample
  // below.
  constexpr int kPages = 40;
  std::unique_ptr<devvault::VaultServer> kept;
  // The closing-connection vault is the last one kept, and it serves the byte-ceiling part after
  // the loop.
  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "Connection: close" : "keep-alive");
    Result<std::unique_ptr<devvault::VaultServer>> vault =
        devvault::VaultServer::create(":memory:");
    ASSERT_TRUE(vault.ok());
    if (closing) (*vault)->closeEveryConnection();
    ASSERT_TRUE((*vault)->start(0).ok());
    (*vault)->setLogSink([](const std::string&) {});
    (*vault)->setLatency(std::chrono::milliseconds(5));
    for (int page = 1; page <= kPages; ++page) {
      devvault::Fault fault;
      fault.method = "GET";
      fault.path = "/api/credential/";
      fault.page = page;
      fault.status = 200;
      fault.body = listingPage(page, 2, lastPage(kPages));
      fault.delayMs = page == 2 ? 1500 : 0;
      (*vault)->addFault(fault);
    }
    apiClient client = newClient((*vault)->url(), "t");
    // The listing runs on its own thread so that this one can sample the vault while page 2 is
    // still held.
    std::thread listing([&] {
      Result<std::vector<credential>> r = listCredentials(client);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->size(), 2u * kPages);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // Requests are recorded as they are answered: pages 3 to 7 are done
    // while page 2 is still held.
    std::set<int> answered;
    for (const auto& request : (*vault)->requests()) {
      answered.insert(std::stoi(request.target.substr(request.target.find('=') + 1)));
    }
    listing.join();
    std::set<int> want;
    // With taken stuck at 1, pages up to 1 + kMaxPagesInFlight = 7 may be requested; page 2 is
    // unanswered, so exactly 1 and 3 to 7 are answered.
    for (int page = 1; page <= 1 + static_cast<int>(kMaxPagesInFlight); ++page) {
      if (page != 2) want.insert(page);
    }
    EXPECT_EQ(answered, want);
    kept = std::move(*vault);
  }
  devvault::VaultServer* vault = kept.get();
  apiClient client = newClient(vault->url(), "t");

  // Five pages of about 300 KB against a 1 MiB ceiling.
  vault->clearFaults();
  for (int page = 1; page <= 5; ++page) {
    devvault::Fault fault;
    fault.method = "GET";
    fault.path = "/api/credential/";
    fault.page = page;
    fault.status = 200;
    fault.body = listingPage(page, 6000, lastPage(5));
    vault->addFault(fault);
  }
  // The default ceiling lets all 5 × 6000 = 30000 records through.
  EXPECT_EQ(listCredentials(client).value().size(), 30000u);
  // The running sum of body sizes passes 1 MiB only after several pages; the message names the
  // limit as maxBytes / (1024 × 1024) = 1.
  Result<std::vector<credential>> capped = listCredentials(client, 1024 * 1024);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().message(),
            "could not list credentials: the listing is larger than the 1 MiB limit");
}

// Record keys match exactly or case-folded (ID, Type, URL, FOLDERID), iconUrl fills IconURL, the
// unknown key extra is skipped, and a null item still counts as an item.
TEST(Service, DecodesRecordFieldsByExactOrFoldedKey) {
  Result<listResponse> r = decodeListResponse(
      R"({"items":[{"ID":"i","Type":"ssh_key","title":"T","URL":"u","iconUrl":"ic","FOLDERID":"f",)"
      R"("nonce":"n","ciphertext":"c","epoch":-9223372036854775808,"extra":[1]},null],)"
      R"("meta":{"total":2,"page":1,"lastPage":1}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->Items.size(), 2u);
  const credential& c = r->Items[0];
  // Checks all eight text fields at once: i + ssh_key + T + u + ic + f + n + c.
  EXPECT_EQ(c.ID + c.Type + c.Title + c.URL + c.IconURL + c.FolderID + c.Nonce + c.Ciphertext,
            "issh_keyTuicfnc");
  // The smallest int64 decodes as an epoch; below, one past the largest fails the whole response,
  // as does items given as an object.
  EXPECT_EQ(c.Epoch, INT64_MIN);
  EXPECT_EQ(r->LastPage, 1);
  EXPECT_FALSE(decodeListResponse(R"({"items":[{"epoch":9223372036854775808}]})").ok());
  EXPECT_FALSE(decodeListResponse(R"({"items":{}})").ok());
}

}  // namespace
}  // namespace dorv
