// A zone file read on its own: the names the zone database lists, and the
// transitions the zone library keeps of a TZif file.

#include "orvel_core/zone_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "orvel_core/time.hpp"
#include "orvel_core/time_footer.hpp"

namespace orvel_core::time::detail {

namespace {

// The library starts every zone on the first day of its first year (-32767-01-01)
// with the first standard-time type, and ends the last interval on the last
// day of its last year (32767-12-31).
constexpr int64_t kFirstSecond = -1'096'193'865'600;
constexpr int64_t kLastSecond = 971'890'876'800;

// The folder entries the database leaves out of its list of zones, at any
// depth: besides these, hidden entries and those beginning with "posix". Any
// other entry is looked at as a zone file; one that is not TZif is left to
// the library.
constexpr std::array<std::string_view, 9> kNotZones = {
    "Factory",   "iso3166.tab", "right",       "version",          "zone.tab",
    "zone1970.tab", "tzdata.zi", "leapseconds", "leap-seconds.list"};

bool listed_entry(std::string_view entry) {
  if (entry.empty() || entry.front() == '.' || entry.starts_with("posix")) return false;
  return std::find(kNotZones.begin(), kNotZones.end(), entry) == kNotZones.end();
}

// Whether every step of the name is one the database's walk of the zoneinfo
// folder would take.
bool listed_name(std::string_view name) {
  if (name.empty()) return false;
  for (;;) {
    const size_t slash = name.find('/');
    if (!listed_entry(name.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

int64_t read_be(std::string_view data, size_t at, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(data[at + i]);
  // Sign-extend from the field's width.
  const unsigned shift = static_cast<unsigned>(64 - 8 * bytes);
  return static_cast<int64_t>(v << shift) >> shift;
}

constexpr size_t kHeader = 44;

struct Type {
  int32_t offset = 0;
  bool dst = false;
  std::string_view abbrev;
  bool operator==(const Type&) const = default;
};

}  // namespace

ZoneFile zero_zone() { return ZoneFile{{kFirstSecond}, {0}, std::nullopt}; }

std::optional<ZoneFile> parse_zone_file(std::string_view data) {
  if (data.size() < kHeader) return std::nullopt;
  const char version = data[4];
  if (version != '\0' && (version < '2' || version > '4')) return std::nullopt;
  const auto first = tzif_block(data, 0, 4);
  if (!first) return std::nullopt;
  size_t at = 0;
  size_t time_size = 4;
  TzifCounts c = first->first;
  if (version != '\0') {
    const auto second = tzif_block(data, first->second, 8);
    if (!second || data[first->second + 4] != version) return std::nullopt;
    at = first->second;
    time_size = 8;
    c = second->first;
  }
  if (c.leap != 0 || c.type == 0) return std::nullopt;

  size_t p = at + kHeader;
  std::vector<std::pair<int64_t, size_t>> transitions;
  transitions.reserve(c.time + 1);
  for (uint64_t i = 0; i < c.time; ++i, p += time_size) transitions.emplace_back(read_be(data, p, time_size), 0);
  for (auto& t : transitions) {
    t.second = static_cast<unsigned char>(data[p++]);
    if (t.second >= c.type) return std::nullopt;
  }
  const std::string_view chars = data.substr(p + c.type * 6, c.chars);
  std::vector<Type> types;
  types.reserve(c.type);
  for (uint64_t i = 0; i < c.type; ++i, p += 6) {
    const auto abbrev_at = static_cast<unsigned char>(data[p + 5]);
    if (abbrev_at > chars.size()) return std::nullopt;
    std::string_view abbrev = chars.substr(abbrev_at);
    abbrev = abbrev.substr(0, abbrev.find('\0'));
    types.push_back(Type{static_cast<int32_t>(read_be(data, p, 4)), data[p + 4] != 0, abbrev});
  }

  // Before the first transition the first standard-time type holds.
  if (transitions.empty() || transitions.front().first != kFirstSecond) {
    const auto standard = std::find_if(types.begin(), types.end(), [](const Type& t) { return !t.dst; });
    const size_t type = standard == types.end() ? 0 : static_cast<size_t>(standard - types.begin());
    transitions.insert(transitions.begin(), {kFirstSecond, type});
  }

  ZoneFile zone;
  for (size_t i = 0; i < transitions.size(); ++i) {
    // A transition to the same type as the one before it is no transition.
    if (i > 0 && types[transitions[i].second] == types[transitions[i - 1].second]) continue;
    zone.at.push_back(transitions[i].first);
    zone.offsets.push_back(types[transitions[i].second].offset);
  }
  if (auto footer = tzif_footer(data)) zone.footer = std::move(*footer);
  return zone;
}

int32_t zone_file_offset(const ZoneFile& zone, int64_t seconds) {
  const auto next = std::upper_bound(zone.at.begin(), zone.at.end(), seconds);
  if (next == zone.at.begin()) return zone.offsets.empty() ? 0 : zone.offsets.front();
  const auto i = static_cast<size_t>(next - zone.at.begin()) - 1;
  const int64_t end = next == zone.at.end() ? kLastSecond : *next;
  if (zone.footer && end > OPEN_END_S) {
    if (auto r = footer_offset_at(*zone.footer, zone.at[i], zone.offsets[i], seconds)) return *r;
  }
  return zone.offsets[i];
}

FoundZone named_zone(std::string_view name) {
  using Kind = FoundZone::Kind;
  if (!listed_name(name)) return {Kind::Missing, {}};
  const std::string path = zoneinfo_dir() + "/" + std::string(name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Nothing there: not listed. A dangling link is listed but cannot be read.
    if (errno == ENOENT || errno == ENOTDIR) {
      struct stat link {};
      if (::lstat(path.c_str(), &link) != 0) return {Kind::Missing, {}};
    }
    return {Kind::Unsure, {}};
  }
  if (S_ISDIR(st.st_mode)) return {Kind::Missing, {}};
  if (!S_ISREG(st.st_mode)) return {Kind::Unsure, {}};
  const auto data = read_zone_file(path);
  if (!data) return {Kind::Unsure, {}};
  auto file = parse_zone_file(*data);
  if (!file) return {Kind::Unsure, {}};
  return {Kind::File, std::move(*file)};
}

FoundZone linked_local_zone() {
  using Kind = FoundZone::Kind;
  constexpr const char* kLocal = "/etc/localtime";
  struct stat st {};
  if (::lstat(kLocal, &st) != 0 || !S_ISLNK(st.st_mode) || st.st_size <= 0) return {Kind::Unsure, {}};
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(kLocal, nullptr), &std::free);
  if (!real) return {Kind::Missing, {}};
  const std::string_view path(real.get());
  const size_t folder = path.rfind("zoneinfo");
  if (folder == std::string_view::npos) return {Kind::Missing, {}};
  const size_t slash = path.find('/', folder);
  if (slash == std::string_view::npos) return {Kind::Missing, {}};
  const std::string_view name = path.substr(slash + 1);
  // For such a target the library reads the link's own text instead.
  if (name.starts_with("posix")) return {Kind::Unsure, {}};
  return named_zone(name);
}

}  // namespace orvel_core::time::detail
