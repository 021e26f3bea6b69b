// A small calendar reader: lines are unfolded, content lines split into name,
// parameters and value, components tracked on a bounded stack, and each
// completed VEVENT turned into an invitation. Every limit is checked before
// anything grows, so hostile input costs bounded time and memory.

#include "orvel_mail/calendar.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_mail::invite {

namespace {

constexpr std::size_t kCalNameMost = 128;
constexpr std::size_t kCalTextMost = 2048;
constexpr std::size_t kCalDescriptionMost = 4096;
constexpr std::size_t kCalRuleMost = 1024;
constexpr std::size_t kCalShortMost = 64;
constexpr std::size_t kCalSlotsMost = 1024;
constexpr std::size_t kCalZoneNameMost = 256;
constexpr std::string_view kDescriptionMarker = "-::~:~::~";

std::string cal_trim(std::string_view s) { return std::string(orvel_text::trim_white_space(s)); }

std::string cal_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool cal_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool cal_name_ok(std::string_view s) {
  return !s.empty() && s.size() <= kCalNameMost && std::all_of(s.begin(), s.end(), cal_name_char);
}

// Caret escapes of parameter values.
std::string cal_caret(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '^' && i + 1 < s.size()) {
      const char n = s[i + 1];
      if (n == '\'') {
        out += '"';
        ++i;
        continue;
      }
      if (n == '^') {
        out += '^';
        ++i;
        continue;
      }
      if (n == 'n') {
        out += '\n';
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Unfolds into logical lines; an overlong line is dropped with its continuations.
std::vector<std::string> cal_unfold(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  bool dropping = false;
  bool first = true;
  auto finish = [&]() {
    if (!dropping && !current.empty()) {
      std::string line;
      orvel_text::append_lossy_utf8(line, current);
      lines.push_back(std::move(line));
    }
    current.clear();
    dropping = false;
  };
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto lf = text.find('\n', at);
    std::string_view physical = text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    if (!physical.empty() && physical.back() == '\r') physical.remove_suffix(1);
    const bool continuation = !first && !physical.empty() && (physical[0] == ' ' || physical[0] == '\t');
    if (continuation) {
      if (!dropping) {
        if (current.size() + physical.size() - 1 > kMaxCalendarLine) {
          dropping = true;
          current.clear();
        } else {
          current.append(physical.substr(1));
        }
      }
    } else {
      if (!first) finish();
      if (physical.size() > kMaxCalendarLine) {
        dropping = true;
      } else {
        current.assign(physical);
      }
    }
    first = false;
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  finish();
  return lines;
}

// One content line; none when it breaks the grammar.
std::optional<Prop> cal_content(std::string_view line) {
  Prop p;
  const auto name_end = line.find_first_of(":;");
  if (name_end == std::string_view::npos) return std::nullopt;
  if (!cal_name_ok(line.substr(0, name_end))) return std::nullopt;
  p.name = cal_upper(line.substr(0, name_end));
  std::size_t i = name_end;
  while (i < line.size() && line[i] == ';') {
    ++i;
    const auto pend = line.find_first_of("=:;", i);
    if (pend == std::string_view::npos) return std::nullopt;
    const auto pname = line.substr(i, pend - i);
    if (!cal_name_ok(pname)) return std::nullopt;
    i = pend;
    std::string joined;
    if (line[i] == '=') {
      ++i;
      bool first_value = true;
      while (true) {
        if (!first_value) joined += ',';
        first_value = false;
        if (i < line.size() && line[i] == '"') {
          const auto close = line.find('"', i + 1);
          if (close == std::string_view::npos) return std::nullopt;
          joined.append(line.substr(i + 1, close - i - 1));
          i = close + 1;
        } else {
          const auto vend = line.find_first_of(",:;", i);
          const auto stop = vend == std::string_view::npos ? line.size() : vend;
          joined.append(line.substr(i, stop - i));
          i = stop;
        }
        if (i < line.size() && line[i] == ',') {
          ++i;
          continue;
        }
        break;
      }
      if (i >= line.size()) return std::nullopt;
    }
    if (p.params.size() < kMaxCalendarParams) p.params.emplace_back(cal_upper(pname), clean(cal_caret(joined)));
  }
  if (i >= line.size() || line[i] != ':') return std::nullopt;
  p.value = std::string(line.substr(i + 1));
  return p;
}


const Prop* cal_first(const std::vector<Prop>& props, std::string_view name) {
  for (const auto& p : props)
    if (p.name == name) return &p;
  return nullptr;
}

// ---- the end of an event from its DURATION ----

struct CalDuration {
  std::int64_t days = 0;     // weeks and days
  std::int64_t seconds = 0;  // the time part
};

std::optional<CalDuration> cal_duration(std::string_view v) {
  v = orvel_text::trim_white_space(v);
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || (v[0] != 'P' && v[0] != 'p')) return std::nullopt;
  v.remove_prefix(1);
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max() / 4;
  CalDuration d;
  bool timed = false;
  bool any = false;
  std::int64_t number = 0;
  std::size_t number_digits = 0;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      if (number_digits == 9) return std::nullopt;
      number = number * 10 + (c - '0');
      ++number_digits;
      continue;
    }
    const char u = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (u == 'T' && !timed && number_digits == 0) {
      timed = true;
      continue;
    }
    if (number_digits == 0) return std::nullopt;
    std::int64_t* into = nullptr;
    std::int64_t unit = 0;
    if (!timed && u == 'W') {
      into = &d.days, unit = 7;
    } else if (!timed && u == 'D') {
      into = &d.days, unit = 1;
    } else if (timed && u == 'H') {
      into = &d.seconds, unit = 3600;
    } else if (timed && u == 'M') {
      into = &d.seconds, unit = 60;
    } else if (timed && u == 'S') {
      into = &d.seconds, unit = 1;
    } else {
      return std::nullopt;
    }
    *into += number * unit;
    if (*into > kMost) return std::nullopt;
    number = 0;
    number_digits = 0;
    any = true;
  }
  if (number_digits != 0 || !any) return std::nullopt;
  if (negative) {
    d.days = -d.days;
    d.seconds = -d.seconds;
  }
  return d;
}

