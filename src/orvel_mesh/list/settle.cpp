// Settling a membership list: the one order of its entries, and who belongs.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "orvel_mesh/list/records.hpp"

namespace orvel_mesh::list {

namespace {

using Key = std::array<std::uint8_t, 65>;
using Ids = std::set<std::string>;

// The mark of a removed id that no removal gives a time.
constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::max();

// Sorts by `less` (stably) and keeps the first of every run of neighbours
// that are `same`.
template <class T, class Less, class Same>
void normalize(std::vector<T>& entries, Less less, Same same) {
  std::stable_sort(entries.begin(), entries.end(), less);
  entries.erase(std::unique(entries.begin(), entries.end(), same), entries.end());
}

void normal_form(List& list) {
  normalize(
      list.servers,
      [](const Signed<ServerBody>& a, const Signed<ServerBody>& b) {
        return std::tie(a.body.id, a.body.added_by, a.body.name, a.body.kind, a.sig) <
               std::tie(b.body.id, b.body.added_by, b.body.name, b.body.kind, b.sig);
      },
      [](const Signed<ServerBody>& a, const Signed<ServerBody>& b) {
        return a.body.id == b.body.id && a.body.added_by == b.body.added_by && a.body.key == b.body.key;
      });
  normalize(
      list.devices,
      [](const Signed<DeviceBody>& a, const Signed<DeviceBody>& b) {
        return std::tie(a.body.id, a.body.added_by, a.body.key.bytes, a.body.name, a.sig) <
               std::tie(b.body.id, b.body.added_by, b.body.key.bytes, b.body.name, b.sig);
      },
      [](const Signed<DeviceBody>& a, const Signed<DeviceBody>& b) {
        return a.body.id == b.body.id && a.body.added_by == b.body.added_by && a.body.key == b.body.key;
      });
  std::stable_sort(list.facts.begin(), list.facts.end(),
                   [](const Signed<FactsBody>& a, const Signed<FactsBody>& b) { return a.body.id < b.body.id; });
  normalize(
      list.preferences,
      [](const Signed<PreferBody>& a, const Signed<PreferBody>& b) {
        // The latest statement first.
        return std::tie(a.body.account, a.body.by, b.body.at_ms, a.sig) <
               std::tie(b.body.account, b.body.by, a.body.at_ms, b.sig);
      },
      [](const Signed<PreferBody>& a, const Signed<PreferBody>& b) {
        return a.body.account == b.body.account && a.body.by == b.body.by;
      });
  // The keep ids of each removal, sorted once.
  std::vector<std::pair<std::vector<std::string>, Signed<RemovalBody>>> removals;
  removals.reserve(list.removals.size());
  for (auto& r : list.removals) removals.emplace_back(normalized_keep(r.body.keep), std::move(r));
  using Removal = std::pair<std::vector<std::string>, Signed<RemovalBody>>;
  normalize(
      removals,
      [](const Removal& a, const Removal& b) {
        const auto ka = a.first.size();
        const auto kb = b.first.size();
        return std::tie(a.second.body.id, a.second.body.by, ka, a.first, a.second.sig) <
               std::tie(b.second.body.id, b.second.body.by, kb, b.first, b.second.sig);
      },
      [](const Removal& a, const Removal& b) {
        return a.second.body.id == b.second.body.id && a.second.body.by == b.second.body.by;
      });
  list.removals.clear();
  for (auto& r : removals) list.removals.push_back(std::move(r.second));
  std::erase_if(list.tombstones, [](const Tombstone& t) { return !tombstone_ok(t); });
  normalize(
      list.tombstones,
      [](const Tombstone& a, const Tombstone& b) { return std::tie(a.id, a.key.bytes) < std::tie(b.id, b.key.bytes); },
      [](const Tombstone& a, const Tombstone& b) { return a.id == b.id; });
}

// The working values of one settling run.
struct Run {
  const List& list;
  Ids targets;
  // The removals of each target, in list order.
  std::map<std::string, std::vector<const RemovalBody*>> removals_of;
  std::map<std::string, std::int64_t> removal_time;
  std::set<Key> server_keys;
  Ids blocked;
  std::map<std::string, bool> support;
  Ids live_servers;
  Ids live_devices;

  explicit Run(const List& l) : list(l) {}

  bool clean(const std::string& id) const {
    const auto it = support.find(id);
    return it != support.end() && it->second && !targets.contains(id) && !blocked.contains(id);
  }

