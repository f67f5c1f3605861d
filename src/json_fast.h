// A fast path for reading JSON with nlohmann's SAX interface: one pass over
// the text with no token buffer built character by character, for the common
// shape of a well-formed answer. It never decides an error: whenever the text
// holds anything it does not handle exactly as nlohmann's parser would (any
// syntax error, a fraction or exponent, an integer of more than 18 digits, a
// \u escape, a byte-order mark, nesting deeper than kMaxJsonDepth), it says
// so, and the caller parses the text again with nlohmann on a fresh handler,
// which gives the same result and the same error text as before.
//
// What it takes it reports with the same events in the same order as
// nlohmann's sax_parse: start_object/start_array with size -1, key, string,
// number_unsigned for an integer without "-", number_integer with it,
// boolean, null, end_object/end_array; strings as UTF-8 with the escapes
// \" \\ \/ \b \f \n \r \t decoded, their bytes checked as RFC 3629 well-formed
// UTF-8 (nlohmann's rule). A handler that returns false stops the pass, as it
// stops nlohmann's. Strings pass through one buffer that is wiped whenever it
// grows and when the pass ends, since a payload's strings are secrets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json_read.h"
#include "secure_buffer.h"

namespace dorv {

enum class FastJson { kParsed, kStopped, kUnsure };

namespace fastjson {

// Bytes that end the plain run of a string: '"', '\\', controls and non-ASCII.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> stop{};
  for (int c = 0; c < 256; ++c) stop[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return stop;
}();

struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { wipeBuffer(text); }
};

inline bool continuation(unsigned char c, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return c >= low && c <= high;
}

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0.
inline std::size_t utf8Sequence(const unsigned char* p, const unsigned char* end) {
  const std::size_t left = static_cast<std::size_t>(end - p);
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && continuation(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
    return continuation(p[1], low, high) && continuation(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
    return continuation(p[1], low, high) && continuation(p[2]) && continuation(p[3]) ? 4 : 0;
  }
  return 0;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool atEnd() const { return p_ == end_; }
  int peek() const { return p_ == end_ ? -1 : *p_; }
  void advance() { ++p_; }

  // The string at p_ (its opening quote) into `out`; false when unsure.
  bool string(std::string& out) {
    out.clear();
    ++p_;
    while (true) {
      const unsigned char* run = p_;
      while (p_ != end_ && !kStringStop[*p_]) ++p_;
      appendWiping(out, std::string_view(reinterpret_cast<const char*>(run),
                                         static_cast<std::size_t>(p_ - run)));
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (end_ - p_ < 2) return false;
        const unsigned char e = p_[1];
        char decoded = 0;
        switch (e) {
          case '"':
            decoded = '"';
            break;
          case '\\':
            decoded = '\\';
            break;
          case '/':
            decoded = '/';
            break;
          case 'b':
            decoded = '\b';
            break;
          case 'f':
            decoded = '\f';
            break;
          case 'n':
            decoded = '\n';
            break;
          case 'r':
            decoded = '\r';
            break;
          case 't':
            decoded = '\t';
            break;
          default:
            return false;  // \u and anything else: nlohmann decides
        }
        appendWiping(out, std::string_view(&decoded, 1));
        p_ += 2;
        continue;
      }
      if (c < 0x80) return false;  // a control character
      const std::size_t length = utf8Sequence(p_, end_);
      if (length == 0) return false;
      appendWiping(out, std::string_view(reinterpret_cast<const char*>(p_), length));
      p_ += length;
    }
  }

  // An integer without fraction or exponent, of at most 18 digits.
  bool integer(bool& negative, std::uint64_t& magnitude) {
    negative = *p_ == '-';
    if (negative) ++p_;
    const unsigned char* digits = p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    const std::size_t count = static_cast<std::size_t>(p_ - digits);
    if (count > 18) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) {
      return false;  // a fraction, an exponent, or digits after a leading 0
    }
    magnitude = 0;
    for (const unsigned char* d = digits; d != p_; ++d) magnitude = magnitude * 10 + (*d - '0');
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace fastjson

template <class Sax>
FastJson fastSaxParse(std::string_view text, Sax& sax) {
  fastjson::Scanner in(text);
  std::array<bool, kMaxJsonDepth> objects{};  // the open containers: true for an object
  std::size_t depth = 0;
  std::string buffer;
  fastjson::WipeOnExit wipeBuffer{buffer};
  constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

  // Reads `"key" :` at the scanner; false when unsure.
  auto key = [&](bool& stopped) {
    in.skipSpace();
    if (in.peek() != '"' || !in.string(buffer)) return false;
    stopped = !sax.key(buffer);
    if (stopped) return true;
    in.skipSpace();
    if (in.peek() != ':') return false;
    in.advance();
    return true;
  };

  if (in.peek() == 0xEF) return FastJson::kUnsure;  // a byte-order mark
  while (true) {
    // A value.
    in.skipSpace();
    bool stopped = false;
    switch (in.peek()) {
      case '{':
      case '[': {
        const bool object = in.peek() == '{';
        in.advance();
        if (depth == kMaxJsonDepth) return FastJson::kUnsure;
        if (!(object ? sax.start_object(kUnknownSize) : sax.start_array(kUnknownSize))) {
          return FastJson::kStopped;
        }
        objects[depth++] = object;
        in.skipSpace();
        if (in.peek() == (object ? '}' : ']')) {
          in.advance();
          --depth;
          if (!(object ? sax.end_object() : sax.end_array())) return FastJson::kStopped;
          break;
        }
        if (object) {
          if (!key(stopped)) return FastJson::kUnsure;
          if (stopped) return FastJson::kStopped;
        }
        continue;  // the first member's value
      }
      case '"':
        if (!in.string(buffer)) return FastJson::kUnsure;
        if (!sax.string(buffer)) return FastJson::kStopped;
        break;
      case 't':
      case 'f': {
        const bool value = in.peek() == 't';
        if (!in.literal(value ? "true" : "false")) return FastJson::kUnsure;
        if (!sax.boolean(value)) return FastJson::kStopped;
        break;
      }
      case 'n':
        if (!in.literal("null")) return FastJson::kUnsure;
        if (!sax.null()) return FastJson::kStopped;
        break;
      default: {
        const int c = in.peek();
        if (c != '-' && (c < '0' || c > '9')) return FastJson::kUnsure;
        bool negative = false;
        std::uint64_t magnitude = 0;
        if (!in.integer(negative, magnitude)) return FastJson::kUnsure;
        const bool kept = negative ? sax.number_integer(-static_cast<std::int64_t>(magnitude))
                                   : sax.number_unsigned(magnitude);
        if (!kept) return FastJson::kStopped;
        break;
      }
    }
    // After a value: close containers, or go on to the next member.
    while (true) {
      in.skipSpace();
      if (depth == 0) return in.atEnd() ? FastJson::kParsed : FastJson::kUnsure;
      const bool object = objects[depth - 1];
      const int c = in.peek();
      if (c == ',') {
        in.advance();
        if (object) {
          if (!key(stopped)) return FastJson::kUnsure;
          if (stopped) return FastJson::kStopped;
        }
        break;  // the next value
      }
      if (c != (object ? '}' : ']')) return FastJson::kUnsure;
      in.advance();
      --depth;
      if (!(object ? sax.end_object() : sax.end_array())) return FastJson::kStopped;
    }
  }
}

}  // namespace dorv
