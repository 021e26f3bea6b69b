#include "orvel_core/time.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>

#include "orvel_core/time_civil.hpp"
#include "orvel_core/time_footer.hpp"
#include "orvel_core/zone_file.hpp"
#include "orvel_core/zone_module.hpp"

namespace orvel_core::time {

constinit std::atomic<int64_t> NOW{UNPINNED};
constinit std::atomic<bool> HOUR12{false};
constinit ZoneOverride ZONE;

namespace {

using detail::civil_from_days;
using detail::floor_div;
using detail::floor_mod;
using detail::Ymd;

using detail::MS_PER_HOUR;
using detail::MS_PER_MINUTE;
using detail::sat_add;

int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max();
  }
  return r;
}

bool zoned(int64_t ms) { return ms >= MIN_ZONED_MS && ms <= MAX_ZONED_MS; }

// ---- The machine's local zone ---------------------------------------------

// TZ as the C library reads it: an optional ':' and then a zone name or a
// file. `locate` gives the zone of a database name, or none; `none` is the
// offset-0 zone.
template <class Z, class Locate>
Z zone_by_tz(std::string_view text, Z none, Locate locate) {
  if (!text.empty() && text.front() == ':') text.remove_prefix(1);
  if (text.empty()) return none;  // an empty TZ means UTC
  if (text.front() != '/') return locate(text).value_or(none);

  // A file: the database knows it by its place under a zoneinfo folder.
  constexpr std::string_view dir = "/zoneinfo/";
  if (auto at = text.rfind(dir); at != std::string_view::npos) {
    if (auto z = locate(text.substr(at + dir.size()))) return *z;
  }
  std::error_code ec;
  const std::string real = std::filesystem::canonical(std::string(text), ec).string();
  if (ec) return none;
  if (auto at = real.rfind(dir); at != std::string::npos) {
    return locate(std::string_view(real).substr(at + dir.size())).value_or(none);
  }
  return none;
}

PlatformZone zone_from_tz(std::string_view text) { return zone_by_tz(text, PlatformZone{}, &PlatformZone::locate); }

// The same zone found from its file alone.
detail::FoundZone file_zone_from_tz(std::string_view text) {
  using Kind = detail::FoundZone::Kind;
  return zone_by_tz(text, detail::FoundZone{Kind::Missing, {}},
                    [](std::string_view name) -> std::optional<detail::FoundZone> {
                      auto z = detail::named_zone(name);
                      if (z.kind == Kind::Missing) return std::nullopt;
                      return z;
                    });
}

PlatformZone zone_from_localtime() {
  const zones::Operations* ops = zones::operations();
  return ops ? PlatformZone(ops->current()) : PlatformZone{};
}

// What /etc/localtime looked like: the link itself and what it leads to, so a
// replaced link or file shows as a change.
struct FileMark {
  bool link_ok = false;
  dev_t link_dev = 0;
  ino_t link_ino = 0;
  int64_t link_mtime_s = 0;
  int64_t link_mtime_ns = 0;
  bool file_ok = false;
  dev_t file_dev = 0;
  ino_t file_ino = 0;
  int64_t file_mtime_s = 0;
  int64_t file_mtime_ns = 0;
  int64_t file_size = 0;
  bool operator==(const FileMark&) const = default;
};

FileMark mark_localtime() {
  FileMark m;
  struct stat st {};
  if (::lstat("/etc/localtime", &st) == 0) {
    m.link_ok = true;
    m.link_dev = st.st_dev;
    m.link_ino = st.st_ino;
    m.link_mtime_s = st.st_mtim.tv_sec;
    m.link_mtime_ns = st.st_mtim.tv_nsec;
  }
  if (::stat("/etc/localtime", &st) == 0) {
    m.file_ok = true;
    m.file_dev = st.st_dev;
    m.file_ino = st.st_ino;
    m.file_mtime_s = st.st_mtim.tv_sec;
    m.file_mtime_ns = st.st_mtim.tv_nsec;
    m.file_size = st.st_size;
  }
  return m;
}

// The local zone is looked up again only when TZ or /etc/localtime changed;
// a hit costs a getenv, two stats (without TZ) and a shared lock. The zone
// database's zone and the zone read from its file alone are kept apart: each
// is found on its first use for the current TZ or link.
struct LocalCache {
  std::shared_mutex mutex;
  bool valid = false;
  bool from_tz = false;
  std::string tz;
  FileMark file;
  std::optional<PlatformZone> zone;
  std::optional<detail::FoundZone> found;
};

LocalCache& local_cache() {
  static LocalCache cache;
  return cache;
}

// What the local zone follows, read now.
struct LocalKey {
  const char* tz = nullptr;  // TZ, when set
  FileMark file;             // /etc/localtime, when TZ is not set
};

LocalKey local_key() {
  LocalKey key;
  key.tz = std::getenv("TZ");
  if (key.tz == nullptr) key.file = mark_localtime();
  return key;
}

bool holds(const LocalCache& cache, const LocalKey& key) {
  return cache.valid && cache.from_tz == (key.tz != nullptr) &&
         (key.tz != nullptr ? cache.tz == key.tz : cache.file == key.file);
}

