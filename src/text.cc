/*
 * Works on UTF-8 one character at a time through decodeUtf8. It hands multi-byte sequences to
 * utf8proc and reports an undecodable byte as codepoint -1 of length 1, so every loop advances at
 * least one byte and keeps such bytes. On top of it sit lower-casing, trimming and counting, and
 * the escapers quote and appendVisible, which share appendEscape. There is also a JSON pass for
 * terminals and small parsers for decimals and %XX escapes.
 */
#include "text.h"

#include <charconv>

#include <utf8proc.h>

#include <fmt/format.h>

namespace dorv {
namespace {

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

DecodedChar decodeUtf8(std::string_view text, std::size_t pos) {
  // pos must be below text.size(), since text[pos] is read unchecked.
  const auto first = static_cast<unsigned char>(text[pos]);
  if (first < 0x80) return {first, 1};  // ASCII is always a character of its own
  utf8proc_int32_t cp = -1;
  const auto* start = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos);
  const utf8proc_ssize_t n =
      utf8proc_iterate(start, static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
  if (n <= 0 || cp < 0) return {-1, 1};
  return {cp, static_cast<std::size_t>(n)};
}

std::string lowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const DecodedChar c = decodeUtf8(text, i);
    if (c.codepoint < 0) {
      out.push_back(text[i]);
    } else if (c.codepoint < 0x80) {
      out.push_back(asciiLower(text[i]));
    } else {
      utf8proc_uint8_t buf[4];
      // The mapped character is re-encoded, so its length can differ from the input's: the
      // three-byte KELVIN SIGN becomes the one-byte k.
      const auto n = utf8proc_encode_char(utf8proc_tolower(c.codepoint), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    i += c.length;
  }
  return out;
}

bool equalsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::size_t charCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    // ASCII bypasses the decoder, and each invalid byte counts as one character of length 1.
    i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : decodeUtf8(text, i).length;
  }
  return count;
}

bool isUnicodeWhiteSpace(std::int32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A hold the remaining spaces. The -1 of an invalid byte never matches, so
      // trimming stops at such a byte.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimWhiteSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const DecodedChar c = decodeUtf8(text, begin);
    if (!isUnicodeWhiteSpace(c.codepoint)) break;
    begin += c.length;
  }
  // From the end over ASCII, which is never part of a longer character; the
  // walk from the front is needed only when a non-ASCII byte is met first.
  std::size_t end = text.size();
  while (end > begin && static_cast<unsigned char>(text[end - 1]) < 0x80) {
    if (!isUnicodeWhiteSpace(static_cast<unsigned char>(text[end - 1]))) {
      return text.substr(begin, end - begin);
    }
    --end;
  }
  // Only ASCII white space lay between begin and the end, so the result is empty.
  if (end == begin) return text.substr(begin, 0);
  // A non-ASCII byte was met, so walk forward from begin and keep end just past the last character
  // that is not white space. For x, 0xc3, space, end becomes 2 and the stray byte is kept.
  end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const DecodedChar c = decodeUtf8(text, i);
    i += c.length;
    if (!isUnicodeWhiteSpace(c.codepoint)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::string truncateBytes(std::string_view text, std::size_t limit) {
  std::string out;
  appendTruncated(out, text, limit);
  return out;
}

void appendTruncated(std::string& out, std::string_view text, std::size_t limit) {
  if (text.size() <= limit) {
    out.append(text);
    return;
  }
  // 33 a's at limit 32 give 31 a's and the ellipsis; limit 0 gives the ellipsis alone.
  out.append(text.substr(0, limit == 0 ? 0 : limit - 1));
  out += "…";
}

namespace {

bool isPrintable(std::int32_t c) {
  if (c == ' ') return true;
  if (c < 0x20 || c == 0x7f) return false;
  // Beyond space, C0 and DEL, the general category decides. Separators such as U+00A0, C1 and
  // format characters such as U+200B, and any other category fall to false.
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace {

// One character that does not print, as a backslash escape.
void appendEscape(std::string& out, std::int32_t codepoint) {
  switch (codepoint) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      if (codepoint < 0x80) {
        out += fmt::format("\\x{:02x}", codepoint);
      } else if (codepoint < 0x10000) {
        out += fmt::format("\\u{:04x}", codepoint);
      } else {
        out += fmt::format("\\U{:08x}", codepoint);
      }
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const DecodedChar c = decodeUtf8(text, i);
    if (c.codepoint < 0) {
      // An undecodable byte is shown by its own value, so 0xff gives \xff.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (c.codepoint == '"' || c.codepoint == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c.codepoint));
    } else if (isPrintable(c.codepoint)) {
      out.append(text.substr(i, c.length));
    } else {
      appendEscape(out, c.codepoint);
    }
    i += c.length;
  }
  out.push_back('"');
  return out;
}

std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendVisible(out, text);
  return out;
}

std::string shownName(std::string_view name) {
  return truncateBytes(visible(name), kMaxShownName);
}

void appendVisible(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Printable ASCII goes out in runs.
    std::size_t run = i;
    while (run < text.size() && text[run] >= 0x20 && text[run] < 0x7f) ++run;
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    const DecodedChar c = decodeUtf8(text, i);
    // Only C0, DEL and C1 controls are escaped. Any other decoded character, U+00A0 and U+200B
    // included, is copied, unlike in quote.
    const bool control = c.codepoint >= 0 && (c.codepoint < 0x20 || c.codepoint == 0x7f ||
                                              (c.codepoint >= 0x80 && c.codepoint <= 0x9f));
    if (c.codepoint < 0) {
      // A byte that is not UTF-8 may be a raw C1 control (0x9b is CSI).
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (control) {
      appendEscape(out, c.codepoint);
    } else {
      out.append(text.substr(i, c.length));
    }
    i += c.length;
  }
}

void appendTerminalJson(std::string& out, std::string_view json) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto c = static_cast<unsigned char>(json[i]);
    const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
    if (c == 0x7f) {
      // DEL turns one byte into six, the worst case kMaxTerminalJsonGrowth allows for.
      out += "\\u007f";
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      const char escaped[] = {'\\', 'u', '0', '0', kHex[next >> 4], kHex[next & 0xf]};
      out.append(escaped, sizeof escaped);
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

bool hasControlCharacter(std::string_view text) {
  for (unsigned char c : text) {
    // Only single bytes are checked, so C1 controls, which take two bytes in UTF-8, are not
    // reported.
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::optional<std::int64_t> parseDecimalInt64(std::string_view text) {
  // from_chars accepts a leading minus but not a plus, so a plus is removed first. The remaining
  // digits must all be digits, so +-5, --5 and a bare sign fail.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  const std::string_view digits =
      !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Values outside the int64 range give result_out_of_range, so 9223372036854775808 fails while
  // -9223372036854775808 parses.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool percentDecode(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // At least three bytes must remain from the %. For ab%4 the function fails with ab already in
    // out, and out is never cleared.
    if (text.size() - i < 3 || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
      return false;
    }
    out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
    i += 2;
  }
  return true;
}

}  // namespace dorv
