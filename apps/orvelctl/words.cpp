#include "orvelctl/words.hpp"

#include <charconv>
#include <cstdio>
#include <limits>
#include <type_traits>

#include "orvel_core/json/source.hpp"
#include "orvel_core/time.hpp"

namespace orvelctl::words {

namespace {

using orvel_core::Err;

template <class T>
orvel_core::Result<T, std::string> parse_int(std::string_view text) {
  if (text.empty()) return Err(std::string("cannot parse integer from empty string"));
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || (std::is_signed_v<T> && digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return Err(std::string("invalid digit found in string"));
  }
  T value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Err(std::string("invalid digit found in string"));
  }
  for (char c : digits) {
    const T d = static_cast<T>(c - '0');
    bool overflow;
    if (negative)
      overflow = __builtin_mul_overflow(value, T(10), &value) ||
                 __builtin_sub_overflow(value, d, &value);
    else
      overflow = __builtin_mul_overflow(value, T(10), &value) ||
                 __builtin_add_overflow(value, d, &value);
    if (overflow)
      return Err(std::string(negative ? "number too small to fit in target type"
                                      : "number too large to fit in target type"));
  }
  return value;
}

// Reads exactly `n` digits at `pos`.
bool digits_at(std::string_view s, std::size_t pos, std::size_t n, std::int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::int64_t month_days(std::int64_t y, std::int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

orvel_core::Result<std::int64_t, std::string> parse_i64(std::string_view text) {
  return parse_int<std::int64_t>(text);
}
orvel_core::Result<std::uint64_t, std::string> parse_u64(std::string_view text) {
  return parse_int<std::uint64_t>(text);
}
orvel_core::Result<std::uint32_t, std::string> parse_u32(std::string_view text) {
  return parse_int<std::uint32_t>(text);
}

orvel_core::Result<Instant, std::string> parse_instant(std::string_view s) {
  const std::string invalid = "input contains invalid characters";
  const std::string short_input = "premature end of input";
  std::int64_t year, month, day, hour, minute, second;
  // YYYY-MM-DDTHH:MM:SS
  if (s.size() < 19) return Err(short_input);
  if (!digits_at(s, 0, 4, year) || s[4] != '-' || !digits_at(s, 5, 2, month) || s[7] != '-' ||
      !digits_at(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits_at(s, 11, 2, hour) || s[13] != ':' || !digits_at(s, 14, 2, minute) ||
      s[16] != ':' || !digits_at(s, 17, 2, second))
    return Err(invalid);
  if (month < 1 || month > 12 || day < 1 || day > month_days(year, month) || hour > 23 ||
      minute > 59 || second > 60)
    return Err(std::string("input is out of range"));
  std::size_t pos = 19;
  std::int64_t millis = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos, n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 3) millis = millis * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (pos == start) return Err(invalid);
    for (; n < 3; ++n) millis *= 10;
  }
  if (pos == s.size()) return Err(std::string("explicit UTC offset required"));
  std::int32_t offset_s = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    std::int64_t oh, om;
    if (!digits_at(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits_at(s, pos + 4, 2, om))
      return Err(pos + 6 > s.size() ? short_input : invalid);
    if (oh > 23 || om > 59) return Err(std::string("input is out of range"));
    offset_s = static_cast<std::int32_t>((oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1));
    pos += 6;
  } else {
    return Err(invalid);
  }
  if (pos != s.size()) return Err(std::string("trailing input"));
  if (second == 60) second = 59;  // a leap second reads as the second before it
  const std::int64_t days = orvel_core::time::days_from_civil(year, static_cast<std::uint32_t>(month),
                                                              static_cast<std::uint32_t>(day));
  const std::int64_t local_s = days * 86400 + hour * 3600 + minute * 60 + second;
  return Instant{(local_s - offset_s) * 1000 + millis, offset_s};
}

orvel_core::Result<std::string, std::string> utc_text(std::int64_t ms) {
  if (ms < kMinMs || ms > kMaxMs)
    return Err("parameter 'unix-milliseconds' with value " + std::to_string(ms) +
               " is not in the required range of " + std::to_string(kMinMs) +
               "..=" + std::to_string(kMaxMs));
  const auto clock = orvel_core::time::LocalClock::fixed(ms, 0);
  const auto civil = clock.civil(ms);
  const std::int64_t in_minute = ((ms % 60000) + 60000) % 60000;
  char buf[64];
  int n;
  if (civil.year >= 0)
    n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(civil.year));
  else
    n = std::snprintf(buf, sizeof buf, "-%06lld", static_cast<long long>(-civil.year));
  std::string out(buf, static_cast<std::size_t>(n));
  n = std::snprintf(buf, sizeof buf, "-%02u-%02uT%02u:%02u:%02lld", civil.month, civil.day,
                    civil.hour, civil.minute, static_cast<long long>(in_minute / 1000));
  out.append(buf, static_cast<std::size_t>(n));
  if (std::int64_t frac = in_minute % 1000; frac != 0) {
    n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(frac));
    std::string f(buf, static_cast<std::size_t>(n));
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

std::string in_quotes(std::string_view text) {
  std::string out;
  orvel_core::json::append_debug_quoted(out, text);
  return out;
}

}  // namespace orvelctl::words
