#include "orvel_mail/calendar_values.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "orvel_core/time.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_mail::invite {

namespace {

bool control_char(char32_t c, bool allow_tab_lf) {
  if (allow_tab_lf && (c == '\t' || c == '\n')) return false;
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Calls `each` with every character and its bytes.
template <class Each>
void each_char(std::string_view s, Each each) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = orvel_text::decode(s, i);
    each(d.c, s.substr(i, d.len));
    i += d.len;
  }
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uint32_t two(std::string_view s, std::size_t at) {
  return static_cast<std::uint32_t>((s[at] - '0') * 10 + (s[at + 1] - '0'));
}

// A signed 32-bit decimal with at most one sign of its own.
std::optional<std::int32_t> signed_int(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !all_digits(s)) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    n = n * 10 + (c - '0');
    if (n > 2'147'483'648LL) return std::nullopt;
  }
  if (negative) n = -n;
  if (n > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(n);
}

}  // namespace

const std::string* Prop::param(std::string_view key) const {
  for (const auto& [k, v] : params)
    if (k == key) return &v;
  return nullptr;
}

std::optional<std::string> RawZone::keep(std::string_view line) {
  kept_bytes = line.size() > std::numeric_limits<std::size_t>::max() - kept_bytes
                   ? std::numeric_limits<std::size_t>::max()
                   : kept_bytes + line.size();
  // TAB is the one control character a kept line may hold.
  bool bad = kept_bytes > kMaxZoneKeptBytes;
  each_char(line, [&](char32_t c, std::string_view) {
    if (c != '\t' && control_char(c, false)) bad = true;
  });
  if (bad) {
    keepable = false;
    return std::nullopt;
  }
  if (!keepable) return std::nullopt;
  return std::string(line);
}

std::int64_t Civil::local_seconds() const {
  return orvel_core::time::days_from_civil(year, month, day) * 86'400 + std::int64_t{hour} * 3600 +
         std::int64_t{minute} * 60 + second;
}

std::string Civil::wall(bool date_only_text) const {
  char out[64];
  const auto y = static_cast<long long>(year);
  if (date_only_text) {
    std::snprintf(out, sizeof out, "%04lld-%02u-%02u", y, month, day);
  } else if (second != 0) {
    std::snprintf(out, sizeof out, "%04lld-%02u-%02uT%02u:%02u:%02u", y, month, day, hour, minute, second);
  } else {
    std::snprintf(out, sizeof out, "%04lld-%02u-%02uT%02u:%02u", y, month, day, hour, minute);
  }
  return out;
}

std::uint32_t Civil::weekday() const {
  const std::int64_t days = orvel_core::time::days_from_civil(year, month, day);
  return static_cast<std::uint32_t>((((days + 3) % 7) + 7) % 7);
}

Civil civil_of(std::int64_t seconds) {
  std::int64_t days = seconds / 86'400;
  std::int64_t rest = seconds % 86'400;
  if (rest < 0) {
    rest += 86'400;
    --days;
  }
  // Days to a proleptic Gregorian date, in eras of 400 years.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  c.hour = static_cast<std::uint32_t>(rest / 3600);
  c.minute = static_cast<std::uint32_t>(rest / 60 % 60);
  c.second = static_cast<std::uint32_t>(rest % 60);
  return c;
}

std::uint32_t month_days(std::int64_t year, std::uint32_t month) {
  static constexpr std::uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

std::string clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  each_char(s, [&](char32_t c, std::string_view bytes) {
    if (!control_char(c, true)) out.append(bytes);
  });
  return out;
}

bool has_control(std::string_view s, bool allow_tab_lf) {
  bool found = false;
  each_char(s, [&](char32_t c, std::string_view) {
    if (control_char(c, allow_tab_lf)) found = true;
  });
  return found;
}

std::string cut(std::string_view s, std::size_t most) {
  if (s.size() <= most) return std::string(s);
  std::size_t end = most;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\\') {
      if (i + 1 >= s.size()) break;  // a lone backslash at the end is dropped
      const char n = s[i + 1];
      if (n == 'n' || n == 'N') {
        out += '\n';
        i += 2;
        continue;
      }
      ++i;  // the escaped character stands for itself
    }
    const auto d = orvel_text::decode(s, i);
    if (!control_char(d.c, true)) out.append(s.substr(i, d.len));
    i += d.len;
  }
  return out;
}

