// Small text helpers over UTF-8: Unicode lower-casing, white-space trimming,
// character counting, byte-wise truncation and double-quoted escaping.
// Bytes that do not form valid UTF-8 are handled one at a time and kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dorv {

// Decodes one character at `pos`; an invalid sequence yields -1 with length 1.
struct DecodedChar {
  std::int32_t codepoint;
  std::size_t length;
};
DecodedChar decodeUtf8(std::string_view text, std::size_t pos);

// Simple one-to-one Unicode lower case mapping, character by character.
std::string lowerCase(std::string_view text);

// True when the two texts are equal byte for byte once ASCII letters A to Z
// are taken as a to z; every other byte, non-ASCII ones included, must match
// exactly. For protocol words such as URL schemes and parameter names.
bool equalsAsciiNoCase(std::string_view a, std::string_view b);

// The number of characters; each byte of an invalid sequence counts as one.
std::size_t charCount(std::string_view text);

bool isUnicodeWhiteSpace(std::int32_t codepoint);
// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trimWhiteSpace(std::string_view text);

// The text itself when it has at most `limit` bytes; else its first limit-1
// bytes and "…". Counted in bytes: a character that straddles the cut is split.
std::string truncateBytes(std::string_view text, std::size_t limit);
// The same, appended to `out`.
void appendTruncated(std::string& out, std::string_view text, std::size_t limit);

// The text in double quotes: quote and backslash escaped, printable characters
// (ASCII space and Unicode letters, marks, numbers, punctuation, symbols) kept,
// everything else as \n-style, \xNN, \uNNNN or \UNNNNNNNN escapes.
std::string quote(std::string_view text);

// The text with every C0 and C1 control character, DEL and every byte that is
// not UTF-8 shown as a backslash escape (as quote writes them), everything
// else unchanged: text from the service or a record, safe on a terminal.
std::string visible(std::string_view text);
// The same, appended to `out`: at most kMaxVisibleGrowth bytes per byte of
// text, so that a caller showing a secret can reserve room for it up front.
void appendVisible(std::string& out, std::string_view text);
inline constexpr std::size_t kMaxVisibleGrowth = 4;

// A name that a peer or a file chose (a key type, a curve, an algorithm), for
// a message or a log line: escaped as visible escapes it and cut as
// truncateBytes cuts at kMaxShownName bytes, so that it can neither forge a
// line nor flood one.
inline constexpr std::size_t kMaxShownName = 64;
std::string shownName(std::string_view name);

// JSON text made safe for a terminal and still the same JSON: DEL and the C1
// controls, which JSON leaves raw inside strings, become \u escapes (C0
// controls are escaped by every JSON writer already). At most
// kMaxTerminalJsonGrowth bytes per byte of text.
void appendTerminalJson(std::string& out, std::string_view json);
inline constexpr std::size_t kMaxTerminalJsonGrowth = 6;

// True when the text holds a C0 control character (U+0000 to U+001F) or DEL:
// what would end a line or steer a parser where the text is written.
bool hasControlCharacter(std::string_view text);

// A base-10 integer: optional "+" or "-", then digits only, within the
// signed 64-bit range; nothing otherwise.
std::optional<std::int64_t> parseDecimalInt64(std::string_view text);

// %XX-decodes `text` onto the end of `out` (either hex case); false, with
// `out` holding what came before it, at a % not followed by two hex digits.
bool percentDecode(std::string_view text, std::string& out);

// The first 8 bytes of a record ID, or the whole ID when shorter.
inline std::string_view shortId(std::string_view id) {
  return id.substr(0, 8);
}

}  // namespace dorv