// The end `d` after a start; none when any step leaves the years 1 to 9999.
std::optional<When> cal_end_after(const TimeRead& start, const CalDuration& d, Zones& zones) {
  // Beyond this many days any end leaves the years 1 to 9999.
  constexpr std::int64_t kDaysMost = 4'000'000;
  if (d.days > kDaysMost || d.days < -kDaysMost) return std::nullopt;
  if (start.when.date_only) {
    const std::int64_t end = start.civil.local_seconds() + d.days * 86'400;
    if (!in_years(end)) return std::nullopt;
    When w;
    w.date_only = true;
    w.wall = civil_of(end).wall(true);
    w.utc_ms = end * 1000;
    return w;
  }
  const std::int64_t local = start.civil.local_seconds() + d.days * 86'400;
  if (!in_years(local)) return std::nullopt;
  const auto instant0 = zones.utc_of(start.ref, local);
  if (!instant0 || !in_years(*instant0)) return std::nullopt;
  const std::int64_t instant = *instant0 + d.seconds;
  if (!in_years(instant)) return std::nullopt;
  const std::int64_t shown = instant + zones.offset_at(start.ref, instant);
  if (!in_years(shown)) return std::nullopt;
  When w;
  w.zone = start.when.zone;
  w.floating = start.when.floating;
  w.utc_ms = instant * 1000;
  w.wall = civil_of(shown).wall(false);
  return w;
}

// ---- the rule told in words ----

std::string cal_month_name(std::uint32_t m) {
  static constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                                 "July",    "August",   "September", "October", "November", "December"};
  return m >= 1 && m <= 12 ? std::string(kMonths[m - 1]) : std::string();
}

std::optional<std::string> cal_ordinal(std::int32_t n) {
  static constexpr std::string_view kOrdinals[] = {"first", "second", "third", "fourth", "fifth"};
  if (n >= 1 && n <= 5) return std::string(kOrdinals[n - 1]);
  if (n == -1) return std::string("last");
  return std::nullopt;
}

bool cal_weekdays(const std::vector<std::uint32_t>& days) {
  return days == std::vector<std::uint32_t>{0, 1, 2, 3, 4};
}

