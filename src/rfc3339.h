// RFC 3339 date-times, as the service writes token expiry times.
#pragma once

#include <optional>
#include <string>

namespace dorv {

// Seconds since the Unix epoch of an RFC 3339 date-time ("Z" or a numeric
// offset, optional fraction), or nothing when the text does not parse.
std::optional<double> parseRfc3339(const std::string& text);

}  // namespace dorv
