// Private key text: the OpenSSH container and the PEM forms, without and with
// a passphrase.
#include <cstdint>
#include <string_view>

#include "ssh_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const dorv::SecureBytes passphrase(std::string_view("secret phrase"));
  for (const dorv::SecureBytes* p : {static_cast<const dorv::SecureBytes*>(nullptr), &passphrase}) {
    dorv::Result<dorv::SshKey> key = dorv::parsePrivateKey(text, p);
    if (key) {
      (void)key->authorizedKeysLine();
      (void)key->agentAddFields();
    }
  }
  return 0;
}
