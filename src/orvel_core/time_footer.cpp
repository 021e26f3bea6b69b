// Zone rules past the last listed transition: the POSIX TZ rule in the footer
// of a zone file, read once per zone and applied where the zone library keeps
// the last listed offset for ever.

#include "orvel_core/time_footer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "orvel_core/time_civil.hpp"
#include "orvel_core/zone_module.hpp"

namespace orvel_core::time {

// ---- Zone rules past the last listed transition ---------------------------
//
// The zone library reads a zone file's transitions but not its footer, so it
// keeps the last transition's offset for ever, and the files list changes only
// to about 2037. Past the last listed transition the footer's POSIX TZ rule
// gives the offsets instead.

namespace {

using detail::civil_from_days;
using detail::floor_div;
using detail::floor_mod;

constexpr int64_t SECONDS_PER_DAY = 86'400;

using detail::OPEN_END_S;

// Where a rule is applied at all, so that its arithmetic stays far from overflow.
constexpr int64_t RULE_LIMIT_S = int64_t{1} << 50;

// Zone files are a few kilobytes; anything much larger is not one.
constexpr size_t MAX_ZONE_FILE = size_t{1} << 20;

// When in a year the offset changes.
struct RuleDate {
  enum class Form : uint8_t {
    Julian,  // Jn: day 1 to 365, 29 February never counted
    Zero,    // n: day 0 to 365, 29 February counted
    Month,   // Mm.w.d: weekday d (0 = Sunday) of week w (5 = the last) of month m
  };
  Form form = Form::Month;
  uint32_t day = 0;
  uint32_t month = 0;
  uint32_t week = 0;
  uint32_t weekday = 0;
  int32_t time_s = 7'200;  // local time of the change, -167 h to 167 h
};

// A footer rule with daylight saving.
struct DstRule {
  int32_t std_offset = 0;  // seconds east of UTC
  int32_t dst_offset = 0;
  RuleDate start;  // its time is read on standard time
  RuleDate end;    // its time is read on daylight time
};

class TzReader {
 public:
  explicit TzReader(std::string_view text) : text_(text) {}

  bool done() const { return at_ == text_.size(); }
  bool next_is(char c) const { return at_ < text_.size() && text_[at_] == c; }
  bool take(char c) {
    if (!next_is(c)) return false;
    ++at_;
    return true;
  }

  // An abbreviation: three or more letters, or three or more letters, digits
  // and signs between '<' and '>'.
  bool name() {
    const bool quoted = take('<');
    const size_t from = at_;
    while (at_ < text_.size() && name_char(text_[at_], quoted)) ++at_;
    return at_ - from >= 3 && (!quoted || take('>'));
  }

  // A decimal number of 1 to `digits` digits, at most `max`.
  std::optional<uint32_t> number(uint32_t max, size_t digits) {
    const size_t from = at_;
    uint32_t value = 0;
    while (at_ < text_.size() && at_ - from < digits && is_digit(text_[at_])) {
      value = value * 10 + static_cast<uint32_t>(text_[at_] - '0');
      ++at_;
    }
    if (at_ == from || value > max) return std::nullopt;
    return value;
  }

  // [+-]hh[:mm[:ss]] in seconds, signed as written.
  std::optional<int32_t> hms(uint32_t max_hours) {
    int32_t sign = 1;
    if (take('-')) {
      sign = -1;
    } else {
      take('+');
    }
    const auto hours = number(max_hours, 3);
    if (!hours) return std::nullopt;
    uint32_t minutes = 0;
    uint32_t seconds = 0;
    if (take(':')) {
      const auto m = number(59, 2);
      if (!m) return std::nullopt;
      minutes = *m;
      if (take(':')) {
        const auto s = number(59, 2);
        if (!s) return std::nullopt;
        seconds = *s;
      }
    }
    return sign * static_cast<int32_t>(*hours * 3600 + minutes * 60 + seconds);
  }