std::optional<std::string> cal_words(std::string_view rule, const std::optional<Civil>& start) {
  static constexpr std::string_view kKnown[] = {"FREQ",  "INTERVAL",   "COUNT",    "UNTIL",
                                                "BYDAY", "BYMONTH", "BYMONTHDAY", "BYSETPOS"};
  std::optional<std::string> parts[std::size(kKnown)];
  std::size_t at = 0;
  while (at <= rule.size()) {
    const auto semi = rule.find(';', at);
    const auto part = orvel_text::trim_white_space(
        rule.substr(at, semi == std::string_view::npos ? std::string_view::npos : semi - at));
    at = semi == std::string_view::npos ? rule.size() + 1 : semi + 1;
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string key = cal_upper(orvel_text::trim_white_space(part.substr(0, eq)));
    const std::string value = cal_trim(part.substr(eq + 1));
    if (key == "WKST") continue;
    const auto known = std::find(std::begin(kKnown), std::end(kKnown), key);
    if (known == std::end(kKnown)) return std::nullopt;
    auto& slot = parts[known - std::begin(kKnown)];
    if (slot) return std::nullopt;
    slot = value;
  }
  const auto& [freq_v, interval_v, count_v, until_v, byday_v, bymonth_v, bymonthday_v, bysetpos_v] = parts;
  std::uint32_t interval = 1;
  if (interval_v) {
    const auto n = digits(*interval_v);
    if (!n || *n == 0) return std::nullopt;
    interval = *n;
  }
  if (!freq_v) return std::nullopt;
  const std::string freq = cal_upper(*freq_v);
  const SingleInt monthday = single_int(bymonthday_v ? std::optional<std::string_view>(*bymonthday_v) : std::nullopt);
  const SingleInt month = single_int(bymonth_v ? std::optional<std::string_view>(*bymonth_v) : std::nullopt);
  const SingleInt setpos = single_int(bysetpos_v ? std::optional<std::string_view>(*bysetpos_v) : std::nullopt);
  if (monthday.invalid || month.invalid || setpos.invalid) return std::nullopt;

  std::string ending;
  if (count_v && until_v) return std::nullopt;
  if (count_v) {
    const auto n = digits(*count_v);
    if (!n || *n == 0) return std::nullopt;
    ending = *n == 1 ? std::string(", once") : ", " + std::to_string(*n) + " times";
  } else if (until_v) {
    std::string_view u = *until_v;
    while (!u.empty() && (u.back() == 'Z' || u.back() == 'z')) u.remove_suffix(1);
    const auto c = parse_civil(u);
    if (!c) return std::nullopt;
    ending = ", until " + c->wall(true);
  }

  std::string unit;
  if (freq == "DAILY") {
    unit = "day";
  } else if (freq == "WEEKLY") {
    unit = "week";
  } else if (freq == "MONTHLY") {
    unit = "month";
  } else if (freq == "YEARLY") {
    unit = "year";
  } else {
    return std::nullopt;
  }
  const std::string base = every_phrase(interval, unit);
  const bool has_setpos = !setpos.absent();
  const bool has_month = !month.absent();
  const bool has_monthday = !monthday.absent();
  std::optional<std::string> main;
  if (freq == "DAILY") {
    if (has_setpos || has_month || has_monthday) return std::nullopt;
    if (!byday_v) {
      main = base;
    } else {
      const auto days = plain_days(*byday_v);
      if (interval == 1 && days && cal_weekdays(*days)) main = "Every weekday";
    }
  } else if (freq == "WEEKLY") {
    if (has_setpos || has_month || has_monthday) return std::nullopt;
    if (byday_v) {
      const auto days = plain_days(*byday_v);
      if (!days) return std::nullopt;
      if (interval == 1 && cal_weekdays(*days)) {
        main = "Every weekday";
      } else {
        std::vector<std::string> names;
        for (auto d : *days) names.push_back(weekday_name(d));
        main = base + " on " + join_and(names);
      }
    } else if (start) {
      main = base + " on " + weekday_name(start->weekday());
    }
  } else if (freq == "MONTHLY") {
    if (has_monthday) {
      if (has_month || byday_v || has_setpos) return std::nullopt;
      const std::int32_t n = *monthday.value;
      if (n >= 1 && n <= 31) {
        main = base + " on day " + std::to_string(n);
      } else if (n == -1) {
        main = base + " on the last day";
      }
    } else if (!byday_v) {
      if (has_month || has_setpos) return std::nullopt;
      if (start) main = base + " on day " + std::to_string(start->day);
    } else {
      if (has_month) return std::nullopt;
      const auto d = byday(*byday_v);
      if (!d || d->ordinal.has_value() == has_setpos) return std::nullopt;
      const auto word = cal_ordinal(d->ordinal ? *d->ordinal : *setpos.value);
      if (word) main = base + " on the " + *word + " " + weekday_name(d->weekday);
    }
  } else {
    if (byday_v) {
      if (has_setpos || has_monthday) return std::nullopt;
      const auto d = byday(*byday_v);
      if (!d || !d->ordinal) return std::nullopt;
      const auto word = cal_ordinal(*d->ordinal);
      if (word && has_month && *month.value >= 1 && *month.value <= 12)
        main = base + " on the " + *word + " " + weekday_name(d->weekday) + " of " +
               cal_month_name(static_cast<std::uint32_t>(*month.value));
    } else {
      if (has_setpos) return std::nullopt;
      if (has_month && (*month.value < 1 || *month.value > 12)) return std::nullopt;
      if (has_monthday && (*monthday.value < 1 || *monthday.value > 31)) return std::nullopt;
      main = base;
    }
  }
  if (!main) return std::nullopt;
  return *main + ending;
}

