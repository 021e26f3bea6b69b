// A small calendar reader: lines are unfolded, content lines split into name,
// parameters and value, components tracked on a bounded stack, and each
// completed VEVENT turned into an invitation. Every limit is checked before
// anything grows, so hostile input costs bounded time and memory.

#include "orvel_mail/calendar.hpp"

#include <algorithm>
#include <cstdio>

#include "orvel_core/time.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_mail::invite {

namespace {

constexpr std::size_t kCalNameMost = 128;
constexpr std::size_t kCalTextMost = 2048;
constexpr std::size_t kCalDescriptionMost = 4096;
constexpr std::size_t kCalShortMost = 64;
constexpr std::size_t kCalSlotsMost = 1024;
constexpr std::size_t kCalZonesMost = 64;
constexpr std::size_t kCalZoneLinesMost = 4096;

struct CalProp {
  std::string name;
  std::vector<std::pair<std::string, std::string>> params;
  std::string value;
  const std::string* param(std::string_view key) const {
    for (const auto& [k, v] : params)
      if (k == key) return &v;
    return nullptr;
  }
};

struct CalEvent {
  std::vector<CalProp> props;
  std::size_t slot = 0;
  std::size_t depth = 0;
};

struct CalZone {
  std::string tzid;
  std::size_t depth = 0;
  std::vector<std::string> lines;
  std::optional<std::int32_t> standard_to;  // TZOFFSETTO of the last STANDARD
  std::optional<std::int32_t> any_to;       // of the last observance
};

struct CalObs {
  std::size_t depth = 0;
  bool daylight = false;
  std::optional<std::int32_t> to;
};

// The text cut to at most `most` bytes at a character boundary.
std::string cal_cut(std::string_view s, std::size_t most) {
  if (s.size() <= most) return std::string(s);
  std::size_t end = most;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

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

// Control characters other than TAB and LF are dropped from parameter texts.
std::string cal_clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\n') || u == 0x7F) continue;
    out += c;
  }
  return out;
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

// TEXT value escapes.
std::string cal_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char n = s[i + 1];
      if (n == 'n' || n == 'N') {
        out += '\n';
        ++i;
        continue;
      }
      if (n == '\\' || n == ';' || n == ',') {
        out += n;
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string cal_strip_mailto(std::string_view s) {
  s = orvel_text::trim_white_space(s);
  if (s.size() >= 7 && orvel_text::ascii_iequals(s.substr(0, 7), "mailto:")) s.remove_prefix(7);
  return std::string(orvel_text::trim_white_space(s));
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
std::optional<CalProp> cal_content(std::string_view line) {
  CalProp p;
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
    if (p.params.size() < kMaxCalendarParams) p.params.emplace_back(cal_upper(pname), cal_clean(cal_caret(joined)));
  }
  if (i >= line.size() || line[i] != ':') return std::nullopt;
  p.value = std::string(line.substr(i + 1));
  return p;
}

std::optional<Method> cal_method(std::string_view value) {
  const std::string v = cal_upper(orvel_text::trim_white_space(value));
  if (v.empty()) return std::nullopt;
  if (v == "REQUEST") return Method(Method::Request{});
  if (v == "REPLY") return Method(Method::Reply{});
  if (v == "CANCEL") return Method(Method::Cancel{});
  if (v == "PUBLISH") return Method(Method::Publish{});
  if (v == "COUNTER") return Method(Method::Counter{});
  if (v == "DECLINECOUNTER") return Method(Method::DeclineCounter{});
  if (v == "REFRESH") return Method(Method::Refresh{});
  if (v == "ADD") return Method(Method::Add{});
  return Method(Method::Other{cal_cut(v, kCalShortMost)});
}

Partstat cal_partstat(std::string_view value) {
  const std::string v = cal_cut(cal_upper(orvel_text::trim_white_space(value)), kCalShortMost);
  if (v.empty() || v == "NEEDS-ACTION") return Partstat(Partstat::NeedsAction{});
  if (v == "ACCEPTED") return Partstat(Partstat::Accepted{});
  if (v == "TENTATIVE") return Partstat(Partstat::Tentative{});
  if (v == "DECLINED") return Partstat(Partstat::Declined{});
  if (v == "DELEGATED") return Partstat(Partstat::Delegated{});
  return Partstat(Partstat::Other{v});
}

// "+HHMM", "-HHMM" or with seconds, in seconds east.
std::optional<std::int32_t> cal_offset(std::string_view v) {
  v = orvel_text::trim_white_space(v);
  if ((v.size() != 5 && v.size() != 7) || (v[0] != '+' && v[0] != '-')) return std::nullopt;
  std::int32_t parts[3] = {0, 0, 0};
  for (std::size_t k = 0; k * 2 + 1 < v.size(); ++k) {
    const char a = v[1 + k * 2];
    const char b = v[2 + k * 2];
    if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
    parts[k] = (a - '0') * 10 + (b - '0');
  }
  const std::int32_t s = parts[0] * 3600 + parts[1] * 60 + parts[2];
  return v[0] == '-' ? -s : s;
}

bool cal_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int cal_num(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

struct CalCivil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool date_only = false;
  bool utc = false;
};

std::optional<CalCivil> cal_civil(std::string_view v, bool date_value) {
  v = orvel_text::trim_white_space(v);
  CalCivil c;
  if (v.size() < 8 || !cal_digits(v.substr(0, 8))) return std::nullopt;
  c.year = cal_num(v.substr(0, 4));
  c.month = cal_num(v.substr(4, 2));
  c.day = cal_num(v.substr(6, 2));
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31 || c.year < 1) return std::nullopt;
  if (v.size() == 8) {
    c.date_only = true;
    return c;
  }
  if (date_value) return std::nullopt;
  if ((v.size() != 15 && v.size() != 16) || v[8] != 'T' || !cal_digits(v.substr(9, 6))) return std::nullopt;
  c.hour = cal_num(v.substr(9, 2));
  c.minute = cal_num(v.substr(11, 2));
  c.second = cal_num(v.substr(13, 2));
  if (c.hour > 23 || c.minute > 59 || c.second > 60) return std::nullopt;
  if (v.size() == 16) {
    if (v[15] != 'Z' && v[15] != 'z') return std::nullopt;
    c.utc = true;
  }
  return c;
}

std::string cal_wall(const CalCivil& c) {
  char out[32];
  if (c.date_only) {
    std::snprintf(out, sizeof out, "%04d-%02d-%02d", c.year, c.month, c.day);
  } else if (c.second != 0) {
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                  c.second);
  } else {
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d", c.year, c.month, c.day, c.hour, c.minute);
  }
  return out;
}

