// The vault service operations. Each accepts status 200 only; any other status
// becomes "<operation message>: <apiError text>"; transport errors and JSON
// decoding errors pass through unchanged.
//
//   login      POST /api/auth/login          password, username  -> {token, expiresAt}
//   challenge  POST /api/auth/challenge      username            -> {sealed}
//   verify     POST /api/auth/verify         nonce, username     -> {token, expiresAt}
//   register   POST /api/user/cmd/register   masterPub, password, sealedUserPriv,
//                                            userPub, username   -> (body not read)
//   me         GET  /api/user/me                                 -> meResponse
//   list       GET  /api/credential/?page=N&pageLimit=100        -> {items, meta.lastPage}
//                                              (decoded by list_page.h)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api_client.h"
#include "list_page.h"
#include "result.h"

namespace dorv {

struct tokenResponse {
  std::string Token;
  std::string ExpiresAt;
};

struct meResponse {
  std::string ID;
  std::string Username;
  std::string UserPub;
  std::string MasterPub;
  std::string SealedUserPriv;
};

inline constexpr int kPageLimit = 100;
// A listing that announces more pages than this fails instead of going on.
inline constexpr std::int64_t kMaxPages = 100000;
// Listing pages asked for at once, after the first; no page is asked for more
// than this far past the last page taken in order, so answers that arrive
// early wait in memory for at most this many pages.
inline constexpr std::size_t kMaxPagesInFlight = 6;
// The bytes of all the answers of one listing, far above any real vault: a
// service that sends more fails the listing instead of filling memory.
inline constexpr std::size_t kMaxListingBytes = 256 * 1024 * 1024;
// The most records room is made for ahead, on the word of the listing's first
// page (about 26 MiB of address space, touched only as records arrive).
inline constexpr std::size_t kRecordsReserved = 100000;

Result<tokenResponse> login(apiClient& client, std::string_view username,
                            std::string_view password);
Result<std::string> challenge(apiClient& client, std::string_view username);
Result<tokenResponse> verify(apiClient& client, std::string_view username, std::string_view nonce);
// `register` is a C++ keyword; this is the registration operation.
Status registerAccount(apiClient& client, std::string_view username, std::string_view password,
                       std::string_view userPub, std::string_view masterPub,
                       std::string_view sealedUserPriv);
Result<meResponse> me(apiClient& client);
// Every page, in order; all or nothing. After page 1, the pages it announces
// are fetched up to kMaxPagesInFlight at a time, with exactly the result of
// asking for them one by one: the pages joined in page order, stopping after
// an empty page or the last page announced, the error of the lowest failing
// page otherwise. Pages past a failing or empty one may be asked for (their
// answers are dropped), never a page past the last one announced. Answers
// of more than `maxBytes` in all fail the listing.
Result<std::vector<credential>> listCredentials(apiClient& client,
                                                std::size_t maxBytes = kMaxListingBytes,
                                                ListingFields fields = ListingFields::all);

}  // namespace dorv
