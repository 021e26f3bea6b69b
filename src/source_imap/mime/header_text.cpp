#include "source_imap/mime/header_text.hpp"

#include <array>
#include <chrono>
#include <limits>

#include "orvel_mail/subject.hpp"
#include "orvel_mail/text_encoding.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/utf8.hpp"
#include "source_imap/entry_id.hpp"

namespace source_imap::mime {

std::string utf8_or_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII stands as it is, a run at a time.
    std::size_t run = i;
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    out.append(bytes.substr(i, run - i));
    i = run;
    if (i == bytes.size()) break;
    const orvel_text::Decoded d = orvel_text::decode(bytes, i);
    // A lone byte read as U+FFFD begins no valid sequence; a real U+FFFD
    // takes three bytes.
    if (d.c == orvel_text::kReplacement && d.len == 1) {
      orvel_text::append_utf8(
          out, orvel_mail::text_encoding::windows_1252(static_cast<unsigned char>(bytes[i])));
    } else {
      out.append(bytes.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

HeaderText header_text(std::string_view raw) {
  HeaderText out;
  if (raw.size() > kHeaderLimit) {
    out.cut = true;
    const std::size_t lf = raw.substr(0, kHeaderLimit).rfind('\n');
    raw = raw.substr(0, lf == std::string_view::npos ? kHeaderLimit : lf);
  }
  out.text = utf8_or_1252(raw);
  return out;
}

std::string alias_key(std::string_view account, std::string_view identifier) {
  std::string key(account);
  key += ":t:";
  key += b64(identifier);
  return key;
}

Threading threading(std::string_view account, std::string_view entry,
                    std::span<const std::string> references,
                    std::span<const std::string> in_reply_to,
                    const std::optional<std::string>& message_id,
                    const std::optional<std::string>& subject) {
  Threading out;
  bool full = false;
  const auto add = [&](const std::string& identifier) {
    if (full || identifier.empty() || identifier.size() > kIdentifierLimit) return;
    std::string key = alias_key(account, identifier);
    for (const std::string& k : out.aliases) {
      if (k == key) return;
    }
    out.aliases.push_back(std::move(key));
    full = out.aliases.size() >= kAliasLimit;
  };
  for (const std::string& r : references) add(r);
  for (const std::string& r : in_reply_to) add(r);
  if (message_id) add(*message_id);
  if (out.aliases.empty()) {
    out.conversation = std::string(entry) + ":t";
  } else {
    out.conversation = out.aliases.front();
  }
  if (references.empty() && in_reply_to.empty() && subject) {
    const std::string thread = orvel_mail::thread_subject(*subject);
    if (orvel_text::count_chars(thread) >= 3) {
      std::string key(account);
      key += ":subject:";
      key += orvel_mail::is_reply_subject(*subject) ? "r" : "o";
      key += ":";
      key += thread;
      out.aliases.push_back(std::move(key));
    }
  }
  return out;
}

bool encrypted(std::string_view content_type) {
  const auto has = [&](std::string_view part) {
    return content_type.find(part) != std::string_view::npos;
  };
  return has("multipart/encrypted") || (has("pkcs7-mime") && !has("signed-data"));
}

std::optional<std::string> display_address(std::string_view name,
                                           const std::optional<std::string>& address) {
  if (!address) return std::nullopt;
  if (name == *address) return *address;
  std::string out;
  for (const char c : name) {
    if (c != '"' && c != '<' && c != '>') out.push_back(c);
  }
  out += " <";
  out += *address;
  out += ">";
  return out;
}

namespace {

// `n` ASCII digits from `at`, or none.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t n) noexcept {
  if (at + n > text.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

char lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::optional<int64_t> internal_date_ms(std::string_view text) noexcept {
  using namespace std::chrono;
  // The day: two digits, or a space or nothing and one digit.
  if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  const std::size_t day_len = text.size() > 1 && text[1] == '-' ? 1 : 2;
  const auto day = digits(text, 0, day_len);
  // DD-Mon-YYYY HH:MM:SS +ZZZZ after the day.
  const std::string_view rest = day ? text.substr(day_len) : std::string_view();
  if (!day || rest.size() != 24 || rest[0] != '-' || rest[4] != '-' || rest[9] != ' ' ||
      rest[12] != ':' || rest[15] != ':' || rest[18] != ' ' ||
      (rest[19] != '+' && rest[19] != '-')) {
    return std::nullopt;
  }
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  unsigned month = 0;
  for (unsigned m = 0; m < kMonths.size(); ++m) {
    if (lower(rest[1]) == kMonths[m][0] && lower(rest[2]) == kMonths[m][1] &&
        lower(rest[3]) == kMonths[m][2]) {
      month = m + 1;
    }
  }
  const auto year = digits(rest, 5, 4);
  const auto hour = digits(rest, 10, 2);
  const auto minute = digits(rest, 13, 2);
  const auto second = digits(rest, 16, 2);
  const auto zone_h = digits(rest, 20, 2);
  const auto zone_m = digits(rest, 22, 2);
  if (month == 0 || !year || !hour || !minute || !second || !zone_h || !zone_m || *hour > 23 ||
      *minute > 59 || *second > 60 || *zone_m > 59) {
    return std::nullopt;
  }
  const year_month_day date{std::chrono::year(*year), std::chrono::month(month),
                            std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  const int64_t zone = (int64_t{*zone_h} * 60 + *zone_m) * 60 * (rest[19] == '-' ? -1 : 1);
  const int64_t seconds = sys_days(date).time_since_epoch().count() * 86400 +
                          int64_t{*hour} * 3600 + int64_t{*minute} * 60 + *second - zone;
  return seconds * 1000;
}

int64_t message_time(std::optional<int64_t> internal_ms,
                     std::optional<int64_t> date_seconds) noexcept {
  if (internal_ms && *internal_ms >= kEarliestMs) return *internal_ms;
  if (!date_seconds) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t ms = *date_seconds > kMax / 1000   ? kMax
                     : *date_seconds < kMin / 1000 ? kMin
                                                   : *date_seconds * 1000;
  return ms >= kEarliestMs && ms < kPastLatestMs ? ms : 0;
}

std::string content_type(const orvel_source::HeaderFields& fields) {
  for (const auto& [name, value] : fields) {
    if (orvel_text::ascii_iequals(name, "content-type")) return orvel_text::ascii_lower(value);
  }
  return std::string();
}

std::optional<std::string> list_unsubscribe(const orvel_source::HeaderFields& fields) {
  for (const auto& [name, value] : fields) {
    if (!orvel_text::ascii_iequals(name, "List-Unsubscribe")) continue;
    std::string out = value;
    for (char& c : out) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    return out;
  }
  return std::nullopt;
}

bool one_click(const orvel_source::HeaderFields& fields) {
  for (const auto& [name, value] : fields) {
    if (orvel_text::ascii_iequals(name, "List-Unsubscribe-Post") &&
        orvel_text::ascii_lower(value).find("list-unsubscribe=one-click") != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace source_imap::mime
