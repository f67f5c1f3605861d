// Writing JSON text without the library's writer, so that every byte of a
// secret goes straight into the caller's buffer (a SecureText wipes what it
// leaves behind; the library's writer keeps pieces in buffers of its own).
// Output is compact: no white space, keys in the document's order, strings
// with JSON's escapes for '"', '\' and C0 controls and every other character
// as it is (UTF-8); a byte that is not UTF-8 becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "json_read.h"
#include "secure_buffer.h"

namespace dorv {

// `text` as a JSON string, quotes included.
void appendJsonString(std::string& out, std::string_view text);
void appendJsonString(SecureText& out, std::string_view text);

// A record's listing entry as the members of a JSON object, without the
// braces: "id":<id>,"type":<type>,"title":<title>,"url":<url>. What
// `list --json` writes for each record and `read --json` before the payload.
struct ListingMembers {
  std::string_view id;
  std::string_view type;
  std::string_view title;
  std::string_view url;
};
void appendListingMembers(std::string& out, const ListingMembers& entry);
void appendListingMembers(SecureText& out, const ListingMembers& entry);

// The text a number had where it was read, for the numbers whose text the
// library's own writer would not give back (a value beyond a double's
// precision, "1.50", "1e3"), by the node that holds it.
using NumberTexts = std::unordered_map<const Json*, std::string>;

// `value` as compact JSON text; a number found in `numbers` as it was read.
void appendJson(SecureText& out, const Json& value, const NumberTexts* numbers = nullptr);

}  // namespace dorv
