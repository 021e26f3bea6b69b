// Offsets come from the calendar's own zone parts where they can: each part
// changes the offset at its onset, at each RDATE and, with a yearly rule, on
// one day of each year. Rules are only expanded for the year asked about and
// its neighbours, so a crafted rule costs no more than a plain one.

#include "orvel_mail/calendar_zones.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"

namespace orvel_mail::invite {

namespace {

constexpr std::size_t kZoneNameMost = 256;
constexpr std::size_t kCandidateMost = 128;
constexpr std::size_t kMonthDayItems = 31;

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string_view drop_trailing_z(std::string_view s) {
  while (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) s.remove_suffix(1);
  return s;
}

const Prop* first(const std::vector<Prop>& props, std::string_view name) {
  for (const auto& p : props)
    if (p.name == name) return &p;
  return nullptr;
}

std::int64_t mod7(std::int64_t v) { return ((v % 7) + 7) % 7; }

// The weekday of a date; 0 Monday.
std::int64_t weekday_of(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  return Civil{year, month, day, 0, 0, 0, false}.weekday();
}

// The day of month m in year y that a rule picks, if any.
std::optional<std::uint32_t> rule_day(const YearRule& rule, const Civil& onset, std::int64_t y, std::uint32_t m) {
  const std::int64_t last = month_days(y, m);
  std::int64_t d = 0;
  if (const auto* nth = std::get_if<YearRule::Nth>(&rule.day)) {
    const std::int64_t n = nth->ordinal;
    if (n == 0 || n > 5 || n < -5) return std::nullopt;
    if (n > 0) {
      d = 1 + mod7(std::int64_t{nth->weekday} - weekday_of(y, m, 1)) + 7 * (n - 1);
    } else {
      d = last - mod7(weekday_of(y, m, static_cast<std::uint32_t>(last)) - nth->weekday) - 7 * (-n - 1);
    }
  } else if (const auto* md = std::get_if<YearRule::MonthDay>(&rule.day)) {
    d = md->day > 0 ? md->day : last + 1 + md->day;
  } else if (const auto* dw = std::get_if<YearRule::DaysOnWeekday>(&rule.day)) {
    for (std::uint32_t entry : dw->days) {
      if (entry >= 1 && entry <= last &&
          weekday_of(y, m, entry) == static_cast<std::int64_t>(dw->weekday)) {
        return entry;
      }
    }
    return std::nullopt;
  } else {
    d = onset.day;
  }
  if (d < 1 || d > last) return std::nullopt;
  return static_cast<std::uint32_t>(d);
}

// The offset in force at instant t by a sorted list of changes.
std::int32_t in_force(const std::vector<Transition>& t, std::int64_t at) {
  const auto after = std::upper_bound(t.begin(), t.end(), at,
                                      [](std::int64_t v, const Transition& tr) { return v < tr.instant; });
  return after == t.begin() ? t.front().from : std::prev(after)->to;
}

// The standing offset of a zone: its last STANDARD part, else its last part.
std::optional<std::int32_t> standing_offset(const std::vector<Obs>& observances) {
  for (auto it = observances.rbegin(); it != observances.rend(); ++it)
    if (!it->daylight) return it->offset_to;
  if (!observances.empty()) return observances.back().offset_to;
  return std::nullopt;
}

// A name fit to be asked of the zone database.
bool askable(std::string_view c) {
  if (c.empty() || c.size() > kCandidateMost || c.front() == '/' || c.find("..") != std::string_view::npos)
    return false;
  return std::all_of(c.begin(), c.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
           ch == '-' || ch == '.' || ch == '/' || ch == '_';
  });
}

std::optional<orvel_core::time::PlatformZone> database_zone(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= name.size()) {
    const auto slash = name.find('/', at);
    const auto part = name.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  const std::size_t n = parts.size();
  if (n == 0) return std::nullopt;
  const std::size_t lowest = n == 1 ? 1 : 2;
  for (std::size_t l = std::min<std::size_t>(n, 4); l >= lowest; --l) {
    std::string candidate;
    for (std::size_t k = n - l; k < n; ++k) {
      if (!candidate.empty()) candidate += '/';
      candidate.append(parts[k]);
    }
    if (!askable(candidate)) continue;
    if (auto z = orvel_core::time::PlatformZone::locate(candidate)) return z;
  }
  return std::nullopt;
}

}  // namespace