std::int64_t cal_wall_ms(const CalCivil& c) {
  const std::int64_t days =
      orvel_core::time::days_from_civil(c.year, static_cast<std::uint32_t>(c.month), static_cast<std::uint32_t>(c.day));
  return ((days * 24 + c.hour) * 60 + c.minute) * 60'000 + static_cast<std::int64_t>(c.second) * 1000;
}

// The offset of a named zone at a wall time: the zone database first, then
// the zone given in the text (its standard offset), else 0.
std::int32_t cal_zone_offset(std::string_view tzid, const CalCivil& c, const std::vector<CalZone>& zones) {
  if (auto pz = orvel_core::time::PlatformZone::locate(tzid)) {
    if (auto r = pz->resolve(c.year, static_cast<std::uint32_t>(c.month), static_cast<std::uint32_t>(c.day),
                             static_cast<std::uint32_t>(c.hour), static_cast<std::uint32_t>(c.minute)))
      return r->before;
  }
  for (const auto& z : zones) {
    if (z.tzid != tzid) continue;
    if (z.standard_to) return *z.standard_to;
    if (z.any_to) return *z.any_to;
  }
  return 0;
}

std::optional<When> cal_time(const CalProp& p, const std::vector<CalZone>& zones) {
  const auto* value_type = p.param("VALUE");
  const bool date_value = value_type && cal_upper(*value_type) == "DATE";
  auto c = cal_civil(p.value, date_value);
  if (!c) return std::nullopt;
  When w;
  w.wall = cal_wall(*c);
  w.date_only = c->date_only;
  const std::int64_t wall_ms = cal_wall_ms(*c);
  if (c->date_only) {
    w.utc_ms = wall_ms;
    return w;
  }
  if (c->utc) {
    w.zone = "UTC";
    w.utc_ms = wall_ms;
    return w;
  }
  if (const auto* tz = p.param("TZID"); tz && !cal_trim(*tz).empty()) {
    std::string id = cal_cut(cal_trim(*tz), 256);
    w.utc_ms = wall_ms - static_cast<std::int64_t>(cal_zone_offset(id, *c, zones)) * 1000;
    w.zone = std::move(id);
    return w;
  }
  w.floating = true;
  w.utc_ms = wall_ms;
  return w;
}

