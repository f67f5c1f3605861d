// The decrypted contents of one vault record: one JSON object, read-only once
// made and safe to share between threads. Keys compare exactly; of duplicate
// keys the later wins; numbers are held as doubles. The JSON text null gives an
// empty payload. Payload strings (passwords, private keys) are wiped when the
// last reference goes away.
//
// Keys read by the program: username, user, password, key, hostname, port,
// url, publicKey, privateKey, notes, content, options (a list of {k, v}
// objects) and alias.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "result.h"
#include "secure_buffer.h"

namespace dorv {

class payload {
 public:
  payload();
  // The value under `key`, or nullptr when absent.
  const nlohmann::json* find(std::string_view key) const;
  const nlohmann::json& object() const { return *object_; }

 private:
  friend Result<payload> parseJSONObject(std::string_view text);
  explicit payload(std::shared_ptr<const nlohmann::json> object) : object_(std::move(object)) {}

  std::shared_ptr<const nlohmann::json> object_;
};

// One JSON value with optional white space around it: an object becomes the
// payload, null an empty one; anything else fails with the reader's error.
Result<payload> parseJSONObject(std::string_view text);

// The error for a record whose JSON text is a value other than an object or
// null; `jsonType` is the JSON type's name ("number" for any number).
Error notAPayloadObject(std::string_view jsonType);

// The text under `key` trimmed of Unicode white space; empty when the key is
// absent or its value is not text.
std::string str(const payload& p, std::string_view key);

// The same for a secret (a password, a private key, a passphrase): copied
// straight into a buffer that is wiped when freed.
SecureBytes secretStr(const payload& p, std::string_view key);

// Wipes every text value of a decrypted JSON document in place, whichever of
// the library's object types holds it.
template <class AnyJson>
void wipeStrings(AnyJson& value) {
  if (value.is_string()) {
    wipe(value.template get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& child : value) wipeStrings(child);
  }
}

}  // namespace dorv