  void index_removals();
  void duels();
  void block_shared_keys();
  void vouch();
  bool block_lost();
  Ids removed() const;
  void carry_times(const Ids& removed);
};

void Run::index_removals() {
  for (const auto& r : list.removals) {
    targets.insert(r.body.id);
    removals_of[r.body.id].push_back(&r.body);
    auto [it, fresh] = removal_time.try_emplace(r.body.id, r.body.at_ms);
    if (!fresh) it->second = std::min(it->second, r.body.at_ms);
  }
}

// Two servers that removed each other: what one side keeps and the other
// does not cannot stay.
void Run::duels() {
  std::map<std::pair<std::string, std::string>, std::vector<RemovalBody>> by_pair;
  for (const auto& r : list.removals) by_pair[{r.body.by, r.body.id}].push_back(r.body);
  for (const auto& [pair, first] : by_pair) {
    const auto& [a, b] = pair;
    if (!(a < b)) continue;
    const auto other = by_pair.find({b, a});
    if (other == by_pair.end()) continue;
    const std::vector<RemovalBody>& second = other->second;
    const Ids first_keep = common_keep(first);
    const Ids second_keep = common_keep(second);
    std::int64_t time = kNoTime;
    for (const auto& r : first) time = std::min(time, r.at_ms);
    for (const auto& r : second) time = std::min(time, r.at_ms);
    Ids split;
    std::set_symmetric_difference(first_keep.begin(), first_keep.end(), second_keep.begin(), second_keep.end(),
                                  std::inserter(split, split.end()));
    for (const std::string& id : split) {
      auto [it, fresh] = removal_time.try_emplace(id, time);
      if (!fresh) it->second = std::min(it->second, time);
      blocked.insert(id);
    }
  }
}

void Run::block_shared_keys() {
  for (const auto& s : list.servers) server_keys.insert(s.body.key.bytes);
  for (const auto& t : list.tombstones) {
    if (is_server_id(t.id)) server_keys.insert(t.key.bytes);
    blocked.insert(t.id);
  }
  for (const auto& d : list.devices)
    if (server_keys.contains(d.body.key.bytes)) blocked.insert(d.body.id);
}

// Who is reached from the founder, and so who is live.
void Run::vouch() {
  support.clear();
  for (const auto& s : list.servers) support[s.body.id] = false;
  const auto founder = std::find_if(list.servers.begin(), list.servers.end(),
                                    [](const Signed<ServerBody>& s) { return s.body.added_by == s.body.id; });
  if (founder != list.servers.end()) support[founder->body.id] = true;
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& entry : list.servers) {
      const ServerBody& s = entry.body;
      bool& reached = support[s.id];
      if (reached) continue;
      const std::string& voucher = s.added_by;
      bool yes = false;
      if (clean(voucher)) {
        yes = true;
      } else if (targets.contains(voucher)) {
        const auto& removals = removals_of.at(voucher);
        const bool all_keep = std::all_of(removals.begin(), removals.end(),
                                          [&](const RemovalBody* r) { return keep_set(*r).contains(s.id); });
        if (all_keep) {
          const auto it = support.find(voucher);
          yes = (it != support.end() && it->second) ||
                std::any_of(removals.begin(), removals.end(), [&](const RemovalBody* r) { return clean(r->by); });
        }
      }
      if (yes) {
        reached = true;
        changed = true;
      }
    }
  }
  live_servers.clear();
  for (const auto& s : list.servers)
    if (support[s.body.id] && !targets.contains(s.body.id) && !blocked.contains(s.body.id))
      live_servers.insert(s.body.id);
  live_devices.clear();
  for (const auto& d : list.devices)
    if (!targets.contains(d.body.id) && !blocked.contains(d.body.id) && live_servers.contains(d.body.added_by))
      live_devices.insert(d.body.id);
}

// Blocks every member whose key belongs to one that does not count; true
// when that blocked a new id.
bool Run::block_lost() {
  std::set<Key> lost;
  for (const auto& s : list.servers)
    if (!live_servers.contains(s.body.id)) lost.insert(s.body.key.bytes);
  for (const auto& d : list.devices)
    if (!live_devices.contains(d.body.id) && !server_keys.contains(d.body.key.bytes)) lost.insert(d.body.key.bytes);
  for (const auto& t : list.tombstones)
    if (is_server_id(t.id) || !server_keys.contains(t.key.bytes)) lost.insert(t.key.bytes);
  bool grew = false;
  for (const auto& s : list.servers)
    if (lost.contains(s.body.key.bytes)) grew |= blocked.insert(s.body.id).second;
  for (const auto& d : list.devices)
    if (lost.contains(d.body.key.bytes)) grew |= blocked.insert(d.body.id).second;
  return grew;
}