  // A change's date and optional "/time".
  std::optional<RuleDate> rule_date() {
    RuleDate d;
    if (take('J')) {
      d.form = RuleDate::Form::Julian;
      const auto day = number(365, 3);
      if (!day || *day == 0) return std::nullopt;
      d.day = *day;
    } else if (take('M')) {
      d.form = RuleDate::Form::Month;
      const auto month = number(12, 2);
      if (!month || *month == 0 || !take('.')) return std::nullopt;
      const auto week = number(5, 1);
      if (!week || *week == 0 || !take('.')) return std::nullopt;
      const auto weekday = number(6, 1);
      if (!weekday) return std::nullopt;
      d.month = *month;
      d.week = *week;
      d.weekday = *weekday;
    } else {
      d.form = RuleDate::Form::Zero;
      const auto day = number(365, 3);
      if (!day) return std::nullopt;
      d.day = *day;
    }
    if (take('/')) {
      const auto time = hms(167);
      if (!time) return std::nullopt;
      d.time_s = *time;
    }
    return d;
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
  static bool name_char(char c, bool quoted) {
    return is_alpha(c) || (quoted && (is_digit(c) || c == '+' || c == '-'));
  }

  std::string_view text_;
  size_t at_ = 0;
};

// The daylight-saving rule of a footer TZ string ("EST5EDT,M3.2.0,M11.1.0");
// none when the string is malformed or names no daylight saving. POSIX offsets
// count hours west; ours count seconds east.
std::optional<DstRule> parse_dst_rule(std::string_view text) {
  TzReader r(text);
  if (!r.name()) return std::nullopt;
  const auto std_west = r.hms(24);
  if (!std_west || r.done() || !r.name()) return std::nullopt;
  DstRule rule;
  rule.std_offset = -*std_west;
  rule.dst_offset = rule.std_offset + 3600;
  if (!r.done() && !r.next_is(',')) {
    const auto dst_west = r.hms(24);
    if (!dst_west) return std::nullopt;
    rule.dst_offset = -*dst_west;
  }
  // Zone files always spell out when daylight saving starts and ends.
  if (!r.take(',')) return std::nullopt;
  const auto start = r.rule_date();
  if (!start || !r.take(',')) return std::nullopt;
  const auto end = r.rule_date();
  if (!end || !r.done()) return std::nullopt;
  rule.start = *start;
  rule.end = *end;
  return rule;
}

bool leap_year(int64_t year) {
  return floor_mod<int64_t>(year, 4) == 0 &&
         (floor_mod<int64_t>(year, 100) != 0 || floor_mod<int64_t>(year, 400) == 0);
}

// The day number of a rule date in `year`.
int64_t rule_day(const RuleDate& d, int64_t year) {
  const int64_t jan1 = days_from_civil(year, 1, 1);
  switch (d.form) {
    case RuleDate::Form::Julian:
      return jan1 + d.day - 1 + (d.day >= 60 && leap_year(year) ? 1 : 0);
    case RuleDate::Form::Zero:
      return jan1 + d.day;
    case RuleDate::Form::Month: {
      const int64_t first = days_from_civil(year, d.month, 1);
      const int64_t next_month = days_from_civil(year, d.month + 1, 1);
      // 1970-01-01 was a Thursday, 4 when Sunday is 0.
      const int64_t first_weekday = floor_mod<int64_t>(first + 4, 7);
      int64_t day = first + floor_mod<int64_t>(int64_t{d.weekday} - first_weekday, 7) +
                    7 * (int64_t{d.week} - 1);
      while (day >= next_month) day -= 7;  // week 5 is the month's last such weekday
      return day;
    }
  }
  return jan1;
}

int64_t utc_year(int64_t seconds) {
  return civil_from_days(floor_div<int64_t>(seconds, SECONDS_PER_DAY)).year;
}

// A change of offset by the rule.
struct Change {
  int64_t at;      // UTC seconds
  int64_t year;    // the year of the rule it belongs to
  bool to_std;     // the end of daylight saving
  int32_t offset;  // in force from `at` on
};

using Changes = std::array<Change, 10>;

// The rule's changes of years `from` to `to` that fall after `after_s`, in
// time order. Of changes at one instant the last wins: the later year's, and
// within a year the end of daylight saving. So a rule in force all year
// (starting 1 January 0:00, ending 31 December 24:00 plus the saving) stays on
// daylight time across the turn of the year.
size_t rule_changes(const DstRule& rule, int64_t from, int64_t to, int64_t after_s, Changes& out) {
  size_t n = 0;
  for (int64_t year = from; year <= to && n + 2 <= out.size(); ++year) {
    const Change start{rule_day(rule.start, year) * SECONDS_PER_DAY + rule.start.time_s -
                           rule.std_offset,
                       year, false, rule.dst_offset};
    const Change end{rule_day(rule.end, year) * SECONDS_PER_DAY + rule.end.time_s -
                         rule.dst_offset,
                     year, true, rule.std_offset};
    if (start.at > after_s) out[n++] = start;
    if (end.at > after_s) out[n++] = end;
  }
  std::sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n),
            [](const Change& a, const Change& b) {
              return std::tie(a.at, a.year, a.to_std) < std::tie(b.at, b.year, b.to_std);
            });
  return n;
}

// The offset at `seconds`, at or after the last listed transition `last_s`.
int32_t rule_offset(const DstRule& rule, int64_t last_s, int32_t last_offset, int64_t seconds) {
  // A year's changes lie within about ten days of it, so the latest change
  // at or before any instant is one of these years'.
  const int64_t year = utc_year(seconds);
  Changes changes;
  const size_t n = rule_changes(rule, year - 2, year + 1, last_s, changes);
  int32_t offset = last_offset;
  for (size_t i = 0; i < n && changes[i].at <= seconds; ++i) offset = changes[i].offset;
  return offset;
}

// How the wall time `local_s` falls, when it belongs to the interval after the
// last listed transition; none otherwise.
std::optional<Resolution> rule_resolve(const DstRule& rule, int64_t last_s, int32_t last_offset,
                                       int64_t local_s) {
  if (local_s - last_offset < last_s) return std::nullopt;
  const int64_t year = utc_year(local_s);
  Changes changes;
  const size_t n = rule_changes(rule, year - 2, year + 2, last_s, changes);
  // Interval 0 runs from the last listed transition, interval i from change i - 1.
  const size_t intervals = n + 1;
  const auto begin = [&](size_t i) { return i == 0 ? last_s : changes[i - 1].at; };
  const auto offset = [&](size_t i) { return i == 0 ? last_offset : changes[i - 1].offset; };

  std::optional<size_t> first;
  size_t last = 0;
  for (size_t i = 0; i < intervals; ++i) {
    const int64_t at = local_s - offset(i);
    if (at >= begin(i) && (i + 1 == intervals || at < begin(i + 1))) {
      if (!first) first = i;
      last = i;
    }
  }
  if (first) {
    const auto kind = *first == last ? Resolution::Kind::Unique : Resolution::Kind::Fold;
    return Resolution{kind, offset(*first), offset(last)};
  }
  for (size_t i = 1; i < intervals; ++i) {
    if (local_s - offset(i - 1) >= begin(i) && local_s - offset(i) < begin(i)) {
      return Resolution{Resolution::Kind::Gap, offset(i - 1), offset(i)};
    }
  }
  return std::nullopt;
}

bool rule_reaches(int64_t seconds) { return seconds >= -RULE_LIMIT_S && seconds <= RULE_LIMIT_S; }

// ---- Footers of zone files ----

uint64_t read_be32(std::string_view data, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(data[at + i]);
  return v;
}

}  // namespace

