/*
 * Encodes and decodes base64 in two forms: the URL-safe alphabet without fill, and the standard
 * alphabet with "=" fill. One encoder serves both, driven by a Form64 that picks the alphabet and
 * whether to pad. Each form has its own decoder, built on a 256-entry table that maps a byte to
 * its 6-bit value or to kInvalid. The secret entry points run the chosen decoder through
 * decodeSecret, which passes the intermediate string to wipe on every path.
 */
#include "base64.h"

#include <array>
#include <cstdint>

namespace dorv {
namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

// Built at compile time: every byte starts as kInvalid and only the 64 alphabet characters get
// their index, so "=", line ends and blanks all look up as kInvalid and each decoder decides what
// to do with them.
constexpr std::array<std::uint8_t, 256> makeDecodeMap(const char* alphabet) {
  std::array<std::uint8_t, 256> map{};
  for (auto& v : map) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) map[static_cast<unsigned char>(alphabet[i])] = i;
  return map;
}
constexpr std::array<std::uint8_t, 256> kUrlDecodeMap = makeDecodeMap(kUrlAlphabet);
constexpr std::array<std::uint8_t, 256> kStandardDecodeMap = makeDecodeMap(kStandardAlphabet);

Error illegalAt(std::size_t position) {
  return Error("illegal base64 data at input byte " + std::to_string(position));
}

// Decodes the URL-safe form into `out`; on an error `out` holds the bytes
// decoded so far, which the caller discards (and wipes, for secrets).
Status decodeUrl(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size() * 3 / 4 + 3);
  // Whole groups of four alphabet characters, three bytes at a time, written
  // in place; the loop below takes the rest (line ends, the last group,
  // errors) exactly as it would have from the start.
  std::size_t i = 0;
  // Sized for every complete group of four; written counts what the fast loop really fills, and
  // the resize after it drops the rest, so the slow loop appends right after.
  out.resize(text.size() / 4 * 3);
  std::size_t written = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  while (i + 4 <= text.size()) {
    const std::uint8_t a = kUrlDecodeMap[in[i]], b = kUrlDecodeMap[in[i + 1]],
                       c = kUrlDecodeMap[in[i + 2]], d = kUrlDecodeMap[in[i + 3]];
    // Every alphabet value is below 64, so a set top bit in the OR means one of the four is
    // kInvalid, a line end included; i still points at the group's start for the loop below.
    if (((a | b | c | d) & 0xc0) != 0) break;  // kInvalid, or no alphabet value
    const std::uint32_t bits = (a << 18) | (b << 12) | (c << 6) | d;
    out[written++] = static_cast<char>(bits >> 16);
    out[written++] = static_cast<char>(bits >> 8);
    out[written++] = static_cast<char>(bits);
    i += 4;
  }
  out.resize(written);
  while (true) {
    std::uint8_t quantum[4] = {0, 0, 0, 0};
    std::size_t have = 0;
    while (have < 4) {
      if (i == text.size()) break;
      const auto c = static_cast<unsigned char>(text[i++]);
      const std::uint8_t v = kUrlDecodeMap[c];
      if (v != kInvalid) {
        quantum[have++] = v;
      } else if (c != '\n' && c != '\r') {
        return illegalAt(i - 1);
      }
    }
    if (have == 0) return {};
    // A lone character carries only 6 bits, not enough for a byte: "Z" and "Zm9vY" both fail, at
    // the last byte of the text.
    if (have == 1) return illegalAt(text.size() - 1);
    const std::uint32_t bits =
        (quantum[0] << 18) | (quantum[1] << 12) | (quantum[2] << 6) | quantum[3];
    out.push_back(static_cast<char>(bits >> 16));
    // Two characters yield one byte and three yield two; the low bits of the last character are
    // dropped, so "Zh" gives "f" just as "Zg" does.
    if (have >= 3) out.push_back(static_cast<char>(bits >> 8));
    if (have == 4) out.push_back(static_cast<char>(bits));
    if (have < 4) return {};
  }
}

// Decodes the standard form: line ends, blanks and tabs skipped, "=" fill only
// at the end and only as much as the last group needs.
Status decodeStandard(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size() * 3 / 4 + 3);
  std::uint32_t accumulated = 0;
  int bits = 0;
  std::size_t symbols = 0, fill = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      if (++fill > 2) return illegalAt(i);
      continue;
    }
    const std::uint8_t v = kStandardDecodeMap[c];
    if (v == kInvalid || fill > 0) return illegalAt(i);
    // Old bits may shift off the top, but only the low bits+8 are read and bits never exceeds 13,
    // so the unsigned wrap loses nothing. For "Zg": Z=25, then g=32 gives 1632 with 12 bits, and
    // (1632 >> 4) & 0xff = 102, "f".
    accumulated = (accumulated << 6) | v;
    bits += 6;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((accumulated >> bits) & 0xff));
    }
  }
  // A group of one symbol is never valid; otherwise the fill must bring the count to a multiple of
  // four and may not follow a complete group: "Zg==" passes (2+2), while "Zg" and "Zm9v=" fail at
  // the last byte.
  if (symbols % 4 == 1 || (symbols + fill) % 4 != 0 || (fill > 0 && symbols % 4 == 0)) {
    return illegalAt(text.empty() ? 0 : text.size() - 1);
  }
  return {};
}

Result<SecureBytes> decodeSecret(std::string_view text,
                                 Status (*decode)(std::string_view, std::string&)) {
  std::string out;
  Status s = decode(text, out);
  // On failure the secret takes no bytes, and out is wiped before the status is checked, so the
  // failure path wipes it too.
  SecureBytes secret(out.data(), s ? out.size() : 0);
  wipe(out);
  if (!s) return s.error();
  return secret;
}

struct Form64 {
  const char* alphabet;
  bool padded;
};
constexpr Form64 kUrlForm{kUrlAlphabet, false};
constexpr Form64 kStandardForm{kStandardAlphabet, true};

std::string encode(std::string_view bytes, const Form64& form) {
  const char* alphabet = form.alphabet;
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero. One leftover byte 0x66 gives indices 25 and 32, "Zg", plus "=="
    // when padded; two leftover bytes give three characters and one "=".
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (form.padded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

}  // namespace

std::string b64encode(std::string_view bytes) {
  return encode(bytes, kUrlForm);
}

Result<std::string> b64decode(std::string_view text) {
  std::string out;
  if (Status s = decodeUrl(text, out); !s) return s.error();
  return out;
}

Result<SecureBytes> b64decodeSecret(std::string_view text) {
  return decodeSecret(text, decodeUrl);
}

std::string standardBase64(std::string_view bytes) {
  return encode(bytes, kStandardForm);
}

Result<SecureBytes> standardBase64DecodeSecret(std::string_view text) {
  return decodeSecret(text, decodeStandard);
}

}  // namespace dorv
