/*
 * Writes JSON text by hand into either a std::string or a SecureText through shared templates.
 * appendString quotes one string, escaping quotes, backslashes and controls and putting U+FFFD in
 * place of each malformed UTF-8 sequence. appendMembers writes the four listing members without
 * braces, so callers can add further members. appendJson walks a parsed value recursively, writing
 * strings through appendString and numbers from the recorded text in `numbers` when the value's
 * node is listed there.
 */
#include "json_write.h"

#include <nlohmann/json.hpp>

#include "text.h"

namespace dorv {
namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

template <class Out>
void appendString(Out& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    // Runs of plain printable ASCII go out whole.
    std::size_t run = i;
    // Bytes 0x80 and up end the run whether char is signed or unsigned, so multibyte UTF-8 always
    // reaches the decoding step below.
    while (run < text.size() && text[run] >= 0x20 && text[run] < 0x7f && text[run] != '"' &&
           text[run] != '\\') {
      ++run;
    }
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      const char escaped[] = {'\\', static_cast<char>(c)};
      out.append(std::string_view(escaped, 2));
      ++i;
      continue;
    }
    if (c < 0x20) {
      switch (c) {
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default: {
          const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
          out.append(std::string_view(escaped, sizeof escaped));
        }
      }
      ++i;
      continue;
    }
    const DecodedChar decoded = decodeUtf8(text, i);
    // A negative codepoint marks a malformed sequence; decoded.length bytes are replaced by one
    // U+FFFD.
    if (decoded.codepoint < 0) {
      out.append(kReplacement);
    } else {
      out.append(text.substr(i, decoded.length));
    }
    i += decoded.length;
  }
  out.push_back('"');
}

template <class Out>
void appendMembers(Out& out, const ListingMembers& entry) {
  out.append("\"id\":");
  appendString(out, entry.id);
  out.append(",\"type\":");
  appendString(out, entry.type);
  out.append(",\"title\":");
  appendString(out, entry.title);
  out.append(",\"url\":");
  appendString(out, entry.url);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  appendString(out, text);
}

void appendJsonString(SecureText& out, std::string_view text) {
  appendString(out, text);
}

void appendListingMembers(std::string& out, const ListingMembers& entry) {
  appendMembers(out, entry);
}

void appendListingMembers(SecureText& out, const ListingMembers& entry) {
  appendMembers(out, entry);
}

void appendJson(SecureText& out, const Json& value, const NumberTexts* numbers) {
  // Depth is bounded: every document was refused deeper than kMaxJsonDepth.
  switch (value.type()) {
    case Json::value_t::string:
      // get_ref reads the stored string in place rather than through a copy.
      appendString(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, key);
        out.push_back(':');
        appendJson(out, member, numbers);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : value) {
        if (!first) out.push_back(',');
        first = false;
        appendJson(out, element, numbers);
      }
      out.push_back(']');
      return;
    }
    default: {
      if (numbers != nullptr) {
        // The lookup goes by the node's address, so only nodes of the document the map was built
        // for find their recorded text.
        if (const auto it = numbers->find(&value); it != numbers->end()) {
          out += it->second;
          return;
        }
      }
      // Numbers, booleans and null, in the library's own form.
      std::string scalar = value.dump();
      out += scalar;
      // The scalar's text may come from a secret payload, so the temporary is wiped once appended.
      wipe(scalar);
    }
  }
}

}  // namespace dorv
