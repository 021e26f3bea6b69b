#pragma once

// Internals shared by the text-analysis files: word scanning without a
// std::string per word, and small word-list tests.

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/unicode.hpp"

namespace orvel_core::know_text::detail {

// Calls f(start, end) for every maximal run of alphanumeric characters.
template <class F>
void each_word(std::string_view text, F&& f) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unicode::Decoded d = unicode::decode(text, i);
    if (!unicode::is_alphanumeric(d.c)) {
      i += d.len;
      continue;
    }
    const std::size_t start = i;
    i += d.len;
    while (i < n) {
      d = unicode::decode(text, i);
      if (!unicode::is_alphanumeric(d.c)) break;
      i += d.len;
    }
    f(start, i);
  }
}

// Appends text with every character lower-cased.
void lower_into(std::string& out, std::string_view text);

// Appends text with every character folded.
void fold_into(std::string& out, std::string_view text);

// The words of one text, lower-cased (or folded) into one shared buffer, so
// that a whole text costs two allocations and a reused list none.
class WordList {
 public:
  void assign(std::string_view text, bool folded = false);

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // The lower-cased (or folded) word.
  std::string_view operator[](std::size_t i) const {
    const Item& it = items_[i];
    return std::string_view(buf_).substr(it.lo, it.hi - it.lo);
  }
  std::size_t start(std::size_t i) const { return items_[i].start; }
  std::size_t end(std::size_t i) const { return items_[i].end; }

 private:
  struct Item {
    std::size_t start, end, lo, hi;
  };
  std::string buf_;
  std::vector<Item> items_;
};

// "A" to "Z", or from U+00C0 on a character with the Uppercase property.
inline bool is_upper_initial(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 0xC0 && unicode::is_uppercase(c));
}

// A non-empty run of ASCII digits.
inline bool digits_only(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

inline bool one_of(std::span<const std::string_view> list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// The number of characters of written(text, start, end) for a valid range.
std::size_t written_chars(std::string_view text, std::size_t start, std::size_t end);

}  // namespace orvel_core::know_text::detail
