// Reading JSON documents into fixed records, with one set of rules shared by
// config.json and the vault's answers:
//   - the text must be one valid JSON value as a whole, or nothing is read;
//   - a key fills the field whose name it equals, failing that the field whose
//     name equals it apart from letter case; keys in document order, so of two
//     keys naming one field the later wins;
//   - keys the record does not have are skipped;
//   - an absent key or null leaves the field as it was (empty for a new record);
//   - a value of the wrong JSON type leaves its field alone and fails the read,
//     while the other fields are still filled.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "result.h"

namespace dorv {

using Json = nlohmann::ordered_json;

// Texts nested deeper than this are refused before they are parsed, so that
// no walk over a document can recurse without bound.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Parses a whole JSON text; errors carry the parser's position and reason.
// Every failure of the reader is an error, never an exception.
Result<Json> parseJson(std::string_view text);

// Fails when arrays and objects in `text` nest deeper than kMaxJsonDepth.
Status checkJsonDepth(std::string_view text);
// "invalid JSON: <the reader's reason>" for one of the reader's exceptions.
std::string jsonExceptionText(const std::exception& e);

// One field of a record: its JSON key and how a non-null value is stored.
struct JsonField {
  std::string_view key;
  std::function<Status(const Json& value, const std::string& where)> assign;
};

// Fills fields from `object` by the rules above. `record` names the record in
// error messages. A non-object, non-null `object` is a type error.
Status readJsonObject(const Json& object, std::string_view record,
                      const std::vector<JsonField>& fields);

// Field assigners for the common types.
JsonField textField(std::string_view key, std::string& out);
// A JSON number written without fraction or exponent that fits 64 bits.
JsonField int64Field(std::string_view key, std::int64_t& out);

Error jsonTypeError(const Json& value, const std::string& where, std::string_view wanted);
// The same error for a value whose JSON type name ("number" for any number) is `got`.
Error jsonMismatch(std::string_view got, std::string_view where, std::string_view wanted);

// The field a key fills: the index of the name equal to `key`, failing that of
// the first one equal to it apart from letter case; nothing when none is.
std::optional<std::size_t> matchKey(std::span<const std::string_view> names, std::string_view key);

// Compares two keys ignoring letter case (Unicode simple lower-casing).
bool keysEqualFold(std::string_view a, std::string_view b);

}  // namespace dorv
