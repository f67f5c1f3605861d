// The JSON readers that meet outside input: config.json, a listing page and a
// record payload, with what is read out of a payload for host entries.
#include <cstdint>
#include <string_view>

#include "config.h"
#include "host_entry.h"
#include "payload.h"
#include "payload_print.h"
#include "service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)dorv::parseConfig(text);
  (void)dorv::decodeListResponse(text);
  if (dorv::Result<dorv::payload> p = dorv::parseJSONObject(text); p) {
    (void)dorv::str(*p, "hostname");
    (void)dorv::options(*p);
    (void)dorv::hostBlock("alias", *p, "/k/alias.pub", "/run/agent.sock");
    (void)dorv::renderPayload(*p);
  }
  return 0;
}