// ---- the other fields ----

// A signed 64-bit SEQUENCE; 0 for anything unreadable or negative.
std::int64_t cal_sequence(std::string_view v) {
  v = orvel_text::trim_white_space(v);
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return 0;
  }
  if (negative || n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
  return static_cast<std::int64_t>(n);
}

// The description without the conference block some calendars append after a
// marker line.
std::string cal_description(std::string text) {
  if (const auto at = text.find(kDescriptionMarker); at != std::string::npos) {
    const auto line = text.rfind('\n', at);
    const std::size_t line_start = line == std::string::npos ? 0 : line + 1;
    if (orvel_text::trim_white_space(std::string_view(text).substr(line_start, at - line_start)).empty())
      text.resize(line_start);
  }
  text.resize(orvel_text::trim_white_space_end(text).size());
  return cut(text, kCalDescriptionMost);
}

std::optional<std::string> cal_link(const std::vector<Prop>& props) {
  for (std::string_view name : {"X-GOOGLE-CONFERENCE", "X-MICROSOFT-SKYPETEAMSMEETINGURL", "URL"}) {
    const Prop* p = cal_first(props, name);
    if (!p) continue;
    const std::string v = cal_trim(p->value);
    const bool scheme = (v.size() >= 8 && orvel_text::ascii_iequals(std::string_view(v).substr(0, 8), "https://")) ||
                        (v.size() >= 7 && orvel_text::ascii_iequals(std::string_view(v).substr(0, 7), "http://"));
    if (!scheme || v.size() > kCalTextMost || has_control(v, false)) continue;
    bool blank = false;
    for (std::size_t i = 0; i < v.size();) {
      const auto d = orvel_text::decode(v, i);
      if (orvel_text::trim_white_space(std::string_view(v).substr(i, d.len)).empty()) blank = true;
      i += d.len;
    }
    if (!blank) return v;
  }
  return std::nullopt;
}

Kind cal_kind(const std::optional<Method>& method, std::int64_t sequence, bool changed_occurrence) {
  if (!method) return Kind::Other{};
  if (std::holds_alternative<Method::Request>(method->v))
    return sequence == 0 && !changed_occurrence ? Kind(Kind::New{}) : Kind(Kind::Update{});
  if (std::holds_alternative<Method::Reply>(method->v)) return Kind::Reply{};
  if (std::holds_alternative<Method::Cancel>(method->v)) return Kind::Cancellation{};
  if (std::holds_alternative<Method::Add>(method->v)) return Kind::Update{};
  return Kind::Other{};
}

// ---- writing ----