// A DURATION value in ms (days and weeks kept apart for date starts); none when unreadable.
struct CalDuration {
  std::int64_t days = 0;
  std::int64_t ms = 0;  // the time part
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
  CalDuration d;
  bool timed = false;
  bool any = false;
  std::string number;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      if (number.size() == 9) return std::nullopt;
      number += c;
      continue;
    }
    const char u = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (u == 'T') {
      if (timed || !number.empty()) return std::nullopt;
      timed = true;
      continue;
    }
    if (number.empty()) return std::nullopt;
    const std::int64_t n = std::stoll(number);
    number.clear();
    if (!timed && u == 'W') {
      d.days += n * 7;
    } else if (!timed && u == 'D') {
      d.days += n;
    } else if (timed && u == 'H') {
      d.ms += n * 3'600'000;
    } else if (timed && u == 'M') {
      d.ms += n * 60'000;
    } else if (timed && u == 'S') {
      d.ms += n * 1000;
    } else {
      return std::nullopt;
    }
    any = true;
  }
  if (!number.empty() || !any) return std::nullopt;
  if (negative) {
    d.days = -d.days;
    d.ms = -d.ms;
  }
  return d;
}

// `start` moved on by a duration: date starts by whole days only.
std::optional<When> cal_after(const When& start, const CalDuration& d) {
  When w = start;
  if (start.date_only) {
    w.utc_ms = start.utc_ms + d.days * orvel_core::time::MS_PER_DAY;
    const auto c = orvel_core::time::LocalClock::fixed(w.utc_ms, 0).civil(w.utc_ms);
    char out[16];
    std::snprintf(out, sizeof out, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month, c.day);
    w.wall = out;
    return w;
  }
  const std::int64_t step = d.days * orvel_core::time::MS_PER_DAY + d.ms;
  w.utc_ms = start.utc_ms + step;
  // The wall text follows the exact time on the start's own offset.
  const std::int64_t wall_ms = cal_wall_ms(*cal_civil([&] {
                                 std::string compact;
                                 for (char c : start.wall)
                                   if (c != '-' && c != ':') compact += c;
                                 if (compact.size() == 13) compact += "00";
                                 return compact;
                               }(), false)) + step;
  const auto c = orvel_core::time::LocalClock::fixed(wall_ms, 0).civil(wall_ms);
  const int seconds = static_cast<int>(((wall_ms % 60'000) + 60'000) % 60'000 / 1000);
  CalCivil cc{static_cast<int>(c.year), static_cast<int>(c.month), static_cast<int>(c.day),
              static_cast<int>(c.hour), static_cast<int>(c.minute), seconds, false, false};
  w.wall = cal_wall(cc);
  return w;
}

const CalProp* cal_first(const CalEvent& e, std::string_view name) {
  for (const auto& p : e.props)
    if (p.name == name) return &p;
  return nullptr;
}

Person cal_person(const CalProp& p) {
  Person person;
  if (const auto* cn = p.param("CN")) person.name = cal_cut(cal_trim(*cn), kCalTextMost);
  const std::string_view raw = orvel_text::trim_white_space(p.value);
  const bool mailto = raw.size() >= 7 && orvel_text::ascii_iequals(raw.substr(0, 7), "mailto:");
  person.address = cal_cut(cal_strip_mailto(raw), kCalTextMost);
  if (!mailto) {
    if (const auto* email = p.param("EMAIL"); email && email->find('@') != std::string::npos)
      person.address = cal_cut(cal_trim(*email), kCalTextMost);
  }
  return person;
}

bool cal_link_ok(std::string_view s) {
  const bool scheme = (s.size() > 7 && orvel_text::ascii_iequals(s.substr(0, 7), "http://")) ||
                      (s.size() > 8 && orvel_text::ascii_iequals(s.substr(0, 8), "https://"));
  return scheme && s.size() <= kCalTextMost && s.find_first_of(" \t\r\n") == std::string_view::npos;
}

std::optional<Invitation> cal_invitation(const CalEvent& e, const std::optional<Method>& method,
                                         const std::vector<CalZone>& zones) {
  Invitation inv;
  inv.method = method;
  std::optional<When> start;
  if (const auto* p = cal_first(e, "DTSTART")) start = cal_time(*p, zones);
  const bool reply_or_cancel =
      method && (std::holds_alternative<Method::Reply>(method->v) || std::holds_alternative<Method::Cancel>(method->v));
  if (!start && !reply_or_cancel) return std::nullopt;
  inv.start = start;
  if (start) {
    if (const auto* p = cal_first(e, "DTEND")) {
      inv.end = cal_time(*p, zones);
    } else if (const auto* dp = cal_first(e, "DURATION")) {
      if (auto d = cal_duration(dp->value)) inv.end = cal_after(*start, *d);
    }
  }
  inv.all_day = start && start->date_only;
  if (const auto* p = cal_first(e, "UID")) inv.uid = cal_cut(cal_trim(cal_unescape(p->value)), kCalTextMost);
  if (const auto* p = cal_first(e, "SEQUENCE")) {
    const std::string v = cal_trim(p->value);
    if (cal_digits(v) && v.size() <= 9) inv.sequence = cal_num(v);
  }
  if (const auto* p = cal_first(e, "RECURRENCE-ID")) inv.recurrence_id = cal_time(*p, zones);
  if (const auto* p = cal_first(e, "SUMMARY")) inv.summary = cal_cut(cal_trim(cal_unescape(p->value)), kCalTextMost);
  if (const auto* p = cal_first(e, "LOCATION")) inv.location = cal_cut(cal_trim(cal_unescape(p->value)), kCalTextMost);
  if (const auto* p = cal_first(e, "DESCRIPTION"))
    inv.description = cal_cut(cal_trim(cal_unescape(p->value)), kCalDescriptionMost);
  if (const auto* p = cal_first(e, "ORGANIZER")) {
    auto person = cal_person(*p);
    if (!person.name.empty() || !person.address.empty()) inv.organizer = std::move(person);
  }
  std::size_t exceptions = 0;
  for (const auto& p : e.props) {
    if (p.name == "ATTENDEE" && inv.attendees.size() < kMaxAttendees) {
      const auto person = cal_person(p);
      Attendee a;
      a.name = person.name;
      a.address = person.address;
      const auto* role = p.param("ROLE");
      a.role = role && !cal_trim(*role).empty() ? cal_cut(cal_upper(cal_trim(*role)), kCalShortMost)
                                                : std::string("REQ-PARTICIPANT");
      if (const auto* ps = p.param("PARTSTAT")) a.partstat = cal_partstat(*ps);
      if (const auto* rsvp = p.param("RSVP")) a.rsvp = cal_upper(cal_trim(*rsvp)) == "TRUE";
      inv.attendees.push_back(std::move(a));
    } else if (p.name == "EXDATE") {
      exceptions += static_cast<std::size_t>(std::count(p.value.begin(), p.value.end(), ',')) + 1;
    }
  }
  if (const auto* p = cal_first(e, "RRULE")) inv.recurrence = Recurrence{cal_cut(cal_trim(p->value), 1024), std::nullopt, exceptions};
  if (const auto* p = cal_first(e, "STATUS")) {
    const std::string v = cal_upper(cal_trim(p->value));
    if (cal_name_ok(v) && v.size() <= kCalShortMost) inv.status = v;
  }
  if (const auto* p = cal_first(e, "X-GOOGLE-CONFERENCE"); p && cal_link_ok(cal_trim(p->value))) {
    inv.url = cal_trim(p->value);
  } else if (const auto* u = cal_first(e, "URL"); u && cal_link_ok(cal_trim(u->value))) {
    inv.url = cal_trim(u->value);
  }
  const bool request = method && std::holds_alternative<Method::Request>(method->v);
  if (request) {
    inv.kind = inv.sequence == 0 && !inv.recurrence_id ? Kind(Kind::New{}) : Kind(Kind::Update{});
  } else if (method && std::holds_alternative<Method::Reply>(method->v)) {
    inv.kind = Kind::Reply{};
  } else if (method && std::holds_alternative<Method::Cancel>(method->v)) {
    inv.kind = Kind::Cancellation{};
  } else if (method && std::holds_alternative<Method::Add>(method->v)) {
    inv.kind = Kind::Update{};
  } else {
    inv.kind = Kind::Other{};
  }
  // The zones its own times name travel with it, for the reply.
  for (const auto& z : zones) {
    auto named = [&](const std::optional<When>& w) { return w && w->zone && *w->zone == z.tzid; };
    if (named(inv.start) || named(inv.end) || named(inv.recurrence_id)) {
      std::string text;
      for (const auto& l : z.lines) text += l + "\n";
      inv.vtimezones.push_back(std::move(text));
    }
  }
  return inv;
}

// ---- writing ----

bool cal_control(unsigned char u, bool allow_tab_lf) {
  if (allow_tab_lf && (u == '\t' || u == '\n')) return false;
  return u < 0x20 || u == 0x7F;
}

// Also drops the C1 controls, which are two bytes in UTF-8.
template <class Each>
void cal_each_char(std::string_view s, Each each) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = orvel_text::decode(s, i);
    each(d.c, s.substr(i, d.len));
    i += d.len;
  }
}