Ids Run::removed() const {
  Ids out = targets;
  out.insert(blocked.begin(), blocked.end());
  for (const auto& s : list.servers)
    if (!live_servers.contains(s.body.id)) out.insert(s.body.id);
  for (const auto& d : list.devices)
    if (!live_devices.contains(d.body.id)) out.insert(d.body.id);
  return out;
}

// A member that went with its voucher carries the voucher's removal time.
void Run::carry_times(const Ids& removed) {
  for (const std::string& id : removed) removal_time.try_emplace(id, kNoTime);
  const auto lower = [&](const std::string& id, std::int64_t t) {
    if (!removed.contains(id)) return false;
    std::int64_t& mine = removal_time[id];
    if (t >= mine) return false;
    mine = t;
    return true;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (const std::string& x : removed) {
      const std::int64_t t = removal_time[x];
      for (const auto& s : list.servers)
        if (s.body.added_by == x) changed |= lower(s.body.id, t);
      for (const auto& d : list.devices)
        if (d.body.added_by == x) changed |= lower(d.body.id, t);
    }
  }
}

}  // namespace

std::set<std::string> dead(const List& list) {
  std::set<std::string> out;
  for (const auto& r : list.removals) out.insert(r.body.id);
  for (const auto& t : list.tombstones) out.insert(t.id);
  return out;
}

void List::settle() {
  normal_form(*this);
  Run run(*this);
  run.index_removals();
  run.duels();
  run.block_shared_keys();
  do {
    run.vouch();
  } while (run.block_lost());
  const Ids gone_ids = run.removed();
  run.carry_times(gone_ids);
  removed_ids.assign(gone_ids.begin(), gone_ids.end());

  settled_servers.clear();
  for (auto at = servers.begin(); at != servers.end();) {
    const auto end = std::find_if(at, servers.end(), [&](const auto& s) { return s.body.id != at->body.id; });
    const std::string& id = at->body.id;
    if (run.live_servers.contains(id)) {
      auto chosen = std::find_if(at, end, [](const auto& s) { return s.body.added_by == s.body.id; });
      if (chosen == end)
        chosen = std::find_if(at, end, [&](const auto& s) { return run.live_servers.contains(s.body.added_by); });
      if (chosen == end) chosen = at;
      const ServerBody& body = chosen->body;
      Server server{.id = id, .name = body.name, .kind = body.kind, .key = body.key, .added_by = body.added_by,
                    .added_ms = body.added_ms, .facts = {}};
      const auto said = std::find_if(facts.begin(), facts.end(), [&](const auto& f) { return f.body.id == id; });
      if (said != facts.end()) {
        const FactsBody& f = said->body;
        server.facts = {.counter = f.counter, .name = f.name, .addresses = f.addresses, .version = f.version,
                        .protocol = f.protocol};
        server.name = f.name;
      }
      settled_servers.push_back(std::move(server));
    }
    at = end;
  }

  const Ids gone = dead(*this);
  settled_devices.clear();
  for (auto at = devices.begin(); at != devices.end();) {
    const auto end = std::find_if(at, devices.end(), [&](const auto& d) { return d.body.id != at->body.id; });
    const std::string& id = at->body.id;
    if (!gone.contains(id)) {
      auto chosen = std::find_if(at, end, [&](const auto& d) { return run.live_servers.contains(d.body.added_by); });
      if (chosen == end) chosen = at;
      const DeviceBody& body = chosen->body;
      Device device{.id = id, .name = body.name, .key = body.key, .added_by = body.added_by,
                    .added_ms = body.added_ms, .removed_ms = std::nullopt};
      if (!run.live_devices.contains(id)) {
        const auto time = run.removal_time.find(id);
        device.removed_ms = time == run.removal_time.end() || time->second == kNoTime ? 0 : time->second;
      }
      settled_devices.push_back(std::move(device));
    }
    at = end;
  }
}

}  // namespace orvel_mesh::list
