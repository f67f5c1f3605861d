/*
 * Implements the wiping buffers: SecureBytes owns a zero-filled heap array that sodium_memzero
 * clears before it is freed, and the string helpers wipe a std::string's whole old buffer before
 * growth or release frees it.
 */
#include "secure_buffer.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace dorv {

void ensureSodium() {
  // The static initializer runs sodium_init once, even when several threads call this first; a
  // failure aborts.
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) std::abort();  // libsodium refuses to run: nothing safe can follow
}

SecureBytes::SecureBytes(std::size_t size) {
  ensureSodium();
  // A one-byte floor keeps data() non-null for empty buffers.
  data_ = new std::uint8_t[size == 0 ? 1 : size]();
  size_ = size;
}

SecureBytes::SecureBytes(const void* data, std::size_t size) : SecureBytes(size) {
  if (size > 0) std::memcpy(data_, data, size);
}

SecureBytes::~SecureBytes() {
  release();
}

SecureBytes::SecureBytes(SecureBytes&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

SecureBytes& SecureBytes::operator=(const SecureBytes& other) {
  // Builds a copy and then move-assigns it, so release wipes the old bytes.
  if (this != &other) *this = SecureBytes(other.data(), other.size());
  return *this;
}

bool SecureBytes::equals(const SecureBytes& other) const {
  if (size_ != other.size_) return false;
  if (size_ == 0) return true;
  return sodium_memcmp(data_, other.data_, size_) == 0;
}

void SecureBytes::release() {
  if (data_ != nullptr) {
    // An empty buffer still owns the one-byte floor, so at least one byte is zeroed.
    sodium_memzero(data_, size_ == 0 ? 1 : size_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
}

void wipe(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

void wipeBuffer(std::string& text) {
  // Growing to capacity exposes the bytes past the size, so wipe zeroes them too.
  text.resize(text.capacity());
  wipe(text);
}

void appendWiping(std::string& text, std::string_view piece) {
  const std::size_t needed = text.size() + piece.size();
  if (needed > text.capacity()) {
    std::string larger;
    // Doubling keeps appends amortized: with capacity 15 and 20 bytes needed, this asks for 30.
    larger.reserve(std::max(needed, 2 * text.capacity()));
    larger.append(text);
    wipeBuffer(text);
    text.swap(larger);
  }
  text.append(piece);
}

void SecureText::append(std::string_view piece) {
  appendWiping(text_, piece);
}

}  // namespace dorv
