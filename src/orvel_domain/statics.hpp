#pragma once

// Lasting texts: short texts from a small vocabulary (section names, failure
// reasons, header names, ...) that records hold by reference to memory that is
// never freed, so that records copy without allocating and compare by content.
// Reading one from JSON is in orvel_core/kept_json.hpp.

#include <compare>
#include <concepts>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace orvel_domain::statics {

// A reference to immutable text that lives until the process ends: a literal,
// or a text handed out by `keep` (or another process-wide set). Copying it
// never copies text; == and <=> compare the bytes.
class Kept {
 public:
  constexpr Kept() noexcept = default;

  // A string literal; checked at compile time, so it cannot dangle.
  template <std::size_t N>
  consteval Kept(const char (&literal)[N]) noexcept : text_(literal, N - 1) {}

  // Adopts `lasting` without keeping it: the text must live for the whole
  // process (static storage, or memory of a set that is never destroyed).
  explicit constexpr Kept(std::string_view lasting) noexcept : text_(lasting) {}

  // An owned string would dangle; keep() it instead.
  Kept(const std::string&) = delete;
  Kept(std::string&&) = delete;

  constexpr std::string_view view() const noexcept { return text_; }
  constexpr operator std::string_view() const noexcept { return text_; }
  constexpr const char* data() const noexcept { return text_.data(); }
  constexpr std::size_t size() const noexcept { return text_.size(); }
  constexpr bool empty() const noexcept { return text_.empty(); }
  std::string str() const { return std::string(text_); }

  friend constexpr bool operator==(Kept a, std::string_view b) noexcept { return a.text_ == b; }
  friend constexpr std::strong_ordering operator<=>(Kept a, std::string_view b) noexcept {
    return a.text_.compare(b) <=> 0;
  }
  // Two Kept: with only the overloads above, the written and the reversed
  // candidate tie, which clang refuses as ambiguous. A template that matches
  // Kept alone is an exact match and takes no part for any other operand.
  template <std::same_as<Kept> K>
  friend constexpr bool operator==(Kept a, const K& b) noexcept {
    return a.text_ == b.text_;
  }
  template <std::same_as<Kept> K>
  friend constexpr std::strong_ordering operator<=>(Kept a, const K& b) noexcept {
    return a.text_.compare(b.text_) <=> 0;
  }

 private:
  std::string_view text_;
};

std::ostream& operator<<(std::ostream& os, Kept text);

// A bounded set of lasting texts guarded by one mutex. Texts live as long as
// the set; the process-wide sets are never destroyed. A text already held is
// found without allocating, also when the set is full; a new text beyond
// `limit` yields `overflow` and leaves the set unchanged.
class KeptSet {
 public:
  KeptSet(std::size_t limit, Kept overflow) : limit_(limit), overflow_(overflow) {}
  KeptSet(const KeptSet&) = delete;
  KeptSet& operator=(const KeptSet&) = delete;

  Kept keep(std::string_view text);
  // Takes over the buffer of an owned text when it is new.
  Kept keep(std::string&& text);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  // Node-based, so a held string's bytes never move while the set lives.
  std::set<std::string, std::less<>> texts_;
  std::size_t limit_;
  Kept overflow_;
};

inline constexpr std::size_t kKeepLimit = 4096;
inline constexpr std::size_t kKeepCut = 128;
inline constexpr Kept kTooManyTexts = "(too many distinct texts to keep)";

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a
// UTF-8 character boundary.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) noexcept;

// The lasting text equal to `text` cut to 128 bytes; equal texts share one
// copy. Once 4096 texts are kept, a new text yields kTooManyTexts. Never fails;
// any thread.
Kept keep(std::string_view text);

// How many texts `keep` holds (for tests and diagnostics).
std::size_t kept_count();

}  // namespace orvel_domain::statics

template <>
struct std::hash<orvel_domain::statics::Kept> {
  std::size_t operator()(orvel_domain::statics::Kept k) const noexcept {
    return std::hash<std::string_view>{}(k.view());
  }
};
