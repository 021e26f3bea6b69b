#pragma once

// Text that must not outlive its use in memory: passwords, client secrets,
// pasted sign-in addresses. The bytes live in one heap buffer of the value's
// own, which is overwritten with zeros before it is released or reused; so a
// record holding one wipes it whenever the record ends, also a record that a
// failed read leaves half-filled.
//
// The value is read from JSON like a string but has no JSON writer and is not
// convertible to a string view, so no generic writer can put it on the wire;
// its debug form hides it. Reading the bytes takes an explicit `expose()`.

#include <cstddef>
#include <string>
#include <string_view>

#include "orvel_core/json/source.hpp"

namespace orvel_core {

// Overwrites n bytes at p with zeros in a way the compiler may not drop.
void wipe_bytes(void* p, std::size_t n) noexcept;

class SecretText {
 public:
  SecretText() noexcept = default;
  explicit SecretText(std::string_view text) { assign(text); }
  SecretText(const SecretText& other) { assign(other.expose()); }
  SecretText(SecretText&& other) noexcept : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  SecretText& operator=(const SecretText& other);
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText() { release(); }

  // Replaces the text; the old bytes are wiped first. Grows into a fresh
  // buffer (the old one wiped and freed), so no copy is left behind.
  void assign(std::string_view text);

  // Wipes the bytes and empties the value; the buffer stays for reuse until
  // the value ends.
  void clear() noexcept;

  // The bytes, valid until the value is changed or ends.
  std::string_view expose() const noexcept { return {data_, size_}; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  friend bool operator==(const SecretText& a, const SecretText& b) noexcept { return a.expose() == b.expose(); }

 private:
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Read as a JSON string; anything else is refused as a string field would be.
template <class Src>
bool json_read(Src& s, SecretText& out) {
  using orvel_core::json::Peek;
  Peek pk = s.peek();
  if (pk == Peek::String) {
    std::string_view v;
    if (!s.string(v)) return false;
    out.assign(v);
    return true;
  }
  if (pk == Peek::Eof) return s.eof_value();
  return s.invalid_type("a string");
}

// Debug text never shows the bytes, not even their number: "[secret]".
void json_debug(std::string& out, const SecretText& s);

}  // namespace orvel_core
