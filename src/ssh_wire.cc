/*
 * Encodes and decodes SSH wire values. WireWriter appends big-endian integers, length-prefixed
 * strings and mpints to a string it owns. WireReader consumes the same forms from a borrowed view
 * by advancing pos_, and returns nullopt when too few bytes remain.
 */
#include "ssh_wire.h"

namespace dorv {

void WireWriter::u32(std::uint32_t v) {
  byte(static_cast<std::uint8_t>(v >> 24));
  byte(static_cast<std::uint8_t>(v >> 16));
  byte(static_cast<std::uint8_t>(v >> 8));
  byte(static_cast<std::uint8_t>(v));
}

void WireWriter::string(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  out_.append(s);
}

void WireWriter::mpint(std::string_view magnitude) {
  while (!magnitude.empty() && magnitude.front() == '\0') magnitude.remove_prefix(1);
  // A set top bit would read as negative, so a zero byte is prepended: 0x80 is written as 00000002
  // 00 80.
  const bool pad = !magnitude.empty() && (static_cast<std::uint8_t>(magnitude.front()) & 0x80);
  u32(static_cast<std::uint32_t>(magnitude.size() + (pad ? 1 : 0)));
  if (pad) byte(0);
  out_.append(magnitude);
}

std::optional<std::uint8_t> WireReader::byte() {
  if (pos_ >= data_.size()) return std::nullopt;
  return static_cast<std::uint8_t>(data_[pos_++]);
}

std::optional<std::uint32_t> WireReader::u32() {
  if (data_.size() - pos_ < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(data_[pos_++]);
  return v;
}

std::optional<std::string_view> WireReader::string() {
  const std::size_t start = pos_;
  const auto length = u32();
  if (!length || data_.size() - pos_ < *length) {
    // u32 has already moved past the length, so pos_ is put back and a failed read consumes
    // nothing.
    pos_ = start;
    return std::nullopt;
  }
  std::string_view s = data_.substr(pos_, *length);
  pos_ += *length;
  return s;
}

std::optional<std::string_view> WireReader::mpint() {
  auto s = string();
  if (!s) return std::nullopt;
  if (!s->empty() && (static_cast<std::uint8_t>(s->front()) & 0x80))
    return std::nullopt;  // negative
  while (!s->empty() && s->front() == '\0') s->remove_prefix(1);
  return s;
}

}  // namespace dorv