namespace detail {

std::optional<std::string> read_zone_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[8192];
  bool ok = true;
  while (true) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || data.size() + static_cast<size_t>(got) > MAX_ZONE_FILE) {
      ok = false;
      break;
    }
    if (got == 0) break;
    data.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return data;
}

const std::string& zoneinfo_dir() {
  static const std::string dir = [] {
    struct stat st {};
    if (::stat("/usr/share/zoneinfo/uclibc", &st) == 0 && S_ISDIR(st.st_mode)) {
      return std::string("/usr/share/zoneinfo/uclibc");
    }
    return std::string("/usr/share/zoneinfo");
  }();
  return dir;
}

}  // namespace detail

namespace {

using detail::read_zone_file;
using detail::zoneinfo_dir;

// Each zone's footer rule, read once: the zone file is opened on first use of
// the zone past its last transition, under that zone's flag only.
struct FooterEntry {
  std::once_flag once;
  std::optional<DstRule> rule;
};

struct FooterCache {
  std::shared_mutex mutex;
  std::unordered_map<const date::time_zone*, std::unique_ptr<FooterEntry>> zones;
};

FooterCache& footer_cache() {
  static FooterCache cache;
  return cache;
}

// The daylight-saving rule in the footer of the zone's file; none when the file
// has none, a malformed one, or one without daylight saving.
std::optional<DstRule> footer_rule(const date::time_zone* tz) {
  try {
    FooterCache& cache = footer_cache();
    FooterEntry* entry = nullptr;
    {
      std::shared_lock lock(cache.mutex);
      if (auto it = cache.zones.find(tz); it != cache.zones.end()) entry = it->second.get();
    }
    if (entry == nullptr) {
      std::unique_lock lock(cache.mutex);
      auto& slot = cache.zones[tz];
      if (!slot) slot = std::make_unique<FooterEntry>();
      entry = slot.get();
    }
    std::call_once(entry->once, [&] {
      try {
        const auto data = read_zone_file(zoneinfo_dir() + "/" + std::string(zones::operations()->name(tz)));
        if (!data) return;
        if (const auto text = detail::tzif_footer(*data)) entry->rule = parse_dst_rule(*text);
      } catch (...) {
        // Out of memory: the zone keeps its last listed offset.
      }
    });
    return entry->rule;
  } catch (...) {
    return std::nullopt;
  }
}

// Whether the library's interval ending at end_s is the open one after the
// zone's last listed transition.
bool open_ended(int64_t end_s) { return end_s > OPEN_END_S; }

}  // namespace

