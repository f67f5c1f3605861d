// The JSON readers that meet outside input: config.json, a listing page and a
// record payload, with what is read out of a payload for host entries. The
// listing page's streaming decoder must agree with the document-tree reader on
// every input, records and error texts alike, and the JSON fast path must
// give nlohmann's own events for every text it takes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config.h"
#include "host_entry.h"
#include "json_fast.h"
#include "payload.h"
#include "payload_print.h"
#include "service.h"
#include "support/json_events.h"
#include "support/listing_dom.h"

namespace {

// Whether two readings of one text agree: the same error, or the same meta
// and records, their sealed texts included when `sealed`.
bool agree(const dorv::Result<dorv::listResponse>& a, const dorv::Result<dorv::listResponse>& b,
           bool sealed) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.error().message() == b.error().message();
  if (a->Items.size() != b->Items.size() || a->Total != b->Total || a->Page != b->Page ||
      a->LastPage != b->LastPage) {
    return false;
  }
  for (std::size_t i = 0; i < a->Items.size(); ++i) {
    const dorv::credential &x = a->Items[i], &y = b->Items[i];
    if (x.ID != y.ID || x.Type != y.Type || x.Title != y.Title || x.URL != y.URL ||
        x.Epoch != y.Epoch) {
      return false;
    }
    if (sealed && (x.IconURL != y.IconURL || x.FolderID != y.FolderID || x.Nonce != y.Nonce ||
                   x.Ciphertext != y.Ciphertext)) {
      return false;
    }
  }
  return true;
}

}  // namespace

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
  if (!agree(streamed, tree, true)) std::abort();
  // The listing that keeps only the shown texts reads by the same rules.
  const dorv::Result<dorv::listResponse> shown =
      dorv::decodeListResponse(text, dorv::ListingFields::shown);
  if (!agree(shown, streamed, false)) std::abort();
  if (shown.ok()) {
    for (const dorv::credential& c : shown->Items) {
      if (!c.IconURL.empty() || !c.FolderID.empty() || !c.Nonce.empty() || !c.Ciphertext.empty()) {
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
