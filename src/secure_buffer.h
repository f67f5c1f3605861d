// SecureBytes holds secret bytes (passwords, private keys, shared secrets,
// record keys) and wipes them with sodium_memzero when released, moved from
// or overwritten. Plain heap memory: sodium_malloc's guard pages cost several
// system calls per buffer, too much for a key per record opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dorv {

// Calls sodium_init once; every user of libsodium goes through this first.
void ensureSodium();

class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(std::size_t size);
  SecureBytes(const void* data, std::size_t size);
  explicit SecureBytes(std::string_view text) : SecureBytes(text.data(), text.size()) {}
  ~SecureBytes();

  SecureBytes(SecureBytes&& other) noexcept;
  SecureBytes& operator=(SecureBytes&& other) noexcept;
  SecureBytes(const SecureBytes& other) : SecureBytes(other.data(), other.size()) {}
  SecureBytes& operator=(const SecureBytes& other);

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // Constant-time equality; sizes are compared first (they are not secret).
  bool equals(const SecureBytes& other) const;

 private:
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Wipes a std::string's bytes before it goes away.
void wipe(std::string& text);
// Wipes a std::string's whole buffer, the bytes past its size included (what
// it held before it was cleared or shortened), and empties it.
void wipeBuffer(std::string& text);
// Appends to `text`, moving to a larger buffer and wiping the old one whole
// rather than letting the string reallocate and free its old bytes unwiped.
void appendWiping(std::string& text, std::string_view piece);

// A text built piece by piece that holds a secret (a record shown or printed):
// when it grows, the old buffer is wiped before it is freed, and the whole is
// wiped when it goes.
class SecureText {
 public:
  SecureText() = default;
  ~SecureText() { wipe(text_); }
  SecureText(const SecureText&) = delete;
  SecureText& operator=(const SecureText&) = delete;

  void append(std::string_view piece);
  void push_back(char c) { append(std::string_view(&c, 1)); }
  SecureText& operator+=(std::string_view piece) {
    append(piece);
    return *this;
  }
  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }

 private:
  std::string text_;
};

}  // namespace dorv
