#include <array>
#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "orvel_core/time.hpp"
#include "orvel_core/time_text.hpp"

namespace orvel_core::time {

constinit FormatsOverride FORMATS;

namespace {

struct FormatsState {
  std::shared_mutex mutex;
  std::optional<Formats> formats;
};

// Function-local so that a rendering during static initialisation finds it built.
FormatsState& formats_state() {
  static FormatsState state;
  return state;
}

constexpr std::array<std::string_view, 12> MONTHS = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> WEEKDAYS = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// Out-of-range values (a Civil may come from anywhere) name nothing.
std::string_view month_name(uint32_t month) {
  return month >= 1 && month <= 12 ? MONTHS[month - 1] : std::string_view();
}
std::string_view weekday_name(uint32_t weekday) {
  return weekday <= 6 ? WEEKDAYS[weekday] : std::string_view();
}

void append_number(std::string& out, int64_t v, bool two_digits) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  if (two_digits && v >= 0 && v < 10) out += '0';
  out.append(buf, end);
}

bool is_letter(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }

void append_field(std::string& out, char letter, std::size_t count, const Civil& c) {
  const bool two = count == 2;
  switch (letter) {
    case 'a':
    case 'b':
    case 'B':
      out += c.hour < 12 ? "AM" : "PM";
      break;
    case 'E':
    case 'c':
    case 'e': {
      const std::string_view name = weekday_name(c.weekday);
      out += count <= 3 ? name.substr(0, 3) : name;
      break;
    }
    case 'G':
      out += "AD";
      break;
    case 'y':
    case 'Y':
    case 'u':
      if (two) {
        append_number(out, ((c.year % 100) + 100) % 100, true);
      } else {
        append_number(out, c.year, false);
      }
      break;
    case 'M':
    case 'L':
      if (count <= 2) {
        append_number(out, c.month, two);
      } else {
        const std::string_view name = month_name(c.month);
        out += count == 3 ? name.substr(0, 3) : name;
      }
      break;
    case 'd':
      append_number(out, c.day, two);
      break;
    case 'H':
      append_number(out, c.hour, two);
      break;
    case 'K':
      append_number(out, c.hour % 12, two);
      break;
    case 'h':
      append_number(out, c.hour % 12 == 0 ? 12 : c.hour % 12, two);
      break;
    case 'k':
      append_number(out, c.hour == 0 ? 24 : c.hour, false);
      break;
    case 'm':
      append_number(out, c.minute, two);
      break;
    case 's':
      out += two ? "00" : "0";
      break;
    default:
      break;  // a letter without a meaning here gives nothing
  }
}

std::string render(std::string_view pattern, const Civil& c) {
  std::string out;
  bool literal = false;
  for (std::size_t i = 0; i < pattern.size();) {
    const char ch = pattern[i];
    if (ch == '\'') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
        out += '\'';
        i += 2;
      } else {
        literal = !literal;
        ++i;
      }
    } else if (literal || !is_letter(ch)) {
      out += ch;
      ++i;
    } else {
      std::size_t run = 1;
      while (i + run < pattern.size() && pattern[i + run] == ch) ++run;
      append_field(out, ch, run, c);
      i += run;
    }
  }
  const std::string_view trimmed = detail::trim_white_space(out);
  return std::string(trimmed);
}

// System-zone clocks follow the process-wide choice; fixed ones carry their own.
bool hour12_for(const LocalClock& clock) {
  if (std::holds_alternative<Zone::System>(clock.zone.v)) {
    return HOUR12.load(std::memory_order_relaxed);
  }
  return clock.hour12;
}

const std::string& time_pattern(const LocalClock& clock, const Formats& f) {
  return hour12_for(clock) ? f.time_12 : f.time_24;
}

}  // namespace

std::optional<Formats> FormatsOverride::get() const {
  FormatsState& s = formats_state();
  std::shared_lock lock(s.mutex);
  return s.formats;
}

void FormatsOverride::set(std::optional<Formats> formats) {
  FormatsState& s = formats_state();
  std::unique_lock lock(s.mutex);
  s.formats = std::move(formats);
}

Formats formats() {
  if (auto f = FORMATS.get()) return std::move(*f);
  return Formats{};
}

std::string LocalClock::render_civil(std::string_view pattern, const Civil& c) const {
  return render(pattern, c);
}

std::string LocalClock::time(int64_t ms) const {
  const Formats f = formats();
  return render(time_pattern(*this, f), civil(ms));
}

std::string LocalClock::day_month(int64_t ms) const { return render(formats().day_month, civil(ms)); }

std::string LocalClock::long_date(int64_t ms) const { return render(formats().long_date, civil(ms)); }

std::string LocalClock::full_date(int64_t ms) const {
  const Formats f = formats();
  const Civil c = civil(ms);
  const bool same_year = c.year == civil(now_ms).year;
  const bool twelve = hour12_for(*this);
  const std::string& pattern = same_year ? (twelve ? f.weekday_time_12 : f.weekday_time_24)
                                         : (twelve ? f.weekday_year_time_12 : f.weekday_year_time_24);
  return render(pattern, c);
}

std::string LocalClock::print_date(int64_t ms) const {
  const Formats f = formats();
  const Civil c = civil(ms);
  return render(f.weekday_long_year, c) + " at " + render(time_pattern(*this, f), c);
}

std::string LocalClock::month_heading(int64_t ms) const {
  const Civil c = civil(ms);
  if (c.year == civil(now_ms).year) return std::string(month_name(c.month));
  return render(formats().month_year, c);
}

}  // namespace orvel_core::time
