// One page of the vault's listing, decoded in a single streaming pass.
//
//   {"items": [{"id": "…", "type": "…", "title": "…", "url": "…",
//               "iconUrl": "…", "folderId": "…", "nonce": "…",
//               "ciphertext": "…", "epoch": 1}, …],
//    "meta": {"total": 300, "page": 1, "lastPage": 3}}
//
// The reading rules are those of json_read.h, to the letter and with the same
// error texts: the whole text must be JSON; a key fills the field it names
// exactly, failing that apart from letter case; a key written twice counts
// once, at its first place, with its last value; unknown keys are skipped;
// null leaves a field as it was; a value of the wrong type fails the page. An
// element of `items` that is null is an empty record. No document tree is
// built: strings go straight into the records, and the text naming a field in
// an error is made only when there is an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace dorv {

struct credential {
  std::string ID;
  std::string Type;
  std::string Title;
  std::string URL;
  std::string IconURL;
  std::string FolderID;
  std::string Nonce;
  std::string Ciphertext;
  std::int64_t Epoch = 0;
};

// Room made for a page's records when its first one is read: a page as the
// client asks for them holds at most a hundred.
inline constexpr std::size_t kPageItemsReserved = 128;

struct listResponse {
  std::vector<credential> Items;
  std::int64_t Total = 0;
  std::int64_t Page = 0;
  std::int64_t LastPage = 0;
};

// Which of a record's texts are kept: all of them, or only those a listing
// shows (ID, type, title, URL) — the others are checked as ever, then dropped.
enum class ListingFields { all, shown };

Result<listResponse> decodeListResponse(std::string_view body,
                                        ListingFields fields = ListingFields::all);

}  // namespace dorv