std::string cal_escape(std::string_view s) {
  std::string out;
  cal_each_char(s, [&](char32_t c, std::string_view bytes) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == ';') {
      out += "\\;";
    } else if (c == ',') {
      out += "\\,";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
    } else {
      out.append(bytes);
    }
  });
  return out;
}

std::string cal_cn(std::string_view name) {
  const auto trimmed = orvel_text::trim_white_space(name);
  if (trimmed.empty()) return {};
  std::string out = ";CN=\"";
  cal_each_char(trimmed, [&](char32_t c, std::string_view bytes) {
    if (c == '\n') {
      out += "^n";
    } else if (c == '"') {
      out += "^'";
    } else if (c == '^') {
      out += "^^";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
    } else {
      out.append(bytes);
    }
  });
  out += '"';
  return out;
}

std::optional<std::string> cal_address(std::string_view address) {
  const std::string a = cal_strip_mailto(address);
  if (a.empty()) return std::nullopt;
  for (char c : a)
    if (cal_control(static_cast<unsigned char>(c), false) || c == ' ') return std::nullopt;
  return "mailto:" + a;
}

std::string cal_compact(std::string_view wall) {
  std::string out;
  for (char c : wall)
    if (c != '-' && c != ':') out += c;
  if (out.size() == 13) out += "00";
  return out;
}

