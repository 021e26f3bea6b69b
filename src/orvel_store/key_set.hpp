#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace orvel_store {

// A set of 64-bit keys, kept flat: one array probed in place, so adding
// a key the set holds costs no allocation and a new one rarely does.
class KeySet {
 public:
  // Whether the key was new.
  bool insert(std::uint64_t key) {
    if (key == 0) return !std::exchange(zero_, true);
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = spread(key) & mask;; at = (at + 1) & mask) {
      if (slots_[at] == key) return false;
      if (slots_[at] == 0) {
        slots_[at] = key;
        ++size_;
        return true;
      }
    }
  }
  bool contains(std::uint64_t key) const {
    if (key == 0) return zero_;
    if (slots_.empty()) return false;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = spread(key) & mask;; at = (at + 1) & mask) {
      if (slots_[at] == key) return true;
      if (slots_[at] == 0) return false;
    }
  }
  std::size_t size() const { return size_ + (zero_ ? 1 : 0); }
  bool empty() const { return size() == 0; }

 private:
  static std::size_t spread(std::uint64_t key) {
    return static_cast<std::size_t>((key ^ (key >> 29)) * 0xbf58476d1ce4e5b9ULL >> 17);
  }
  void grow() {
    std::vector<std::uint64_t> old(slots_.empty() ? 8 : slots_.size() * 2, 0);
    old.swap(slots_);
    size_ = 0;
    for (std::uint64_t key : old) {
      if (key != 0) insert(key);
    }
  }

  std::vector<std::uint64_t> slots_;  // 0: free
  std::size_t size_ = 0;              // keys in slots_
  bool zero_ = false;                 // the key 0, which marks a free slot
};

}  // namespace orvel_store
