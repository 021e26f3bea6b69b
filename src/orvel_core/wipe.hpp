#pragma once

// A scope guard that overwrites a buffer with zeros when the scope ends, by
// whatever path: for the working copies of secrets (request bodies, request
// heads, token answers, file contents) that live outside a SecretText.

#include <cstddef>

#include "orvel_core/secret.hpp"

namespace orvel_core {

// Wipes `buffer` when the guard ends. A buffer with a capacity (a string, a
// vector) is wiped to all of it, so bytes left past its size go too; one with
// only data() and size() (an array) to its size; a value tree with
// wipe_strings() through that. The buffer must outlive the guard.
template <class Buffer>
class WipeOnExit {
 public:
  explicit WipeOnExit(Buffer& buffer) noexcept : buffer_(buffer) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

  ~WipeOnExit() {
    if constexpr (requires { buffer_.wipe_strings(); }) {
      buffer_.wipe_strings();
    } else {
      // Growing to the capacity never reallocates, so the bytes stay put.
      if constexpr (requires { buffer_.resize(buffer_.capacity()); }) buffer_.resize(buffer_.capacity());
      wipe_bytes(buffer_.data(), buffer_.size() * sizeof(*buffer_.data()));
    }
  }

 private:
  Buffer& buffer_;
};

}  // namespace orvel_core