std::optional<std::string> cal_time_value(const When& w) {
  if (w.wall.size() < 10) return std::nullopt;
  if (w.date_only) return ";VALUE=DATE:" + cal_compact(w.wall.substr(0, 10));
  if (w.wall.size() < 16) return std::nullopt;
  if (w.zone && *w.zone == "UTC") return ":" + cal_compact(w.wall) + "Z";
  if (w.zone) {
    for (char c : *w.zone)
      if (c == '"' || cal_control(static_cast<unsigned char>(c), false)) return std::nullopt;
    const bool quote = w.zone->find_first_of(":;,") != std::string::npos;
    return ";TZID=" + (quote ? "\"" + *w.zone + "\"" : *w.zone) + ":" + cal_compact(w.wall);
  }
  return ":" + cal_compact(w.wall);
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

Parsed parse(std::string_view text) {
  Parsed result;
  if (text.size() > kMaxCalendarBytes) {
    result.error = InviteError::TooLarge;
    return result;
  }
  std::vector<std::string> stack;
  std::vector<std::optional<Method>> slots(1);
  std::size_t slot = 0;
  std::optional<CalEvent> event;
  std::optional<CalZone> zone;
  std::optional<CalObs> obs;
  std::vector<CalEvent> events;
  std::vector<CalZone> zones;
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
        if (under_calendar && !event && events.size() < kMaxCalendarEvents) event = CalEvent{{}, slot, d};
      } else if (name == "VTIMEZONE") {
        if (under_calendar && !zone && zones.size() < kCalZonesMost) {
          zone = CalZone{};
          zone->depth = d;
          zone->lines.push_back(line);
        }
      } else if (name == "STANDARD" || name == "DAYLIGHT") {
        if (!obs && zone && zone->depth == d - 1) {
          obs = CalObs{d, name == "DAYLIGHT", std::nullopt};
          if (zone->lines.size() < kCalZoneLinesMost) zone->lines.push_back(line);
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
          if (zone) {
            if (obs->to) {
              zone->any_to = obs->to;
              if (!obs->daylight) zone->standard_to = obs->to;
            }
            if (zone->lines.size() < kCalZoneLinesMost) zone->lines.push_back("END:" + popped);
          }
          obs.reset();
        } else if (popped == "VTIMEZONE" && zone && zone->depth == p) {
          zone->lines.push_back("END:VTIMEZONE");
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
      if (prop->name == "TZOFFSETTO") obs->to = cal_offset(prop->value);
      if (zone && zone->lines.size() < kCalZoneLinesMost) zone->lines.push_back(line);
    } else if (zone && d == zone->depth) {
      if (prop->name == "TZID") {
        if (!zone->tzid.empty()) continue;
        zone->tzid = cal_cut(cal_trim(cal_clean(prop->value)), 256);
      }
      if (zone->lines.size() < kCalZoneLinesMost) zone->lines.push_back(line);
    } else if (prop->name == "METHOD" && d == 1 && stack.front() == "VCALENDAR") {
      slots[slot] = cal_method(prop->value);
    }
  }
  for (const auto& e : events) {
    const std::optional<Method> method = e.slot < slots.size() ? slots[e.slot] : std::nullopt;
    if (auto inv = cal_invitation(e, method, zones)) result.invitations.push_back(std::move(*inv));
  }
  if (result.invitations.empty()) result.error = InviteError::NoInvitation;
  return result;
}