namespace detail {

std::optional<std::pair<TzifCounts, size_t>> tzif_block(std::string_view data, size_t at, size_t time_size) {
  constexpr size_t HEADER = 44;
  if (data.size() < at || data.size() - at < HEADER || data.substr(at, 4) != "TZif") return std::nullopt;
  TzifCounts c;
  c.isut = read_be32(data, at + 20);
  c.isstd = read_be32(data, at + 24);
  c.leap = read_be32(data, at + 28);
  c.time = read_be32(data, at + 32);
  c.type = read_be32(data, at + 36);
  c.chars = read_be32(data, at + 40);
  const uint64_t size = HEADER + c.time * (time_size + 1) + c.type * 6 + c.chars + c.leap * (time_size + 4) +
                        c.isstd + c.isut;
  if (size > data.size() - at) return std::nullopt;
  return std::pair{c, static_cast<size_t>(size)};
}

std::optional<std::string> tzif_footer(std::string_view data) {
  constexpr size_t HEADER = 44;
  const auto block = [&](size_t at, size_t time_size) -> std::optional<size_t> {
    auto b = tzif_block(data, at, time_size);
    if (!b) return std::nullopt;
    return b->second;
  };
  if (data.size() < HEADER || data[4] < '2') return std::nullopt;
  const auto v1 = block(0, 4);
  if (!v1) return std::nullopt;
  const auto v2 = block(*v1, 8);
  if (!v2) return std::nullopt;
  const size_t at = *v1 + *v2;
  if (at >= data.size() || data[at] != '\n') return std::nullopt;
  const size_t close = data.find('\n', at + 1);
  if (close == std::string_view::npos || close == at + 1) return std::nullopt;
  return std::string(data.substr(at + 1, close - at - 1));
}

std::optional<int32_t> footer_offset_at(std::string_view tz, int64_t last_s, int32_t last_offset,
                                        int64_t seconds) {
  const auto rule = parse_dst_rule(tz);
  if (!rule || !rule_reaches(last_s) || !rule_reaches(seconds) || seconds < last_s) {
    return std::nullopt;
  }
  return rule_offset(*rule, last_s, last_offset, seconds);
}

std::optional<Resolution> footer_resolve(std::string_view tz, int64_t last_s, int32_t last_offset,
                                         int64_t local_s) {
  const auto rule = parse_dst_rule(tz);
  if (!rule || !rule_reaches(last_s) || !rule_reaches(local_s)) return std::nullopt;
  return rule_resolve(*rule, last_s, last_offset, local_s);
}

std::optional<int32_t> zone_footer_offset(const date::time_zone* tz, int64_t last_s, int64_t end_s,
                                          int32_t last_offset, int64_t seconds) {
  if (!open_ended(end_s) || !rule_reaches(seconds) || !rule_reaches(last_s)) return std::nullopt;
  if (const auto rule = footer_rule(tz)) return rule_offset(*rule, last_s, last_offset, seconds);
  return std::nullopt;
}

std::optional<Resolution> zone_footer_resolve(const date::time_zone* tz, int64_t last_s,
                                              int64_t end_s, int32_t last_offset, int64_t local_s) {
  if (!open_ended(end_s) || !rule_reaches(local_s) || !rule_reaches(last_s)) return std::nullopt;
  if (const auto rule = footer_rule(tz)) return rule_resolve(*rule, last_s, last_offset, local_s);
  return std::nullopt;
}

}  // namespace detail

}  // namespace orvel_core::time