std::optional<std::uint32_t> digits(std::string_view s) {
  if (s.empty() || !all_digits(s)) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

SingleInt single_int(std::optional<std::string_view> s) {
  SingleInt out;
  if (!s) return out;
  std::string_view t = orvel_text::trim_white_space(*s);
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  out.value = signed_int(t);
  out.invalid = !out.value;
  return out;
}

std::optional<Civil> parse_civil(std::string_view s) {
  if (s.size() != 8 && s.size() != 15) return std::nullopt;
  if (!all_digits(s.substr(0, 8))) return std::nullopt;
  Civil c;
  c.year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  c.month = two(s, 4);
  c.day = two(s, 6);
  if (c.year == 0 || c.month < 1 || c.month > 12 || c.day < 1 || c.day > month_days(c.year, c.month))
    return std::nullopt;
  if (s.size() == 8) {
    c.date_only = true;
    return c;
  }
  if ((s[8] != 'T' && s[8] != 't') || !all_digits(s.substr(9))) return std::nullopt;
  c.hour = two(s, 9);
  c.minute = two(s, 11);
  c.second = two(s, 13);
  if (c.hour > 23 || c.minute > 59 || c.second > 60) return std::nullopt;
  if (c.second == 60) c.second = 59;
  return c;
}

std::optional<std::int32_t> parse_offset(std::string_view s) {
  s = orvel_text::trim_white_space(s);
  if ((s.size() != 5 && s.size() != 7) || (s[0] != '+' && s[0] != '-') || !all_digits(s.substr(1)))
    return std::nullopt;
  const std::uint32_t h = two(s, 1);
  const std::uint32_t m = two(s, 3);
  const std::uint32_t sec = s.size() == 7 ? two(s, 5) : 0;
  if (h > 23 || m > 59 || sec > 59) return std::nullopt;
  const auto total = static_cast<std::int32_t>(h * 3600 + m * 60 + sec);
  return s[0] == '-' ? -total : total;
}

std::string_view strip_mailto(std::string_view s) {
  s = orvel_text::trim_white_space(s);
  if (s.size() >= 7 && orvel_text::ascii_iequals(s.substr(0, 7), "mailto:"))
    return orvel_text::trim_white_space(s.substr(7));
  return s;
}

std::optional<ByDay> byday(std::string_view s) {
  s = orvel_text::trim_white_space(s);
  if (s.size() < 2) return std::nullopt;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  static constexpr std::string_view kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  const std::string_view tail = s.substr(s.size() - 2);
  ByDay out;
  bool found = false;
  for (std::uint32_t d = 0; d < 7; ++d) {
    if (orvel_text::ascii_iequals(tail, kDays[d])) {
      out.weekday = d;
      found = true;
    }
  }
  if (!found) return std::nullopt;
  std::string_view head = s.substr(0, s.size() - 2);
  if (head.empty()) return out;
  if (head[0] == '+') head.remove_prefix(1);
  const auto n = signed_int(head);
  if (!n || *n == 0 || *n < -53 || *n > 53) return std::nullopt;
  out.ordinal = *n;
  return out;
}

std::optional<std::vector<std::uint32_t>> plain_days(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool seen[7] = {};
  std::size_t at = 0;
  while (true) {
    const auto comma = s.find(',', at);
    const auto item = s.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    const auto d = byday(item);
    if (!d || d->ordinal) return std::nullopt;
    seen[d->weekday] = true;
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  std::vector<std::uint32_t> out;
  for (std::uint32_t d = 0; d < 7; ++d)
    if (seen[d]) out.push_back(d);
  return out;
}

std::string compact(const Civil& c) {
  char out[64];
  std::snprintf(out, sizeof out, "%04lld%02u%02uT%02u%02u%02u", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second);
  return out;
}

std::optional<std::string> time_value(const When& w) {
  const std::string_view wall = orvel_text::trim_white_space(w.wall);
  const std::size_t n = wall.size();
  if (n != 10 && n != 16 && n != 19) return std::nullopt;
  if (wall[4] != '-' || wall[7] != '-') return std::nullopt;
  if (n >= 16 && (wall[10] != 'T' || wall[13] != ':')) return std::nullopt;
  if (n == 19 && wall[16] != ':') return std::nullopt;
  std::string gathered;
  gathered.append(wall.substr(0, 4)).append(wall.substr(5, 2)).append(wall.substr(8, 2));
  if (n >= 16) {
    gathered.append("T").append(wall.substr(11, 2)).append(wall.substr(14, 2));
    gathered.append(n == 19 ? wall.substr(17, 2) : std::string_view("00"));
  }
  const auto civil = parse_civil(gathered);
  if (!civil) return std::nullopt;
  if (w.date_only) return ";VALUE=DATE:" + gathered.substr(0, 8);
  if (w.floating) return ":" + compact(*civil);
  if (w.zone && !orvel_text::ascii_iequals(*w.zone, "UTC")) {
    const std::string& zone = *w.zone;
    if (has_control(zone, false) || zone.find('"') != std::string::npos) return std::nullopt;
    const bool quote = zone.find_first_of(";:,") != std::string::npos;
    return ";TZID=" + (quote ? "\"" + zone + "\"" : zone) + ":" + compact(*civil);
  }
  std::int64_t seconds = w.utc_ms / 1000;
  if (w.utc_ms % 1000 != 0 && w.utc_ms < 0) --seconds;
  if (!in_years(seconds)) return std::nullopt;
  return ":" + compact(civil_of(seconds)) + "Z";
}

std::optional<std::string> cal_address(std::string_view address) {
  if (address.empty() || has_control(address, false)) return std::nullopt;
  if (address.find(':') == std::string_view::npos) return "mailto:" + std::string(address);
  return std::string(address);
}

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  each_char(s, [&](char32_t c, std::string_view bytes) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == ';') {
      out += "\\;";
    } else if (c == ',') {
      out += "\\,";
    } else if (c == '\n') {
      out += "\\n";
    } else if (!control_char(c, false)) {
      out.append(bytes);
    }
  });
  return out;
}

}  // namespace orvel_mail::invite
