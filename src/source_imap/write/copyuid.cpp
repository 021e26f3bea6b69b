#include "source_imap/write/copyuid.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace source_imap::write {

namespace {

// Plain decimal digits that fit in 32 bits and are not zero.
std::optional<uint32_t> nz_uid(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<UidRanges> uid_ranges(std::string_view text) {
  UidRanges out;
  if (text.empty()) return std::nullopt;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const std::size_t colon = item.find(':');
    const auto low = nz_uid(item.substr(0, colon));
    if (!low) return std::nullopt;
    uint32_t high = *low;
    if (colon != std::string_view::npos) {
      const auto other = nz_uid(item.substr(colon + 1));
      if (!other) return std::nullopt;
      high = *other;
    }
    out.emplace_back(std::min(*low, high), std::max(*low, high));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

std::optional<CopyUid> copy_uid(const wire::Code& code) {
  if (code.name != "COPYUID") return std::nullopt;
  std::string_view text = code.text;
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    words.push_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  if (words.size() != 4) return std::nullopt;
  const auto uidvalidity = nz_uid(words[1]);
  auto source = uid_ranges(words[2]);
  auto dest = uid_ranges(words[3]);
  if (!uidvalidity || !source || !dest) return std::nullopt;
  return CopyUid{*uidvalidity, std::move(*source), std::move(*dest)};
}

void for_each_wanted(const UidRanges& source, const std::set<uint32_t>& wanted,
                     const std::function<void(uint32_t, uint64_t)>& seen) {
  uint64_t offset = 0;
  for (const auto& [low, high] : source) {
    for (auto it = wanted.lower_bound(low); it != wanted.end() && *it <= high; ++it) {
      seen(*it, offset + (*it - low));
    }
    offset += uint64_t{high} - low + 1;
  }
}

UidIndex::UidIndex(const UidRanges& set) : set_(set) {
  starts_.reserve(set.size());
  uint64_t start = 0;
  for (const auto& [low, high] : set) {
    starts_.push_back(start);
    start += uint64_t{high} - low + 1;
  }
}

std::optional<uint32_t> UidIndex::at(uint64_t position) const {
  const auto after = std::upper_bound(starts_.begin(), starts_.end(), position);
  if (after == starts_.begin()) return std::nullopt;
  const std::size_t i = static_cast<std::size_t>(after - starts_.begin()) - 1;
  const auto& [low, high] = set_[i];
  const uint64_t offset = position - starts_[i];
  if (offset > uint64_t{high} - low) return std::nullopt;
  return static_cast<uint32_t>(low + offset);
}

}  // namespace source_imap::write