std::string cal_cn(std::string_view name) {
  const auto trimmed = orvel_text::trim_white_space(name);
  if (trimmed.empty()) return {};
  std::string out = ";CN=\"";
  for (std::size_t i = 0; i < trimmed.size();) {
    const auto d = orvel_text::decode(trimmed, i);
    const auto bytes = trimmed.substr(i, d.len);
    i += d.len;
    if (d.c == '\n') {
      out += "^n";
    } else if (d.c == '"') {
      out += "^'";
    } else if (d.c == '^') {
      out += "^^";
    } else if (!has_control(bytes, false)) {
      out.append(bytes);
    }
  }
  out += '"';
  return out;
}

void cal_fold(std::string& out, std::string_view line) {
  std::size_t most = 75;
  bool first = true;
  while (true) {
    if (!first) out += "\r\n ";
    if (line.size() <= most) {
      out.append(line);
      break;
    }
    std::size_t end = most;
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    if (end == 0) end = most;
    out.append(line.substr(0, end));
    line.remove_prefix(end);
    first = false;
    most = 74;
  }
  out += "\r\n";
}

}  // namespace

Partstat Partstat::parse(std::string_view value) {
  const std::string v = cal_upper(orvel_text::trim_white_space(value));
  if (v.empty() || v == "NEEDS-ACTION") return Partstat(Partstat::NeedsAction{});
  if (v == "ACCEPTED") return Partstat(Partstat::Accepted{});
  if (v == "TENTATIVE") return Partstat(Partstat::Tentative{});
  if (v == "DECLINED") return Partstat(Partstat::Declined{});
  if (v == "DELEGATED") return Partstat(Partstat::Delegated{});
  return Partstat(Partstat::Other{v});
}

Method parse_method(std::string_view value) {
  const std::string v = cal_upper(orvel_text::trim_white_space(value));
  if (v == "REQUEST") return Method(Method::Request{});
  if (v == "REPLY") return Method(Method::Reply{});
  if (v == "CANCEL") return Method(Method::Cancel{});
  if (v == "PUBLISH") return Method(Method::Publish{});
  if (v == "COUNTER") return Method(Method::Counter{});
  if (v == "DECLINECOUNTER") return Method(Method::DeclineCounter{});
  if (v == "REFRESH") return Method(Method::Refresh{});
  if (v == "ADD") return Method(Method::Add{});
  return Method(Method::Other{cut(clean(v), kCalShortMost)});
}

Person person(const Prop& prop) {
  Person out;
  const std::string_view value = orvel_text::trim_white_space(prop.value);
  const bool mailto = value.size() >= 7 && orvel_text::ascii_iequals(value.substr(0, 7), "mailto:");
  std::string address(strip_mailto(value));
  if (!mailto) {
    if (const auto* email = prop.param("EMAIL"); email && email->find('@') != std::string::npos)
      address = cal_trim(*email);
  }
  if (const auto* cn = prop.param("CN")) out.name = cut(orvel_text::trim_white_space(*cn), kCalTextMost);
  out.address = cut(clean(address), kCalTextMost);
  return out;
}

