// Base64 text as stored in config.json and exchanged with the vault: the
// URL-safe alphabet of RFC 4648 ("-" and "_") without "=" padding, so 32 bytes
// are 43 characters.
//
// Decoding skips line feeds and carriage returns; any other character outside
// the alphabet ("=" included) and a final group of one character are errors
// that name the zero-based input position: "illegal base64 data at input byte N".
// Leftover low bits of the last character are ignored.
#pragma once

#include <string>
#include <string_view>

#include "result.h"
#include "secure_buffer.h"

namespace dorv {

std::string b64encode(std::string_view bytes);
inline std::string b64encode(const SecureBytes& bytes) {
  return b64encode(bytes.view());
}

Result<std::string> b64decode(std::string_view text);
// As b64decode, for secrets: no unwiped copy of the bytes is left behind.
Result<SecureBytes> b64decodeSecret(std::string_view text);

}  // namespace dorv
