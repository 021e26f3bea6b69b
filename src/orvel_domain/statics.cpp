#include "orvel_domain/statics.hpp"

#include <ostream>
#include <utility>

namespace orvel_domain::statics {

std::ostream& operator<<(std::ostream& os, Kept text) {
  return os << text.view();
}

Kept KeptSet::keep(std::string_view text) {
  std::lock_guard lock(mu_);
  if (auto it = texts_.find(text); it != texts_.end()) return Kept(std::string_view(*it));
  if (texts_.size() >= limit_) return overflow_;
  // The copy is made under the lock so that two threads never add the same text.
  auto [it, added] = texts_.emplace(text);
  return Kept(std::string_view(*it));
}

Kept KeptSet::keep(std::string&& text) {
  std::lock_guard lock(mu_);
  if (auto it = texts_.find(text); it != texts_.end()) return Kept(std::string_view(*it));
  if (texts_.size() >= limit_) return overflow_;
  text.shrink_to_fit();
  auto [it, added] = texts_.emplace(std::move(text));
  return Kept(std::string_view(*it));
}

std::size_t KeptSet::size() const {
  std::lock_guard lock(mu_);
  return texts_.size();
}

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  std::size_t n = max_bytes;
  // Step back over at most three continuation bytes: a character is at most
  // four bytes long. Bytes that are not UTF-8 are cut where the limit falls.
  for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++i) --n;
  if ((static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n = max_bytes;
  return text.substr(0, n);
}

namespace {

// Never destroyed: kept texts must outlive every static that refers to them.
KeptSet& kept() {
  static KeptSet* set = new KeptSet(kKeepLimit, kTooManyTexts);
  return *set;
}

}  // namespace

Kept keep(std::string_view text) {
  return kept().keep(cut_utf8(text, kKeepCut));
}

std::size_t kept_count() {
  return kept().size();
}

}  // namespace orvel_domain::statics