std::optional<Invitation> invitation(RawEvent raw, std::optional<Method> method, Zones& zones) {
  const auto& props = raw.props;
  std::optional<TimeRead> start;
  if (const Prop* p = cal_first(props, "DTSTART")) start = zones.time(*p);
  const bool reply_or_cancel =
      method && (std::holds_alternative<Method::Reply>(method->v) || std::holds_alternative<Method::Cancel>(method->v));
  if (!start && !reply_or_cancel) return std::nullopt;

  Invitation inv;
  if (start) {
    inv.start = start->when;
    if (const Prop* p = cal_first(props, "DTEND")) {
      if (auto end = zones.time(*p)) inv.end = std::move(end->when);
    } else if (const Prop* dp = cal_first(props, "DURATION")) {
      if (const auto d = cal_duration(dp->value)) inv.end = cal_end_after(*start, *d, zones);
    }
  }
  inv.all_day = start && start->when.date_only;
  if (const Prop* p = cal_first(props, "RECURRENCE-ID"))
    if (auto r = zones.time(*p)) inv.recurrence_id = std::move(r->when);
  if (const Prop* p = cal_first(props, "SEQUENCE")) inv.sequence = cal_sequence(p->value);
  inv.kind = cal_kind(method, inv.sequence, inv.recurrence_id.has_value());
  if (const Prop* p = cal_first(props, "ORGANIZER")) {
    auto who = person(*p);
    if (!who.name.empty() || !who.address.empty()) inv.organizer = std::move(who);
  }
  std::uint64_t exceptions = 0;
  for (const auto& p : props) {
    if (p.name == "ATTENDEE" && inv.attendees.size() < kMaxAttendees) {
      auto who = person(p);
      Attendee a;
      a.name = std::move(who.name);
      a.address = std::move(who.address);
      const auto* role = p.param("ROLE");
      a.role = role && !cal_trim(*role).empty() ? cut(cal_upper(cal_trim(*role)), kCalShortMost)
                                                : std::string("REQ-PARTICIPANT");
      const auto* ps = p.param("PARTSTAT");
      a.partstat = Partstat::parse(ps ? cut(*ps, kCalShortMost) : std::string());
      if (const auto* rsvp = p.param("RSVP")) a.rsvp = orvel_text::ascii_iequals(cal_trim(*rsvp), "TRUE");
      inv.attendees.push_back(std::move(a));
    } else if (p.name == "EXDATE") {
      std::string_view rest = p.value;
      while (true) {
        const auto comma = rest.find(',');
        if (!orvel_text::trim_white_space(rest.substr(0, comma)).empty() &&
            exceptions < std::numeric_limits<std::uint64_t>::max())
          ++exceptions;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  if (const Prop* p = cal_first(props, "RRULE")) {
    Recurrence r;
    r.rule = cut(clean(orvel_text::trim_white_space(p->value)), kCalRuleMost);
    r.exceptions = exceptions;
    r.words = cal_words(r.rule, start ? std::optional<Civil>(start->civil) : std::nullopt);
    inv.recurrence = std::move(r);
  }
  // The zones its own times are given in travel with it, for the reply.
  for (const auto* w : {&inv.start, &inv.recurrence_id}) {
    if (!*w || !(*w)->zone || (*w)->floating) continue;
    const auto i = Zones::find(zones.zones, *(*w)->zone);
    if (!i || !zones.zones[*i].text) continue;
    const std::string& text = *zones.zones[*i].text;
    if (std::find(inv.vtimezones.begin(), inv.vtimezones.end(), text) == inv.vtimezones.end())
      inv.vtimezones.push_back(text);
  }
  if (const Prop* p = cal_first(props, "UID"))
    inv.uid = cut(unescape(orvel_text::trim_white_space(p->value)), kCalTextMost);
  if (const Prop* p = cal_first(props, "SUMMARY")) inv.summary = cut(unescape(p->value), kCalTextMost);
  if (const Prop* p = cal_first(props, "LOCATION")) inv.location = cut(unescape(p->value), kCalTextMost);
  if (const Prop* p = cal_first(props, "DESCRIPTION")) inv.description = cal_description(unescape(p->value));
  if (const Prop* p = cal_first(props, "STATUS")) {
    const std::string v = cal_upper(cal_trim(p->value));
    if (cal_name_ok(v) && v.size() <= kCalShortMost) inv.status = v;
  }
  inv.url = cal_link(props);
  inv.method = std::move(method);
  return inv;
}

Parsed parse(std::string_view text) {
  Parsed result;
  if (text.size() > kMaxCalendarBytes) {
    result.error = InviteError::TooLarge;
    return result;
  }
  std::vector<std::string> stack;
  std::vector<std::optional<Method>> slots(1);
  std::size_t slot = 0;
  std::optional<RawEvent> event;
  std::optional<RawZone> zone;
  std::optional<RawObs> obs;
  std::vector<RawEvent> events;
  std::vector<RawZone> zones;
  for (const auto& line : cal_unfold(text)) {
    auto prop = cal_content(line);
    if (!prop) continue;
    if (prop->name == "BEGIN") {
      const std::string name = cal_upper(cal_trim(prop->value));
      if (stack.size() >= kMaxCalendarDepth || !cal_name_ok(name)) continue;
      const std::size_t d = stack.size() + 1;
      const bool under_calendar = stack.empty() || stack.back() == "VCALENDAR";
      if (name == "VCALENDAR" && stack.empty()) {
        if (slots.size() < kCalSlotsMost) slots.emplace_back();
        slot = slots.size() - 1;
      } else if (name == "VEVENT") {
        if (under_calendar && !event && events.size() < kMaxCalendarEvents) event = RawEvent{{}, slot, d};
      } else if (name == "VTIMEZONE") {
        if (under_calendar && !zone && zones.size() < kMaxZones) {
          zone.emplace();
          zone->depth = d;
        }
      } else if (name == "STANDARD" || name == "DAYLIGHT") {
        if (!obs && zone && zone->depth == d - 1 && zone->observances.size() < kMaxObservances) {
          obs.emplace();
          obs->depth = d;
          obs->daylight = name == "DAYLIGHT";
        }
      }
      stack.push_back(name);
      continue;
    }
    if (prop->name == "END") {
      const std::string name = cal_upper(cal_trim(prop->value));
      auto found = std::find(stack.rbegin(), stack.rend(), name);
      if (found == stack.rend()) continue;
      const std::size_t keep = static_cast<std::size_t>(stack.rend() - found) - 1;
      while (stack.size() > keep) {
        const std::string popped = stack.back();
        const std::size_t p = stack.size();
        stack.pop_back();
        if (popped == "VEVENT" && event && event->depth == p) {
          events.push_back(std::move(*event));
          event.reset();
        } else if ((popped == "STANDARD" || popped == "DAYLIGHT") && obs && obs->depth == p) {
          if (zone) zone->observances.push_back(std::move(*obs));
          obs.reset();
        } else if (popped == "VTIMEZONE" && zone && zone->depth == p) {
          zones.push_back(std::move(*zone));
          zone.reset();
        } else if (popped == "VCALENDAR") {
          slot = 0;
        }
      }
      continue;
    }
    const std::size_t d = stack.size();
    if (event && d == event->depth) {
      event->props.push_back(std::move(*prop));
    } else if (obs && d == obs->depth) {
      if (zone)
        if (auto kept = zone->keep(line)) obs->lines.push_back(std::move(*kept));
      obs->props.push_back(std::move(*prop));
    } else if (zone && d == zone->depth) {
      if (prop->name == "TZID") {
        if (!zone->tzid.empty()) continue;
        zone->tzid = cut(clean(orvel_text::trim_white_space(prop->value)), kCalZoneNameMost);
      }
      if (auto kept = zone->keep(line)) zone->lines.push_back(std::move(*kept));
    } else if (prop->name == "METHOD" && d == 1 && stack.front() == "VCALENDAR") {
      slots[slot] = parse_method(prop->value);
    }
  }
  Zones set;
  for (auto& z : zones) set.zones.push_back(Zone::from_raw(std::move(z)));
  for (auto& e : events) {
    std::optional<Method> method = e.calendar < slots.size() ? slots[e.calendar] : std::nullopt;
    if (auto inv = invitation(std::move(e), std::move(method), set)) result.invitations.push_back(std::move(*inv));
  }
  if (result.invitations.empty()) result.error = InviteError::NoInvitation;
  return result;
}

std::string local(const When& when, std::int64_t offset_s) {
  const std::string& wall = when.wall;
  auto starts_char = [&](std::size_t at) { return (static_cast<unsigned char>(wall[at]) & 0xC0) != 0x80; };
  if (when.date_only) return wall.size() <= 10 || !starts_char(10) ? wall : wall.substr(0, 10);
  if (!when.floating) {
    std::int64_t s = when.utc_ms / 1000;
    if (when.utc_ms % 1000 != 0 && when.utc_ms < 0) --s;
    if (in_years(s + offset_s)) {
      const Civil c = civil_of(s + offset_s);
      char out[40];
      std::snprintf(out, sizeof out, "%04lld-%02u-%02u %02u:%02u", static_cast<long long>(c.year), c.month, c.day,
                    c.hour, c.minute);
      return out;
    }
  }
  std::string out = wall.size() >= 16 && (wall.size() == 16 || starts_char(16)) ? wall.substr(0, 16) : wall;
  if (const auto t = out.find('T'); t != std::string::npos) out[t] = ' ';
  return out;
}

std::string join_and(const std::vector<std::string>& items) {
  if (items.empty()) return {};
  std::string out = items.front();
  for (std::size_t i = 1; i < items.size(); ++i) out += (i + 1 == items.size() ? " and " : ", ") + items[i];
  return out;
}

std::string every_phrase(std::uint32_t interval, std::string_view unit) {
  if (interval == 1) return "Every " + std::string(unit);
  return "Every " + std::to_string(interval) + " " + std::string(unit) + "s";
}

std::string weekday_name(std::uint32_t weekday) {
  static constexpr std::string_view kNames[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                "Friday", "Saturday", "Sunday"};
  return weekday < 7 ? std::string(kNames[weekday]) : std::string("day");
}

orvel_core::Result<std::string, InviteError> reply(const Invitation& invitation, std::string_view attendee,
                                                   const Partstat& answer, std::int64_t now_ms,
                                                   std::string_view product) {
  using orvel_core::Err;
  if (invitation.method && !std::holds_alternative<Method::Request>(invitation.method->v))
    return Err(InviteError::NotRequest);
  std::string_view status;
  if (std::holds_alternative<Partstat::Accepted>(answer.v)) {
    status = "ACCEPTED";
  } else if (std::holds_alternative<Partstat::Tentative>(answer.v)) {
    status = "TENTATIVE";
  } else if (std::holds_alternative<Partstat::Declined>(answer.v)) {
    status = "DECLINED";
  } else {
    return Err(InviteError::Unanswerable);
  }
  if (!invitation.organizer || invitation.organizer->address.empty()) return Err(InviteError::NoOrganizer);
  const std::string_view given = strip_mailto(attendee);
  const Attendee* who = nullptr;
  if (!given.empty()) {
    for (const auto& a : invitation.attendees) {
      const std::string_view mine = strip_mailto(a.address);
      if (mine.size() == given.size() && orvel_text::ascii_iequals(mine, given)) {
        who = &a;
        break;
      }
    }
  }
  if (!who) return Err(InviteError::NotInvited);
  std::int64_t now_s = now_ms / 1000;
  if (now_ms % 1000 != 0 && now_ms < 0) --now_s;
  if (orvel_text::trim_white_space(invitation.uid).empty() || !in_years(now_s)) return Err(InviteError::Malformed);

  std::vector<std::string> lines = {"BEGIN:VCALENDAR", "PRODID:" + escape(product), "VERSION:2.0",
                                    "CALSCALE:GREGORIAN", "METHOD:REPLY"};
  for (const auto& z : invitation.vtimezones) {
    if (has_control(z, true)) return Err(InviteError::Malformed);
    std::string_view rest = z;
    while (!rest.empty()) {
      const auto lf = rest.find('\n');
      const auto piece = rest.substr(0, lf);
      if (!piece.empty()) lines.emplace_back(piece);
      rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    }
  }
  lines.push_back("BEGIN:VEVENT");
  lines.push_back("UID:" + escape(invitation.uid));
  lines.push_back("SEQUENCE:" + std::to_string(std::max<std::int64_t>(invitation.sequence, 0)));
  if (invitation.recurrence_id) {
    auto v = time_value(*invitation.recurrence_id);
    if (!v) return Err(InviteError::Malformed);
    lines.push_back("RECURRENCE-ID" + *v);
  }
  lines.push_back("DTSTAMP:" + compact(civil_of(now_s)) + "Z");
  if (!invitation.start) return Err(InviteError::Malformed);
  auto start = time_value(*invitation.start);
  if (!start) return Err(InviteError::Malformed);
  lines.push_back("DTSTART" + *start);
  lines.push_back("SUMMARY:" + escape(invitation.summary));
  auto organizer = cal_address(invitation.organizer->address);
  if (!organizer) return Err(InviteError::Malformed);
  lines.push_back("ORGANIZER" + cal_cn(invitation.organizer->name) + ":" + *organizer);
  auto mine = cal_address(who->address);
  if (!mine) return Err(InviteError::Malformed);
  lines.push_back("ATTENDEE;PARTSTAT=" + std::string(status) + cal_cn(who->name) + ":" + *mine);
  lines.push_back("END:VEVENT");
  lines.push_back("END:VCALENDAR");
  std::string out;
  for (const auto& l : lines) cal_fold(out, l);
  return out;
}

}  // namespace orvel_mail::invite