// Under the unique lock: the cache now stands for `key`.
void hold(LocalCache& cache, const LocalKey& key) {
  if (holds(cache, key)) return;
  cache.valid = true;
  cache.from_tz = key.tz != nullptr;
  cache.tz = key.tz != nullptr ? key.tz : "";
  cache.file = key.file;
  cache.zone.reset();
  cache.found.reset();
}

PlatformZone local_zone() {
  LocalCache& cache = local_cache();
  const LocalKey key = local_key();
  {
    std::shared_lock lock(cache.mutex);
    if (holds(cache, key) && cache.zone) return *cache.zone;
  }
  const PlatformZone found = key.tz != nullptr ? zone_from_tz(key.tz) : zone_from_localtime();
  std::unique_lock lock(cache.mutex);
  hold(cache, key);
  cache.zone = found;
  return found;
}

std::optional<int32_t> offset_in(const detail::FoundZone& zone, int64_t seconds) {
  switch (zone.kind) {
    case detail::FoundZone::Kind::Missing:
      return 0;
    case detail::FoundZone::Kind::File:
      return detail::zone_file_offset(zone.file, seconds);
    case detail::FoundZone::Kind::Unsure:
      break;
  }
  return std::nullopt;
}

// The local zone's offset at `seconds` from its one zone file, without
// loading the zone database; none when only the database can tell.
std::optional<int32_t> file_offset_at(int64_t seconds) {
  try {
    LocalCache& cache = local_cache();
    const LocalKey key = local_key();
    {
      std::shared_lock lock(cache.mutex);
      if (holds(cache, key) && cache.found) return offset_in(*cache.found, seconds);
    }
    detail::FoundZone found = key.tz != nullptr ? file_zone_from_tz(key.tz) : detail::linked_local_zone();
    std::unique_lock lock(cache.mutex);
    hold(cache, key);
    cache.found = std::move(found);
    return offset_in(*cache.found, seconds);
  } catch (...) {
    return std::nullopt;
  }
}

// The offset of the ZONE override or the local zone at `seconds`; the same
// answer as zone().offset_at, loading the zone database only when the local
// zone's file cannot give it.
int32_t zone_offset_at(int64_t seconds) {
  if (auto z = ZONE.get()) return z->offset_at(seconds, 0);
  if (auto offset = file_offset_at(seconds)) return *offset;
  return local_zone().offset_at(seconds, 0);
}

struct OverrideState {
  std::shared_mutex mutex;
  std::optional<PlatformZone> zone;
};

// Function-local so that a clock used during static initialisation finds it built.
OverrideState& override_state() {
  static OverrideState state;
  return state;
}

}  // namespace


// ---- Calendar -------------------------------------------------------------

