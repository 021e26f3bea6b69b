#include "orvel_core/secret.hpp"

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "orvel_core/secret_watch.hpp"

namespace orvel_core {

namespace secret_watch {
namespace {

std::atomic<bool> following{false};
std::mutex watch_lock;
std::string watched;
Count counted;

bool follows(std::string_view bytes) {
  if (!following.load(std::memory_order_relaxed) || bytes.empty()) return false;
  std::lock_guard lk(watch_lock);
  return bytes == watched;
}

void note_held() {
  std::lock_guard lk(watch_lock);
  ++counted.held;
}

// `bytes`, which held the watched text, after they were wiped.
void note_wiped(std::string_view bytes) {
  bool zero = true;
  for (char c : bytes) zero = zero && c == 0;
  std::lock_guard lk(watch_lock);
  if (counted.held > 0) --counted.held;
  if (zero) ++counted.wiped;
}

}  // namespace

void start(std::string_view text) {
  std::lock_guard lk(watch_lock);
  watched.assign(text);
  counted = {};
  following.store(!text.empty());
}

Count count() {
  std::lock_guard lk(watch_lock);
  return counted;
}

void stop() {
  following.store(false);
  std::lock_guard lk(watch_lock);
  wipe_bytes(watched.data(), watched.size());
  watched.clear();
}

}  // namespace secret_watch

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
    if (secret_watch::follows(expose())) secret_watch::note_held();
    return;
  }
  // Overwritten in place: the old text counts as wiped only where it was.
  const bool old_followed = secret_watch::follows(expose());
  const std::less<const char*> before;
  if (!before(text.data(), data_) && before(text.data(), data_ + capacity_)) {
    std::memmove(data_, text.data(), text.size());
  } else if (!text.empty()) {
    std::memcpy(data_, text.data(), text.size());
  }
  if (size_ > text.size()) wipe_bytes(data_ + text.size(), size_ - text.size());
  const std::size_t old_size = size_;
  size_ = text.size();
  const bool new_followed = secret_watch::follows(expose());
  if (old_followed && !new_followed) {
    secret_watch::note_wiped(std::string_view(data_ + size_, old_size > size_ ? old_size - size_ : 0));
  } else if (!old_followed && new_followed) {
    secret_watch::note_held();
  }
}

void SecretText::clear() noexcept {
  const bool followed = secret_watch::follows(expose());
  wipe_bytes(data_, size_);
  if (followed) secret_watch::note_wiped({data_, size_});
  size_ = 0;
}

void SecretText::release() noexcept {
  const bool followed = secret_watch::follows(expose());
  wipe_bytes(data_, capacity_);
  if (followed) secret_watch::note_wiped({data_, size_});
  delete[] data_;
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void json_debug(std::string& out, const SecretText&) { out += "[secret]"; }

}  // namespace orvel_core
