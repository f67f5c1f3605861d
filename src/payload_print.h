// Showing a decrypted payload: the known text fields in a fixed order, then
// the `options` list, one "k v" line per object.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "payload.h"

namespace dorv {

// The plain text form of a JSON value: text unquoted; numbers in the shortest
// form that reads back as the same double, in exponent form below 1e-4 and
// from 1e6 on; true/false; "<nil>" for null; lists as "[a b]" and objects as
// "map[k:v]" with sorted keys.
std::string formatValue(const nlohmann::json* value);

// The lines printPayload writes, as one text appended to `out`.
void renderPayload(const payload& p, SecureText& out);
void printPayload(const payload& p);

}  // namespace dorv