Ymd detail::civil_from_days(int64_t days) {
  const int64_t z = days + 719'468;
  const int64_t era = floor_div<int64_t>(z, 146'097);
  const int64_t doe = z - era * 146'097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// ---- PlatformZone ---------------------------------------------------------

std::optional<PlatformZone> PlatformZone::locate(std::string_view name) {
  const zones::Operations* ops = zones::operations();
  // Unknown name or no readable zone database.
  const date::time_zone* tz = ops ? ops->locate(name) : nullptr;
  if (tz == nullptr) return std::nullopt;
  return PlatformZone(tz);
}

// A zone other than the offset-0 one comes from the module, which is loaded.
std::string_view PlatformZone::name() const {
  return tz_ == nullptr ? std::string_view() : zones::operations()->name(tz_);
}

int32_t PlatformZone::offset_at(int64_t seconds, uint32_t /*nanos*/) const {
  // Zone transitions fall on whole seconds, so the nanoseconds never matter.
  if (tz_ == nullptr) return 0;
  try {
    zones::Span span;
    if (!zones::operations()->at_instant(tz_, seconds, &span)) return 0;
    return detail::zone_footer_offset(tz_, span.begin_s, span.end_s, span.offset_s, seconds).value_or(span.offset_s);
  } catch (...) {
    return 0;
  }
}

std::optional<Resolution> PlatformZone::resolve(int64_t year, uint32_t month, uint32_t day,
                                                uint32_t hour, uint32_t minute) const {
  if (tz_ == nullptr) return Resolution{};
  const int64_t secs = days_from_civil(year, month, day) * 86'400 + int64_t{hour} * 3600 +
                       int64_t{minute} * 60;
  try {
    zones::Wall wall;
    if (!zones::operations()->at_wall(tz_, secs, &wall)) return std::nullopt;
    const int32_t first = wall.first.offset_s;
    const int32_t second = wall.second.offset_s;
    switch (wall.kind) {
      case zones::Wall::Kind::Unique: {
        if (auto r = detail::zone_footer_resolve(tz_, wall.first.begin_s, wall.first.end_s, first, secs)) return r;
        return Resolution{Resolution::Kind::Unique, first, first};
      }
      case zones::Wall::Kind::Gap:
        return Resolution{Resolution::Kind::Gap, first, second};
      case zones::Wall::Kind::Fold:
        return Resolution{Resolution::Kind::Fold, first, second};
    }
  } catch (...) {
  }
  return std::nullopt;
}

// ---- Process-wide values --------------------------------------------------

std::optional<PlatformZone> ZoneOverride::get() const {
  OverrideState& s = override_state();
  std::shared_lock lock(s.mutex);
  return s.zone;
}

void ZoneOverride::set(std::optional<PlatformZone> zone) {
  OverrideState& s = override_state();
  std::unique_lock lock(s.mutex);
  s.zone = zone;
}

int64_t now_ms() {
  const int64_t pinned = NOW.load(std::memory_order_relaxed);
  if (pinned != UNPINNED) return pinned;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

PlatformZone zone() {
  if (auto z = ZONE.get()) return *z;
  return local_zone();
}

int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day) {
  const int64_t y = month < 3 ? sat_sub(year, 1) : year;
  const int64_t era = floor_div<int64_t>(y, 400);
  const int64_t yoe = floor_mod<int64_t>(y, 400);
  const int64_t mp = month < 3 ? int64_t{month} + 9 : int64_t{month} - 3;
  const int64_t doy = (153 * mp + 2) / 5 + int64_t{day} - 1;
  const int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  return sat_sub(sat_add(sat_mul(era, 146'097), doe), 719'468);
}

// ---- LocalClock -----------------------------------------------------------

LocalClock LocalClock::now() { return system(time::now_ms()); }

LocalClock LocalClock::system(int64_t ms) {
  const int64_t at = zoned(ms) ? ms : 0;
  const int32_t offset = zone_offset_at(floor_div<int64_t>(at, 1000));
  return LocalClock{ms, offset, Zone::System{}, HOUR12.load(std::memory_order_relaxed)};
}

LocalClock LocalClock::fixed(int64_t ms, int32_t offset_s, bool hour12) {
  return LocalClock{ms, offset_s, Zone::Fixed{offset_s}, hour12};
}

int64_t LocalClock::offset_ms(int64_t ms) const {
  if (const auto* f = std::get_if<Zone::Fixed>(&zone.v)) return int64_t{f->value} * 1000;
  if (!zoned(ms)) return int64_t{offset_s} * 1000;
  const int32_t s = zone_offset_at(floor_div<int64_t>(ms, 1000));
  return int64_t{s} * 1000;
}

namespace {

// The local day of ms and the ms into it. Wide arithmetic: ms may be anywhere.
std::pair<int64_t, int64_t> local_day(const LocalClock& clock, int64_t ms) {
  const __int128 local = static_cast<__int128>(ms) + clock.offset_ms(ms);
  const __int128 days = floor_div<__int128>(local, MS_PER_DAY);
  return {static_cast<int64_t>(days), static_cast<int64_t>(local - days * MS_PER_DAY)};
}

}  // namespace

Civil LocalClock::civil(int64_t ms) const {
  const auto [days, in_day] = local_day(*this, ms);
  const Ymd ymd = civil_from_days(days);
  return Civil{
      .year = ymd.year,
      .month = ymd.month,
      .day = ymd.day,
      .weekday = static_cast<uint32_t>(floor_mod<int64_t>(days + 3, 7)),
      .hour = static_cast<uint32_t>(in_day / MS_PER_HOUR),
      .minute = static_cast<uint32_t>(in_day % MS_PER_HOUR / MS_PER_MINUTE),
  };
}

int64_t LocalClock::instant(int64_t days, uint32_t hour, uint32_t minute) const {
  // The wall time read as if it were UTC.
  const int64_t wall = sat_add(sat_add(sat_mul(days, MS_PER_DAY), int64_t{hour} * MS_PER_HOUR),
                               int64_t{minute} * MS_PER_MINUTE);

  if (std::holds_alternative<Zone::System>(zone.v) && hour < 24 && minute < 60 &&
      days > -10'000'000 && days < 10'000'000) {
    const Ymd ymd = civil_from_days(days);
    if (ymd.year >= -9999 && ymd.year <= 9999) {
      if (auto r = time::zone().resolve(ymd.year, ymd.month, ymd.day, hour, minute)) {
        // A gap takes the offset before it, a fold its earlier instant: both
        // are the offset in force before the change.
        const int64_t local_s = days * 86'400 + int64_t{hour} * 3600 + int64_t{minute} * 60;
        const int64_t ms = (local_s - r->before) * 1000;
        if (zoned(ms)) return ms;
      }
    }
  }
  // Two passes converge for a constant offset and are close enough elsewhere.
  return sat_sub(wall, offset_ms(sat_sub(wall, offset_ms(wall))));
}

int64_t LocalClock::start_of_day(int64_t ms) const { return instant(local_day(*this, ms).first, 0, 0); }

int64_t LocalClock::day_start(int64_t ms, int64_t n) const {
  return instant(sat_add(local_day(*this, ms).first, n), 0, 0);
}

int64_t LocalClock::day_of(int64_t ms) const { return local_day(*this, ms).first; }

}  // namespace orvel_core::time
