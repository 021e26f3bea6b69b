// Reading short English phrases that name a moment ahead ("tomorrow 9am",
// "in 2 hours", "march 5th"). Strict: one word that cannot be placed makes the
// whole phrase fail, and only moments more than a minute ahead are given.

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/time.hpp"
#include "orvel_core/time_civil.hpp"
#include "orvel_core/time_text.hpp"

namespace orvel_core::time {

namespace {

using detail::MS_PER_HOUR;
using detail::MS_PER_MINUTE;
using detail::sat_add;

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// An unsigned 32-bit decimal, optionally after "+"; none when it overflows.
std::optional<uint32_t> read_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  uint32_t v = 0;
  for (const char ch : s) {
    if (__builtin_mul_overflow(v, 10u, &v) ||
        __builtin_add_overflow(v, static_cast<uint32_t>(ch - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

// A signed 64-bit decimal, optionally after "+" or "-"; none when it overflows.
std::optional<int64_t> read_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  int64_t v = 0;
  for (const char ch : s) {
    const int64_t digit = ch - '0';
    if (__builtin_mul_overflow(v, int64_t{10}, &v) ||
        __builtin_add_overflow(v, negative ? -digit : digit, &v)) {
      return std::nullopt;
    }
  }
  return v;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(s, at, hit - at);
    out += to;
  }
  out.append(s, at, std::string::npos);
  s = std::move(out);
}

constexpr std::array<std::string_view, 9> FILLERS = {"at",   "on",   "in",   "the", "and",
                                                     "now",  "next", "this", "from"};

// Words at white space and commas, without the filler words.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  const auto flush = [&] {
    if (!word.empty() && std::find(FILLERS.begin(), FILLERS.end(), word) == FILLERS.end()) {
      words.push_back(word);
    }
    word.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t len = detail::next_char(text, i, cp);
    if (cp == U',' || detail::is_white_space(cp)) {
      flush();
    } else {
      word.append(text, i, len);
    }
    i += len;
  }
  flush();
  return words;
}

struct HourMinute {
  uint32_t hour;
  uint32_t minute;
};

// What the words have said so far.
struct Reading {
  std::optional<HourMinute> time;
  std::optional<int64_t> date;  // a local day number
  int64_t offset = 0;           // ms from now
  std::optional<uint32_t> month;
  std::optional<uint32_t> day;
  std::optional<int64_t> year;
  std::vector<uint32_t> days;  // bare day numbers 1 to 31
};

// Taken once from the clock before the words are read.
struct Reference {
  int64_t now;
  int64_t today;
  Civil civil;
  bool month_first;
};

int64_t days_in_month(int64_t year, uint32_t month) {
  return days_from_civil(year, month + 1, 1) - days_from_civil(year, month, 1);
}

// ---- Durations: "2 hours", "half an hour", "30min" ------------------------

enum class Unit { Minute, Hour, Day, Week, Month, Year };

std::optional<Unit> unit_of(std::string_view w) {
  struct Entry {
    std::string_view word;
    Unit unit;
  };
  static constexpr Entry UNITS[] = {
      {"m", Unit::Minute},    {"min", Unit::Minute},   {"mins", Unit::Minute},
      {"minute", Unit::Minute}, {"minutes", Unit::Minute}, {"h", Unit::Hour},
      {"hr", Unit::Hour},     {"hrs", Unit::Hour},     {"hour", Unit::Hour},
      {"hours", Unit::Hour},  {"d", Unit::Day},        {"day", Unit::Day},
      {"days", Unit::Day},    {"w", Unit::Week},       {"wk", Unit::Week},
      {"wks", Unit::Week},    {"week", Unit::Week},    {"weeks", Unit::Week},
      {"mo", Unit::Month},    {"month", Unit::Month},  {"months", Unit::Month},
      {"y", Unit::Year},      {"yr", Unit::Year},      {"year", Unit::Year},
      {"years", Unit::Year},
  };
  for (const auto& e : UNITS) {
    if (e.word == w) return e.unit;
  }
  return std::nullopt;
}

// A digit run's value, or anything above the largest allowed number.
uint32_t capped_value(std::string_view digits) {
  uint32_t v = 0;
  for (const char ch : digits) {
    v = v * 10 + static_cast<uint32_t>(ch - '0');
    if (v > 10'000) return 10'001;
  }
  return v;
}

// Applies `halves` / 2 of unit; false, changing nothing, when the unit's rule
// refuses the number.
bool apply_duration(uint32_t halves, Unit unit, const Reference& ref, Reading& r) {
  const int64_t whole = halves / 2;
  switch (unit) {
    case Unit::Minute:
      r.offset = sat_add(r.offset, int64_t{halves} * (MS_PER_MINUTE / 2));
      return true;
    case Unit::Hour:
      r.offset = sat_add(r.offset, int64_t{halves} * (MS_PER_HOUR / 2));
      return true;
    case Unit::Day:
      if (whole < 1) return false;
      r.date = ref.today + whole;
      return true;
    case Unit::Week:
      if (whole < 1) return false;
      r.date = ref.today + 7 * whole;
      return true;
    case Unit::Month: {
      if (whole < 1) return false;
      const int64_t total = int64_t{ref.civil.month} - 1 + whole;
      const int64_t year = ref.civil.year + total / 12;
      const auto month = static_cast<uint32_t>(total % 12 + 1);
      const auto day = static_cast<uint32_t>(
          std::min<int64_t>(ref.civil.day, days_in_month(year, month)));
      r.date = days_from_civil(year, month, day);
      return true;
    }
    case Unit::Year:
      if (whole < 1 || whole > 10) return false;
      r.date = days_from_civil(ref.civil.year + whole, ref.civil.month, std::min(ref.civil.day, 28u));
      return true;
  }
  return false;
}

// The number of words a duration at words[i] takes, or 0 when there is none.
std::size_t read_duration(const std::vector<std::string>& words, std::size_t i,
                          const Reference& ref, Reading& r) {
  const std::string& w = words[i];
  uint32_t halves = 0;
  std::string_view unit_word;
  std::size_t used = 0;

  if (all_digits(w) || w == "a" || w == "an" || w == "one" || w == "two" || w == "three" ||
      w == "half") {
    std::size_t unit_at = i + 1;
    if (w == "half") {
      halves = 1;
      if (unit_at < words.size() && (words[unit_at] == "a" || words[unit_at] == "an")) ++unit_at;
    } else if (w == "two") {
      halves = 4;
    } else if (w == "three") {
      halves = 6;
    } else if (all_digits(w)) {
      halves = 2 * capped_value(w);
    } else {
      halves = 2;
    }
    if (unit_at >= words.size()) return 0;
    unit_word = words[unit_at];
    used = unit_at - i + 1;
  } else {
    const auto digits_end = static_cast<std::size_t>(
        std::find_if_not(w.begin(), w.end(), is_digit) - w.begin());
    if (digits_end == 0) return 0;  // the rest is non-empty: w is not all digits
    halves = 2 * capped_value(std::string_view(w).substr(0, digits_end));
    unit_word = std::string_view(w).substr(digits_end);
    used = 1;
  }

  if (halves == 0 || halves > 20'000) return 0;
  const auto unit = unit_of(unit_word);
  if (!unit) return 0;
  if (!apply_duration(halves, *unit, ref, r)) return 0;
  return used;
}

// ---- Single words ---------------------------------------------------------

bool read_fixed_word(std::string_view w, const Reference& ref, Reading& r) {
  const auto time_unless_set = [&](uint32_t hour) {
    if (!r.time) r.time = HourMinute{hour, 0};
  };
  if (w == "today") {
    r.date = ref.today;
  } else if (w == "tomorrow" || w == "tmr" || w == "tmrw") {
    r.date = ref.today + 1;
  } else if (w == "tonight") {
    r.date = ref.today;
    time_unless_set(18);
  } else if (w == "week") {
    r.date = ref.today - ref.civil.weekday + 7;  // the coming Monday
  } else if (w == "weekend") {
    const int64_t ahead = (5 - int64_t{ref.civil.weekday} + 7) % 7;
    r.date = ref.today + (ahead == 0 ? 7 : ahead);  // the coming Saturday
  } else if (w == "later") {
    r.offset = sat_add(r.offset, 3 * MS_PER_HOUR);
  } else if (w == "noon" || w == "midday") {
    r.time = HourMinute{12, 0};
  } else if (w == "midnight") {
    r.time = HourMinute{0, 0};
  } else if (w == "morning") {
    time_unless_set(8);
  } else if (w == "afternoon") {
    time_unless_set(13);
  } else if (w == "evening") {
    time_unless_set(18);
  } else {
    return false;
  }
  return true;
}

constexpr std::array<std::string_view, 19> NAMES = {
    "monday",   "tuesday",  "wednesday", "thursday", "friday",  "saturday", "sunday",
    "january",  "february", "march",     "april",    "may",     "june",     "july",
    "august",   "september", "october",  "november", "december"};

// Weekday and month names and their beginnings of three letters or more.
bool read_name(std::string_view w, const Reference& ref, Reading& r) {
  if (w.size() < 3) return false;  // a beginning of a name is ASCII: bytes are characters
  for (std::size_t k = 0; k < NAMES.size(); ++k) {
    if (!NAMES[k].starts_with(w)) continue;
    if (k < 7) {
      // The next such weekday strictly after today.
      const int64_t ahead = (int64_t(k) - int64_t{ref.civil.weekday} + 6) % 7 + 1;
      r.date = ref.today + ahead;
    } else {
      r.month = static_cast<uint32_t>(k - 6);
    }
    return true;
  }
  return false;
}

// "5pm", "12am", "5:30pm", "5.30pm".
std::optional<HourMinute> read_am_pm(std::string_view w) {
  if (!w.ends_with("am") && !w.ends_with("pm")) return std::nullopt;
  const bool pm = w.ends_with("pm");
  const std::string_view body = w.substr(0, w.size() - 2);
  const std::size_t sep = body.find_first_of(":.");
  const auto hour = read_u32(body.substr(0, sep));
  std::optional<uint32_t> minute = 0u;
  if (sep != std::string_view::npos) minute = read_u32(body.substr(sep + 1));
  if (!hour || !minute || *hour < 1 || *hour > 12 || *minute > 59) return std::nullopt;
  const uint32_t h = *hour % 12 + (pm ? 12 : 0);
  return HourMinute{h, *minute};
}

// "17:30", "9.15".
std::optional<HourMinute> read_24h(std::string_view w) {
  const std::size_t sep = w.find_first_of(":.");
  if (sep == std::string_view::npos) return std::nullopt;
  const auto hour = read_u32(w.substr(0, sep));
  const auto minute = read_u32(w.substr(sep + 1));
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return HourMinute{*hour, *minute};
}

bool fifth_char_is_dash(std::string_view w) {
  std::size_t at = 0;
  for (int k = 0; k < 4 && at < w.size(); ++k) {
    char32_t cp;
    at += detail::next_char(w, at, cp);
  }
  return at < w.size() && w[at] == '-';
}

// Numbers and dates: "2025-03-04", "3/4/25", "5th", "2026". False fails the phrase.
bool read_number_or_date(std::string_view w, const Reference& ref, Reading& r) {
  if (detail::char_count(w) == 10 && fifth_char_is_dash(w)) {
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0;;) {
      const std::size_t dash = w.find('-', at);
      pieces.push_back(w.substr(at, dash - at));
      if (dash == std::string_view::npos) break;
      at = dash + 1;
    }
    if (auto y = read_i64(pieces[0])) r.year = *y;
    if (pieces.size() > 1) {
      if (auto m = read_u32(pieces[1])) r.month = *m;
    }
    if (pieces.size() > 2) {
      if (auto d = read_u32(pieces[2])) r.day = *d;
    }
    return true;
  }

  if (w.find('/') != std::string_view::npos) {
    std::vector<uint32_t> numbers;
    for (std::size_t at = 0;;) {
      const std::size_t slash = w.find('/', at);
      if (auto n = read_u32(w.substr(at, slash - at))) numbers.push_back(*n);
      if (slash == std::string_view::npos) break;
      at = slash + 1;
    }
    if (numbers.size() < 2) return false;
    r.day = ref.month_first ? numbers[1] : numbers[0];
    r.month = ref.month_first ? numbers[0] : numbers[1];
    if (numbers.size() > 2) r.year = numbers[2] < 100 ? int64_t{numbers[2]} + 2000 : numbers[2];
    return true;
  }

  std::string_view digits = w;
  for (const std::string_view suffix : {"st", "nd", "rd", "th"}) {
    if (digits.ends_with(suffix)) {
      digits.remove_suffix(suffix.size());
      break;
    }
  }
  const auto n = read_u32(digits);
  if (!n) return false;
  if (*n >= 1 && *n <= 31) {
    r.days.push_back(*n);
  } else if (*n >= 1000) {
    r.year = *n;
  } else {
    return false;
  }
  return true;
}

// After the last word: the moment the reading names, if any.
std::optional<int64_t> settle(Reading r, const LocalClock& clock, const Reference& ref) {
  if (r.month && !r.day && !r.days.empty()) {
    r.day = r.days.front();
    r.days.erase(r.days.begin());
  }

  if (r.days.size() > 1) return std::nullopt;
  if (r.days.size() == 1) {
    const uint32_t n = r.days.front();
    if (r.time || n >= 24 || !(r.date || r.day)) return std::nullopt;
    r.time = HourMinute{n <= 6 ? n + 12 : n, 0};  // a bare 1 to 6 is in the afternoon
  }

  if (r.offset > 0) {
    if (r.offset < MS_PER_MINUTE || r.time || r.month || (r.date && *r.date != ref.today)) {
      return std::nullopt;
    }
    return sat_add(ref.now, r.offset);
  }

  if (r.month && r.day) {
    if (*r.month < 1 || *r.month > 12 || *r.day < 1 || *r.day > 31) return std::nullopt;
    const int64_t year = r.year.value_or(ref.civil.year);
    int64_t date = days_from_civil(year, *r.month, *r.day);
    if (!r.year && date < ref.today) date = days_from_civil(year + 1, *r.month, *r.day);
    r.date = date;
  } else if (r.month || r.day || r.year) {
    return std::nullopt;
  }

  const HourMinute t = r.time.value_or(HourMinute{8, 0});
  const int64_t soon = sat_add(ref.now, MS_PER_MINUTE);
  int64_t candidate = clock.instant(r.date.value_or(ref.today), t.hour, t.minute);
  if (!r.date && candidate <= soon) candidate = clock.instant(ref.today + 1, t.hour, t.minute);
  if (candidate > soon) return candidate;
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> LocalClock::parse_when(std::string_view text) const {
  std::string lowered = detail::lower_case(detail::trim_white_space(text));
  if (lowered.empty()) return std::nullopt;
  replace_all(lowered, " am", "am");
  replace_all(lowered, " pm", "pm");
  replace_all(lowered, " a.m.", "am");
  replace_all(lowered, " p.m.", "pm");
  const std::vector<std::string> words = split_words(lowered);

  const Formats f = formats();
  const std::string_view day_month = detail::trim_white_space(f.day_month);
  const Reference ref{
      .now = now_ms,
      .today = day_of(now_ms),
      .civil = civil(now_ms),
      .month_first = day_month.starts_with('M'),
  };

  Reading r;
  for (std::size_t i = 0; i < words.size();) {
    if (const std::size_t used = read_duration(words, i, ref, r)) {
      i += used;
      continue;
    }
    const std::string_view w = words[i];
    if (read_fixed_word(w, ref, r) || read_name(w, ref, r)) {
      // placed
    } else if (auto t = read_am_pm(w)) {
      r.time = *t;
    } else if (auto t24 = read_24h(w)) {
      r.time = *t24;
    } else if (!read_number_or_date(w, ref, r)) {
      return std::nullopt;
    }
    ++i;
  }
  return settle(std::move(r), *this, ref);
}

}  // namespace orvel_core::time
