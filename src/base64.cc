#include "base64.h"

#include <array>
#include <cstdint>

namespace dorv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> makeDecodeMap() {
  std::array<std::uint8_t, 256> map{};
  for (auto& v : map) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) map[static_cast<unsigned char>(kAlphabet[i])] = i;
  return map;
}
constexpr std::array<std::uint8_t, 256> kDecodeMap = makeDecodeMap();

Error illegalAt(std::size_t position) {
  return Error("illegal base64 data at input byte " + std::to_string(position));
}

// Decodes into `out`; on an error `out` holds the bytes decoded so far, which
// the caller discards (and wipes, for secrets).
Status decodeInto(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size() * 3 / 4 + 3);
  std::size_t i = 0;
  while (true) {
    std::uint8_t quantum[4] = {0, 0, 0, 0};
    std::size_t have = 0;
    while (have < 4) {
      if (i == text.size()) break;
      const auto c = static_cast<unsigned char>(text[i++]);
      const std::uint8_t v = kDecodeMap[c];
      if (v != kInvalid) {
        quantum[have++] = v;
      } else if (c != '\n' && c != '\r') {
        return illegalAt(i - 1);
      }
    }
    if (have == 0) return {};
    if (have == 1) return illegalAt(text.size() - 1);
    const std::uint32_t bits =
        (quantum[0] << 18) | (quantum[1] << 12) | (quantum[2] << 6) | quantum[3];
    out.push_back(static_cast<char>(bits >> 16));
    if (have >= 3) out.push_back(static_cast<char>(bits >> 8));
    if (have == 4) out.push_back(static_cast<char>(bits));
    if (have < 4) return {};
  }
}

}  // namespace

std::string b64encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

Result<std::string> b64decode(std::string_view text) {
  std::string out;
  if (Status s = decodeInto(text, out); !s) return s.error();
  return out;
}

Result<SecureBytes> b64decodeSecret(std::string_view text) {
  std::string out;
  Status s = decodeInto(text, out);
  SecureBytes secret(out.data(), s ? out.size() : 0);
  wipe(out);
  if (!s) return s.error();
  return secret;
}

}  // namespace dorv