std::string local(const When& when, std::int64_t offset_s) {
  if (when.date_only) return when.wall.substr(0, 10);
  if (when.floating) {
    std::string out = when.wall.substr(0, 16);
    if (out.size() > 10) out[10] = ' ';
    return out;
  }
  const auto c = orvel_core::time::LocalClock::fixed(when.utc_ms, static_cast<std::int32_t>(offset_s)).civil(when.utc_ms);
  char out[40];
  std::snprintf(out, sizeof out, "%04lld-%02u-%02u %02u:%02u", static_cast<long long>(c.year), c.month, c.day, c.hour,
                c.minute);
  return out;
}

std::optional<std::string> reply(const Invitation& invitation, std::string_view attendee, const Partstat& answer,
                                 std::int64_t now_ms, std::string_view product) {
  if (invitation.method && !std::holds_alternative<Method::Request>(invitation.method->v)) return std::nullopt;
  std::string_view status;
  if (std::holds_alternative<Partstat::Accepted>(answer.v)) {
    status = "ACCEPTED";
  } else if (std::holds_alternative<Partstat::Tentative>(answer.v)) {
    status = "TENTATIVE";
  } else if (std::holds_alternative<Partstat::Declined>(answer.v)) {
    status = "DECLINED";
  } else {
    return std::nullopt;
  }
  if (!invitation.organizer || invitation.organizer->address.empty()) return std::nullopt;
  const std::string given = cal_strip_mailto(attendee);
  if (given.empty()) return std::nullopt;
  const Attendee* who = nullptr;
  for (const auto& a : invitation.attendees) {
    const std::string mine = cal_strip_mailto(a.address);
    if (mine.size() == given.size() && orvel_text::ascii_iequals(mine, given)) {
      who = &a;
      break;
    }
  }
  if (!who) return std::nullopt;
  if (orvel_text::trim_white_space(invitation.uid).empty() || !invitation.start) return std::nullopt;
  std::vector<std::string> lines = {"BEGIN:VCALENDAR", "PRODID:" + cal_escape(product), "VERSION:2.0",
                                    "CALSCALE:GREGORIAN", "METHOD:REPLY"};
  for (const auto& z : invitation.vtimezones) {
    for (char c : z)
      if (cal_control(static_cast<unsigned char>(c), true)) return std::nullopt;
    std::string_view rest = z;
    while (!rest.empty()) {
      const auto lf = rest.find('\n');
      const auto piece = rest.substr(0, lf);
      if (!piece.empty()) lines.emplace_back(piece);
      rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    }
  }
  lines.push_back("BEGIN:VEVENT");
  lines.push_back("UID:" + cal_escape(invitation.uid));
  lines.push_back("SEQUENCE:" + std::to_string(std::max<std::int64_t>(invitation.sequence, 0)));
  if (invitation.recurrence_id) {
    auto v = cal_time_value(*invitation.recurrence_id);
    if (!v) return std::nullopt;
    lines.push_back("RECURRENCE-ID" + *v);
  }
  const std::int64_t seconds_ms = now_ms - (((now_ms % 1000) + 1000) % 1000);
  const auto stamp = orvel_core::time::LocalClock::fixed(seconds_ms, 0).civil(seconds_ms);
  if (stamp.year < 1 || stamp.year > 9999) return std::nullopt;
  char dtstamp[40];
  std::snprintf(dtstamp, sizeof dtstamp, "DTSTAMP:%04lld%02u%02uT%02u%02u%02dZ", static_cast<long long>(stamp.year),
                stamp.month, stamp.day, stamp.hour, stamp.minute,
                static_cast<int>((((seconds_ms % 60'000) + 60'000) % 60'000) / 1000));
  lines.emplace_back(dtstamp);
  auto start = cal_time_value(*invitation.start);
  if (!start) return std::nullopt;
  lines.push_back("DTSTART" + *start);
  lines.push_back("SUMMARY:" + cal_escape(invitation.summary));
  auto organizer = cal_address(invitation.organizer->address);
  if (!organizer) return std::nullopt;
  lines.push_back("ORGANIZER" + cal_cn(invitation.organizer->name) + ":" + *organizer);
  auto mine = cal_address(who->address);
  if (!mine) return std::nullopt;
  lines.push_back("ATTENDEE;PARTSTAT=" + std::string(status) + cal_cn(who->name) + ":" + *mine);
  lines.push_back("END:VEVENT");
  lines.push_back("END:VCALENDAR");
  std::string out;
  for (const auto& l : lines) cal_fold(out, l);
  return out;
}

}  // namespace orvel_mail::invite