std::optional<YearRule> tz_rule(std::string_view value) {
  std::optional<std::string> freq, bymonth, byday_v, bymonthday, until, count;
  std::size_t at = 0;
  while (at <= value.size()) {
    const auto semi = value.find(';', at);
    const auto part = value.substr(at, semi == std::string_view::npos ? std::string_view::npos : semi - at);
    if (const auto eq = part.find('='); eq != std::string_view::npos) {
      const std::string key = upper(orvel_text::trim_white_space(part.substr(0, eq)));
      std::string v(part.substr(eq + 1));
      if (key == "FREQ") freq = std::move(v);
      else if (key == "BYMONTH") bymonth = std::move(v);
      else if (key == "BYDAY") byday_v = std::move(v);
      else if (key == "BYMONTHDAY") bymonthday = std::move(v);
      else if (key == "UNTIL") until = std::move(v);
      else if (key == "COUNT") count = std::move(v);
    }
    if (semi == std::string_view::npos) break;
    at = semi + 1;
  }
  YearRule rule;
  if (!freq || !orvel_text::ascii_iequals(orvel_text::trim_white_space(*freq), "YEARLY")) return std::nullopt;
  if (bymonth) {
    const auto m = digits(orvel_text::trim_white_space(*bymonth));
    if (!m || *m < 1 || *m > 12) return std::nullopt;
    rule.month = *m;
  }
  if (until) {
    std::string_view u = orvel_text::trim_white_space(*until);
    const bool utc = !u.empty() && (u.back() == 'Z' || u.back() == 'z');
    const auto c = parse_civil(drop_trailing_z(u));
    if (!c) return std::nullopt;
    rule.until = YearRule::Until{c->local_seconds(), utc};
  }
  if (count) {
    const auto n = digits(orvel_text::trim_white_space(*count));
    if (!n) return std::nullopt;
    rule.count = *n;
  }
  if (byday_v && bymonthday) {
    const auto d = byday(*byday_v);
    if (!d || d->ordinal) return std::nullopt;
    YearRule::DaysOnWeekday list;
    list.weekday = d->weekday;
    std::size_t items = 0;
    std::string_view rest = *bymonthday;
    while (items < kMonthDayItems) {
      const auto comma = rest.find(',');
      const auto item = rest.substr(0, comma);
      ++items;
      if (const auto n = digits(orvel_text::trim_white_space(item))) list.days.push_back(*n);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    rule.day = std::move(list);
  } else if (byday_v) {
    const auto d = byday(*byday_v);
    if (!d || !d->ordinal) return std::nullopt;
    rule.day = YearRule::Nth{*d->ordinal, d->weekday};
  } else if (bymonthday) {
    std::string_view t = orvel_text::trim_white_space(*bymonthday);
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      negative = t[0] == '-';
      t.remove_prefix(1);
    }
    const auto n = digits(t);
    if (!n || *n < 1 || *n > 31) return std::nullopt;
    rule.day = YearRule::MonthDay{negative ? -static_cast<std::int32_t>(*n) : static_cast<std::int32_t>(*n)};
  }
  return rule;
}

