// The SSH wire encodings (RFC 4251 section 5): byte, uint32 (big-endian),
// string (uint32 length, then the bytes) and mpint (a string holding a
// two's-complement big-endian integer, minimal, with a leading zero byte when
// the top bit of a positive value is set).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "secure_buffer.h"

namespace dorv {

class WireWriter {
 public:
  void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void u32(std::uint32_t v);
  void string(std::string_view s);
  // An unsigned big-endian magnitude written as an mpint.
  void mpint(std::string_view magnitude);
  void raw(std::string_view s) { out_.append(s); }

  const std::string& data() const { return out_; }
  std::string take() { return std::move(out_); }
  ~WireWriter() { wipe(out_); }

 private:
  std::string out_;
};

// Reads from a buffer it does not own; every read fails (nullopt) at the end.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}

  std::optional<std::uint8_t> byte();
  std::optional<std::uint32_t> u32();
  std::optional<std::string_view> string();
  // The magnitude of a non-negative mpint, without leading zero bytes.
  std::optional<std::string_view> mpint();

  std::string_view rest() const { return data_.substr(pos_); }
  bool empty() const { return pos_ == data_.size(); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

}  // namespace dorv
