#include "source_imap/wire/vanished.hpp"

#include "orvel_text/ascii.hpp"
#include "source_imap/entry_id.hpp"

namespace source_imap::wire {

namespace {

// A UID of a set: a number from 1 up, or "*".
std::optional<uint32_t> set_uid(std::string_view text) {
  if (text == "*") return kStar;
  if (text.empty() || text.front() < '1' || text.front() > '9') return std::nullopt;
  return decimal_u32(text);
}

}  // namespace

std::optional<Vanished> vanished_line(std::string_view raw) {
  if (raw.ends_with("\r\n")) raw.remove_suffix(2);
  constexpr std::string_view kHead = "* VANISHED ";
  if (raw.size() <= kHead.size() ||
      !orvel_text::ascii_iequals(raw.substr(0, kHead.size()), kHead)) {
    return std::nullopt;
  }
  raw.remove_prefix(kHead.size());
  Vanished out;
  constexpr std::string_view kEarlier = "(EARLIER) ";
  if (raw.size() > kEarlier.size() &&
      orvel_text::ascii_iequals(raw.substr(0, kEarlier.size()), kEarlier)) {
    out.earlier = true;
    raw.remove_prefix(kEarlier.size());
  }
  for (;;) {
    const std::size_t comma = raw.find(',');
    const std::string_view item = raw.substr(0, comma);
    const std::size_t colon = item.find(':');
    const auto first = set_uid(item.substr(0, colon));
    const auto last = colon == std::string_view::npos ? first : set_uid(item.substr(colon + 1));
    if (!first || !last) return std::nullopt;
    out.ranges.emplace_back(*first, *last);
    if (comma == std::string_view::npos) break;
    raw.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace source_imap::wire
