// The one base64 codec. Text as stored in config.json and exchanged with the
// vault: the URL-safe alphabet of RFC 4648 ("-" and "_") without "=" padding,
// so 32 bytes are 43 characters.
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

// The standard alphabet ("+" and "/") with "=" fill, as OpenSSH writes
// authorized_keys lines and the body of its private key files. Decoding skips
// line ends, blanks and tabs; fill only ends the text; errors as above.
std::string standardBase64(std::string_view bytes);
Result<SecureBytes> standardBase64DecodeSecret(std::string_view text);

}  // namespace dorv
