// The JSON readers that meet outside input: config.json, a listing page and a
// record payload, with what is read out of a payload for host entries. The
// listing page's streaming decoder must agree with the document-tree reader on
// every input, records and error texts alike, and the JSON fast path must
// give nlohmann's own events for every text it takes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config.h"
#include "host_entry.h"
#include "json_fast.h"
#include "payload.h"
#include "payload_print.h"
#include "service.h"
#include "support/json_events.h"
#include "support/listing_dom.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)dorv::parseConfig(text);
  dorv::testing::RecordingSax fast;
  if (dorv::fastSaxParse(text, fast) == dorv::FastJson::kParsed &&
      fast.events != dorv::testing::nlohmannEvents(text, static_cast<std::size_t>(-1))) {
    std::abort();
  }
  const dorv::Result<dorv::listResponse> streamed = dorv::decodeListResponse(text);
  const dorv::Result<dorv::listResponse> tree = dorv::testing::decodeListResponseWithTree(text);
  if (streamed.ok() != tree.ok()) std::abort();
  if (!streamed.ok() && streamed.error().message() != tree.error().message()) std::abort();
  if (streamed.ok()) {
    if (streamed->Items.size() != tree->Items.size() || streamed->Total != tree->Total ||
        streamed->Page != tree->Page || streamed->LastPage != tree->LastPage) {
      std::abort();
    }
    for (std::size_t i = 0; i < tree->Items.size(); ++i) {
      const dorv::credential &a = streamed->Items[i], &b = tree->Items[i];
      if (a.ID != b.ID || a.Type != b.Type || a.Title != b.Title || a.URL != b.URL ||
          a.IconURL != b.IconURL || a.FolderID != b.FolderID || a.Nonce != b.Nonce ||
          a.Ciphertext != b.Ciphertext || a.Epoch != b.Epoch) {
        std::abort();
      }
    }
  }
  // The listing that keeps only the shown texts reads by the same rules.
  const dorv::Result<dorv::listResponse> shown =
      dorv::decodeListResponse(text, dorv::ListingFields::shown);
  if (shown.ok() != streamed.ok()) std::abort();
  if (!shown.ok() && shown.error().message() != streamed.error().message()) std::abort();
  if (shown.ok()) {
    if (shown->Items.size() != streamed->Items.size() || shown->Total != streamed->Total ||
        shown->Page != streamed->Page || shown->LastPage != streamed->LastPage) {
      std::abort();
    }
    for (std::size_t i = 0; i < shown->Items.size(); ++i) {
      const dorv::credential &a = shown->Items[i], &b = streamed->Items[i];
      if (a.ID != b.ID || a.Type != b.Type || a.Title != b.Title || a.URL != b.URL ||
          a.Epoch != b.Epoch || !a.IconURL.empty() || !a.FolderID.empty() || !a.Nonce.empty() ||
          !a.Ciphertext.empty()) {
        std::abort();
      }
    }
  }
  if (dorv::Result<dorv::payload> p = dorv::parseJSONObject(text); p) {
    (void)dorv::str(*p, "hostname");
    (void)dorv::options(*p);
    const dorv::HostFields fields = dorv::hostFields(*p);
    (void)dorv::checkHostFields(fields);
    (void)dorv::hostBlock("alias", fields, "/k/alias.pub", "/run/agent.sock");
    dorv::SecureText rendered;
    dorv::renderPayload(*p, rendered);
  }
  return 0;
}
