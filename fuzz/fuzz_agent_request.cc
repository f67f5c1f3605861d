// Whole agent request messages against one keyring that lives across inputs,
// so that adds, locks and removals of earlier inputs shape later ones.
#include <cstdint>
#include <string_view>

#include "agent_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static dorv::Keyring keyring;
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  (void)dorv::handleAgentRequest(keyring, request, nullptr);
  return 0;
}
