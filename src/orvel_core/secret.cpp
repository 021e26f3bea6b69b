#include "orvel_core/secret.hpp"

#include <cstring>
#include <functional>

namespace orvel_core {

void wipe_bytes(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) ::explicit_bzero(p, n);
}

SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) assign(other.expose());
  return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

void SecretText::assign(std::string_view text) {
  // The text may be a view of our own bytes; copy before wiping them.
  if (text.size() > capacity_) {
    char* fresh = new char[text.size()];
    std::memcpy(fresh, text.data(), text.size());
    release();
    data_ = fresh;
    capacity_ = text.size();
    size_ = text.size();
    return;
  }
  const std::less<const char*> before;
  if (!before(text.data(), data_) && before(text.data(), data_ + capacity_)) {
    std::memmove(data_, text.data(), text.size());
  } else if (!text.empty()) {
    std::memcpy(data_, text.data(), text.size());
  }
  if (size_ > text.size()) wipe_bytes(data_ + text.size(), size_ - text.size());
  size_ = text.size();
}

void SecretText::clear() noexcept {
  wipe_bytes(data_, size_);
  size_ = 0;
}

void SecretText::release() noexcept {
  wipe_bytes(data_, capacity_);
  delete[] data_;
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void json_debug(std::string& out, const SecretText&) { out += "[secret]"; }

}  // namespace orvel_core