Zone Zone::from_raw(RawZone raw) {
  Zone zone;
  zone.tzid = std::move(raw.tzid);
  if (raw.keepable && !zone.tzid.empty()) {
    std::string text = "BEGIN:VTIMEZONE";
    for (const auto& l : raw.lines) text.append("\n").append(l);
    for (const auto& o : raw.observances) {
      const std::string_view kind = o.daylight ? "DAYLIGHT" : "STANDARD";
      text.append("\nBEGIN:").append(kind);
      for (const auto& l : o.lines) text.append("\n").append(l);
      text.append("\nEND:").append(kind);
    }
    text.append("\nEND:VTIMEZONE");
    zone.text = std::move(text);
  }
  std::size_t rdates = 0;
  for (const auto& o : raw.observances) {
    const Prop* to = first(o.props, "TZOFFSETTO");
    const auto offset_to = to ? parse_offset(to->value) : std::nullopt;
    if (!offset_to) continue;
    Obs obs;
    obs.offset_to = *offset_to;
    obs.offset_from = *offset_to;
    if (const Prop* from = first(o.props, "TZOFFSETFROM"))
      if (const auto f = parse_offset(from->value)) obs.offset_from = *f;
    if (const Prop* start = first(o.props, "DTSTART"))
      obs.onset = parse_civil(drop_trailing_z(orvel_text::trim_white_space(start->value)));
    for (const auto& p : o.props) {
      if (p.name != "RDATE") continue;
      std::string_view rest = p.value;
      while (rdates < kMaxZoneRdates) {
        const auto comma = rest.find(',');
        const auto item = drop_trailing_z(orvel_text::trim_white_space(rest.substr(0, comma)));
        if (const auto c = parse_civil(item)) {
          obs.rdates.push_back(c->local_seconds());
          ++rdates;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    if (const Prop* rrule = first(o.props, "RRULE")) obs.rule = tz_rule(rrule->value);
    obs.daylight = o.daylight;
    zone.observances.push_back(std::move(obs));
  }
  return zone;
}

std::vector<Transition> Zone::transitions(const std::vector<Obs>& observances, std::int64_t year) {
  std::vector<Transition> out;
  for (const auto& o : observances) {
    if (!o.onset) continue;
    const Civil& onset = *o.onset;
    const std::int64_t s = onset.local_seconds();
    out.push_back({s - o.offset_from, o.offset_from, o.offset_to});
    for (std::int64_t r : o.rdates) out.push_back({r - o.offset_from, o.offset_from, o.offset_to});
    if (!o.rule) continue;
    const YearRule& rule = *o.rule;
    for (std::int64_t y = year - 1; y <= year + 1; ++y) {
      if (y < onset.year) continue;
      if (rule.count && y - onset.year >= static_cast<std::int64_t>(*rule.count)) continue;
      const std::uint32_t m = rule.month.value_or(onset.month);
      const auto d = rule_day(rule, onset, y, m);
      if (!d) continue;
      const std::int64_t local = Civil{y, m, *d, onset.hour, onset.minute, onset.second, false}.local_seconds();
      if (local < s) continue;
      if (rule.until) {
        const std::int64_t against = rule.until->utc ? local - o.offset_from : local;
        if (rule.until->seconds < against) continue;
      }
      out.push_back({local - o.offset_from, o.offset_from, o.offset_to});
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::size_t> Zones::find(const std::vector<Zone>& zones, std::string_view name) {
  for (std::size_t i = 0; i < zones.size(); ++i)
    if (zones[i].tzid == name) return i;
  for (std::size_t i = 0; i < zones.size(); ++i)
    if (orvel_text::ascii_iequals(zones[i].tzid, name)) return i;
  return std::nullopt;
}

std::size_t Zones::resolve(std::string_view name) {
  for (std::size_t i = 0; i < cache.size(); ++i)
    if (cache[i].first == name) return i;
  const auto i = find(zones, name);
  std::optional<Resolved> resolved;
  if (i && std::any_of(zones[*i].observances.begin(), zones[*i].observances.end(),
                       [](const Obs& o) { return o.onset.has_value(); })) {
    resolved = Resolved{Resolved::Defined{*i}};
  }
  if (!resolved && cache.size() < kZoneCacheAsking) {
    if (auto z = database_zone(name)) resolved = Resolved{Resolved::Database{*z}};
  }
  if (!resolved) {
    const std::int32_t offset = i ? standing_offset(zones[*i].observances).value_or(0) : 0;
    resolved = Resolved{Resolved::Fixed{offset}};
  }
  if (cache.size() >= kMaxZoneCache) cache.clear();
  cache.emplace_back(std::string(name), std::move(*resolved));
  return cache.size() - 1;
}

std::optional<std::int64_t> Zones::utc_of(const ZoneRef& ref, std::int64_t local) {
  const auto* named = std::get_if<ZoneRef::Named>(&ref.v);
  if (!named) return local;
  const Resolved resolved = cache[resolve(named->tzid)].second;
  if (const auto* fixed = std::get_if<Resolved::Fixed>(&resolved.v)) return local - fixed->offset;
  if (const auto* db = std::get_if<Resolved::Database>(&resolved.v)) {
    if (!in_years(local)) return std::nullopt;
    const Civil c = civil_of(local);
    if (const auto r = db->zone.resolve(c.year, c.month, c.day, c.hour, c.minute)) return local - r->before;
    return local - db->zone.offset_at(local, 0);
  }
  const Zone& zone = zones[std::get<Resolved::Defined>(resolved.v).index];
  std::vector<Transition> t;
  if (in_years(local)) t = Zone::transitions(zone.observances, civil_of(local).year);
  if (t.empty()) {
    const auto standing = standing_offset(zone.observances);
    return standing ? local - *standing : local;
  }
  // A wall time skipped by a change forward names the instant on the old offset.
  for (const auto& tr : t)
    if (tr.from < tr.to && tr.instant + tr.from <= local && local < tr.instant + tr.to) return local - tr.from;
  std::optional<std::int32_t> best;
  for (const auto& tr : t) {
    for (const std::int32_t o : {tr.from, tr.to}) {
      if (in_force(t, local - o) == o && (!best || o > *best)) best = o;
    }
  }
  return local - (best ? *best : in_force(t, local));
}

std::int32_t Zones::offset_at(const ZoneRef& ref, std::int64_t instant) {
  const auto* named = std::get_if<ZoneRef::Named>(&ref.v);
  if (!named) return 0;
  const Resolved resolved = cache[resolve(named->tzid)].second;
  if (const auto* fixed = std::get_if<Resolved::Fixed>(&resolved.v)) return fixed->offset;
  if (const auto* db = std::get_if<Resolved::Database>(&resolved.v)) {
    if (!in_years(instant)) return 0;
    return db->zone.offset_at(instant, 0);
  }
  const Zone& zone = zones[std::get<Resolved::Defined>(resolved.v).index];
  std::vector<Transition> t;
  if (in_years(instant)) t = Zone::transitions(zone.observances, civil_of(instant).year);
  if (t.empty()) return standing_offset(zone.observances).value_or(0);
  return in_force(t, instant);
}

std::optional<TimeRead> Zones::time(const Prop& prop) {
  std::string_view v = orvel_text::trim_white_space(prop.value);
  v = orvel_text::trim_white_space(v.substr(0, v.find(',')));
  const bool utc = !v.empty() && (v.back() == 'Z' || v.back() == 'z');
  const auto civil = parse_civil(drop_trailing_z(v));
  if (!civil) return std::nullopt;
  if (const auto* type = prop.param("VALUE");
      type && orvel_text::ascii_iequals(orvel_text::trim_white_space(*type), "DATE") && !civil->date_only) {
    return std::nullopt;
  }
  std::optional<std::string> tzid;
  if (const auto* tz = prop.param("TZID")) {
    std::string id = cut(orvel_text::trim_white_space(*tz), kZoneNameMost);
    if (!id.empty()) tzid = std::move(id);
  }
  TimeRead read;
  read.civil = *civil;
  if (civil->date_only) {
    read.ref.v = ZoneRef::Date{};
  } else if (utc) {
    read.ref.v = ZoneRef::Utc{};
  } else if (!tzid) {
    read.ref.v = ZoneRef::Floating{};
  } else {
    read.ref.v = ZoneRef::Named{*tzid};
  }
  const auto seconds = utc_of(read.ref, civil->local_seconds());
  if (!seconds) return std::nullopt;
  read.when.wall = civil->wall(civil->date_only);
  if (std::holds_alternative<ZoneRef::Utc>(read.ref.v)) {
    read.when.zone = "UTC";
  } else if (const auto* n = std::get_if<ZoneRef::Named>(&read.ref.v)) {
    read.when.zone = n->tzid;
  }
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max() / 1000;
  constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min() / 1000;
  read.when.utc_ms = *seconds > kMost    ? std::numeric_limits<std::int64_t>::max()
                     : *seconds < kLeast ? std::numeric_limits<std::int64_t>::min()
                                         : *seconds * 1000;
  read.when.floating = std::holds_alternative<ZoneRef::Floating>(read.ref.v);
  read.when.date_only = civil->date_only;
  return read;
}

}  // namespace orvel_mail::invite
