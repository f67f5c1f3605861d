/*
 * Parses JSON text into nlohmann values and fills fixed records from it, with errors that never
 * quote the input. parseJson runs checkJsonDepth first, so nothing nested deeper than
 * kMaxJsonDepth reaches the parser, then turns any reader exception into text through
 * jsonExceptionText. readJsonObject walks an object's members in document order, picks each
 * member's field with matchKey, and calls that field's assigner, as built by textField or
 * int64Field; it keeps only the first error and still fills the other fields.
 */
#include "json_read.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "text.h"

namespace dorv {

// Counts raw brackets outside string literals without parsing; whether the text is valid is left
// to the parser. For example, "[{}]" peaks at depth 2.
Status checkJsonDepth(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped byte, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        return Error("invalid JSON: nested deeper than " + std::to_string(kMaxJsonDepth) +
                     " levels");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A closer at depth zero is ignored here and left for the parser to reject; this keeps the
      // unsigned count from wrapping.
      --depth;
    }
  }
  return {};
}

std::string jsonExceptionText(const std::exception& e) {
  std::string what = e.what();
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (auto close = what.find("] ");
      what.rfind("[json.exception", 0) == 0 && close != std::string::npos) {
    // "[json.exception.parse_error.101] parse error at ..." becomes "parse error at ...".
    what.erase(0, close + 2);
  }
  // The text may be a secret (a damaged config.json holds the device's key):
  // the error names the position and the reason, never the bytes read.
  if (const auto lastRead = what.find("; last read: "); lastRead != std::string::npos) {
    what.erase(lastRead);
  }
  // The library's overflow message goes on to quote the number read, so only the fixed phrase is
  // kept.
  if (what.rfind("number overflow parsing ", 0) == 0) what = "number overflow";
  return "invalid JSON: " + what;
}

Result<Json> parseJson(std::string_view text) {
  if (Status s = checkJsonDepth(text); !s) return s.error();
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // Every failure of the reader, a number out of range ("1e400") included.
    return Error(jsonExceptionText(e));
  }
}

Error jsonTypeError(const Json& value, const std::string& where, std::string_view wanted) {
  // Every number is reported as "number", whatever its stored kind (signed, unsigned or float).
  return jsonMismatch(value.is_number() ? "number" : value.type_name(), where, wanted);
}

Error jsonMismatch(std::string_view got, std::string_view where, std::string_view wanted) {
  return Error("json: cannot read " + std::string(got) + " into " + std::string(where) +
               " of type " + std::string(wanted));
}

std::optional<std::size_t> matchKey(std::span<const std::string_view> names, std::string_view key) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  // The exact pass runs first, so an exact name beats an earlier case-folded one: with names
  // {"Id", "id"}, the key "id" gives 1, not 0.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (keysEqualFold(names[i], key)) return i;
  }
  return std::nullopt;
}

bool keysEqualFold(std::string_view a, std::string_view b) {
  return lowerCase(a) == lowerCase(b);
}

Status readJsonObject(const Json& object, std::string_view record,
                      const std::vector<JsonField>& fields) {
  if (object.is_null()) return {};
  if (!object.is_object()) return jsonTypeError(object, std::string(record), "object");
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const auto& field : fields) names.push_back(field.key);
  std::optional<Error> first;
  for (const auto& [key, value] : object.items()) {
    const std::optional<std::size_t> index = matchKey(names, key);
    const JsonField* match = index ? &fields[*index] : nullptr;
    // Unknown keys and nulls leave fields untouched. A repeated key assigns again, so the later
    // value wins.
    if (match == nullptr || value.is_null()) continue;
    Status s = match->assign(value, std::string(record) + "." + std::string(match->key));
    // Later errors are dropped. A failing assigner returns before storing, so its field keeps its
    // old value.
    if (!s && !first) first = s.error();
  }
  if (first) return *first;
  return {};
}

JsonField textField(std::string_view key, std::string& out) {
  return {key, [&out](const Json& value, const std::string& where) -> Status {
            if (!value.is_string()) return jsonTypeError(value, where, "string");
            out = value.get<std::string>();
            return {};
          }};
}

JsonField int64Field(std::string_view key, std::int64_t& out) {
  return {key, [&out](const Json& value, const std::string& where) -> Status {
            // nlohmann counts unsigned values as integers too, so only signed-stored ones
            // (negatives) are taken directly here.
            if (value.is_number_integer() && !value.is_number_unsigned()) {
              out = value.get<std::int64_t>();
              return {};
            }
            // An unsigned value above INT64_MAX, such as 9223372036854775808, and any float fall
            // through to the type error.
            if (value.is_number_unsigned() &&
                value.get<std::uint64_t>() <=
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
              out = static_cast<std::int64_t>(value.get<std::uint64_t>());
              return {};
            }
            return jsonTypeError(value, where, "int64");
          }};
}

}  // namespace dorv
