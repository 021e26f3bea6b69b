// The edits through which this server changes its copy of the membership
// list, and the lookups on the settled views.

#include <algorithm>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "orvel_mesh/list/document.hpp"
#include "orvel_mesh/list/records.hpp"

namespace orvel_mesh::list {

using identity::Identity;
using orvel_core::Err;
using orvel_core::Result;

namespace {

constexpr std::size_t kMaxServers = 64;
constexpr std::size_t kMaxDevices = 512;
// Entries of one kind that one server may have vouched for.
constexpr std::size_t kMaxVouchedBy = 8;
// Accounts one server may state a preference for.
constexpr std::size_t kMaxPreferred = 8;
constexpr std::size_t kMaxKept = 64;

// `me` is a live server of the list and holds the key the list has for it.
Result<void, Error> member(const List& list, const Identity& me) {
  const ServerId self = me.id();
  const Server* found = list.server(self);
  if (!found) return Err(list.removed(self) ? Error::Removed : Error::Invalid);
  if (found->key != me.public_key()) return Err(Error::Invalid);
  return {};
}

// Whether a removal or a tombstone names `id`, or a tombstone holds `key`:
// such a member may not be added again.
bool taken_out(const List& list, std::string_view id, const PublicKey& key) {
  return std::any_of(list.removals.begin(), list.removals.end(), [&](const auto& r) { return r.body.id == id; }) ||
         std::any_of(list.tombstones.begin(), list.tombstones.end(),
                     [&](const Tombstone& t) { return t.id == id || t.key == key; });
}

// `body` signed by `me` for the list's mesh; none when it has no signed
// bytes or signing failed, either of which would leave an entry that no
// server can verify and a list that cannot be written.
template <class Body>
std::optional<Signed<Body>> signed_by(const Identity& me, std::string_view mesh, Body body) {
  if (!entry_bytes(mesh, body)) return std::nullopt;
  std::vector<std::uint8_t> sig = sign(me, mesh, body);
  if (sig.empty()) return std::nullopt;
  return Signed<Body>{.body = std::move(body), .sig = std::move(sig)};
}

std::uint64_t raised(std::uint64_t version) {
  return version == std::numeric_limits<std::uint64_t>::max() ? version : version + 1;
}

// Adds `body`, signed by `me`, in place of `*replaced` or at the end of
// `entries`, then settles and counts the change.
template <class Body>
Result<void, Error> commit(List& list, const Identity& me, std::vector<Signed<Body>>& entries, Body body,
                           Signed<Body>* replaced = nullptr) {
  auto entry = signed_by(me, list.mesh, std::move(body));
  if (!entry) return Err(Error::Invalid);
  if (replaced) {
    *replaced = std::move(*entry);
  } else {
    entries.push_back(std::move(*entry));
  }
  list.settle();
  list.version = raised(list.version);
  return {};
}

std::vector<std::string> newly(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::vector<std::string> out;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(out));
  return out;
}

}  // namespace

List List::found(const Identity& me, std::string_view name, Kind kind, std::int64_t added_ms) {
  const ServerId self = me.id();
  List list{.mesh = "m_" + self.substr(2), .version = 1};
  ServerBody body{.id = self, .name = clean_name(name), .kind = kind, .key = me.public_key(), .added_by = self,
                  .added_ms = added_ms};
  std::vector<std::uint8_t> sig = sign(me, list.mesh, body);
  list.servers.push_back({.body = std::move(body), .sig = std::move(sig)});
  list.settle();
  return list;
}

Result<void, Error> List::add_server(const Identity& me, Server server) {
  ORVEL_TRY(member(*this, me));
  const ServerId self = me.id();
  if (!server_key_ok(server) || server.added_by != self || server.id == self) return Err(Error::Invalid);
  if (taken_out(*this, server.id, server.key)) return Err(Error::Removed);
  ServerBody body{.id = std::move(server.id), .name = std::move(server.name), .kind = server.kind,
                  .key = server.key, .added_by = std::move(server.added_by), .added_ms = server.added_ms};
  for (const auto& s : servers)
    if (s.body.id == body.id && s.body.added_by == body.added_by) {
      if (s.body == body) return {};
      return Err(Error::Invalid);
    }
  const std::size_t mine =
      std::count_if(servers.begin(), servers.end(), [&](const auto& s) { return s.body.added_by == self; });
  const bool other_key = std::any_of(servers.begin(), servers.end(),
                                     [&](const auto& s) { return s.body.id == body.id && s.body.key != body.key; });
  if (other_key || servers.size() >= kMaxServers || mine >= kMaxVouchedBy) return Err(Error::Invalid);
  return commit(*this, me, servers, std::move(body));
}

Result<void, Error> List::add_device(const Identity& me, Device device) {
  ORVEL_TRY(member(*this, me));
  const ServerId self = me.id();
  if (!is_hex16(device.id) || device.id != device_id(device.key) || !name_ok(device.name) ||
      !is_server_id(device.added_by) || device.added_by != self || device.removed_ms)
    return Err(Error::Invalid);
  if (std::any_of(servers.begin(), servers.end(), [&](const auto& s) { return s.body.key == device.key; }))
    return Err(Error::Invalid);
  if (taken_out(*this, device.id, device.key)) return Err(Error::Removed);
  DeviceBody body{.id = std::move(device.id), .name = std::move(device.name), .key = device.key,
                  .added_by = std::move(device.added_by), .added_ms = device.added_ms};
  for (const auto& d : devices)
    if (d.body.id == body.id && d.body.added_by == body.added_by) {
      if (d.body == body) return {};
      return Err(Error::Invalid);
    }
  const std::size_t mine =
      std::count_if(devices.begin(), devices.end(), [&](const auto& d) { return d.body.added_by == self; });
  const bool other_key = std::any_of(devices.begin(), devices.end(),
                                     [&](const auto& d) { return d.body.id == body.id && d.body.key != body.key; });
  if (other_key || devices.size() >= kMaxDevices || mine >= kMaxVouchedBy) return Err(Error::Invalid);
  return commit(*this, me, devices, std::move(body));
}

Result<void, Error> List::say(const Identity& me, Facts said) {
  const ServerId self = me.id();
  if (removed(self)) return Err(Error::Removed);
  const auto entry = std::find_if(servers.begin(), servers.end(), [&](const auto& s) { return s.body.id == self; });
  if (entry == servers.end() || entry->body.key != me.public_key()) return Err(Error::Invalid);
  const auto earlier = std::find_if(facts.begin(), facts.end(), [&](const auto& f) { return f.body.id == self; });
  const std::uint64_t counter = earlier == facts.end() ? 0 : earlier->body.counter;
  if (counter == std::numeric_limits<std::uint64_t>::max()) return Err(Error::Invalid);
  FactsBody body{.id = self, .counter = counter + 1, .name = std::move(said.name),
                 .addresses = std::move(said.addresses), .version = std::move(said.version),
                 .protocol = said.protocol};
  if (!facts_body_ok(body)) return Err(Error::Invalid);
  return commit(*this, me, facts, std::move(body), earlier == facts.end() ? nullptr : &*earlier);
}

Result<void, Error> List::prefer(const Identity& me, std::string_view account,
                                 std::optional<std::string_view> chosen, std::int64_t at_ms) {
  ORVEL_TRY(member(*this, me));
  const ServerId self = me.id();
  PreferBody body{.account = std::string(account),
                  .server = chosen ? std::optional<ServerId>(std::string(*chosen)) : std::nullopt,
                  .by = self,
                  .at_ms = at_ms};
  if (!prefer_body_ok(body) || (chosen && !server(*chosen))) return Err(Error::Invalid);
  const std::size_t others = std::count_if(preferences.begin(), preferences.end(), [&](const auto& p) {
    return p.body.by == self && p.body.account != account;
  });
  if (others >= kMaxPreferred) return Err(Error::Invalid);
  const auto earlier = std::find_if(preferences.begin(), preferences.end(),
                                    [&](const auto& p) { return p.body.by == self && p.body.account == account; });
  if (earlier != preferences.end() && (earlier->body.at_ms > at_ms || earlier->body == body)) return {};
  return commit(*this, me, preferences, std::move(body), earlier == preferences.end() ? nullptr : &*earlier);
}

std::optional<std::string_view> List::preferred(std::string_view account) const {
  const PreferBody* winner = nullptr;
  const auto rank = [](const PreferBody& p) {
    const std::string_view to = p.server ? std::string_view(*p.server) : std::string_view();
    return std::make_tuple(p.at_ms, std::string_view(p.by), to);
  };
  for (const auto& p : preferences) {
    if (p.body.account != account || !server(p.body.by)) continue;
    // Of equal statements the later one in the list.
    if (!winner || !(rank(p.body) < rank(*winner))) winner = &p.body;
  }
  if (!winner || !winner->server || !server(*winner->server)) return std::nullopt;
  return std::string_view(*winner->server);
}

std::vector<std::string> List::remove(const Identity& me, std::string_view id, std::span<const std::string> keep,
                                      std::int64_t at_ms) {
  if (!member(*this, me)) return {};
  if (removed(id) || !(is_server_id(id) || is_hex16(id))) return {};
  for (const std::string& kept : keep)
    if (!is_server_id(kept) || !server(kept)) return {};
  // Sorted by bytes, each once.
  std::set<std::string> kept_ids(keep.begin(), keep.end());
  kept_ids.insert(me.id());
  if (kept_ids.size() > kMaxKept) return {};
  RemovalBody body{.id = std::string(id), .by = me.id(), .keep = {kept_ids.begin(), kept_ids.end()}, .at_ms = at_ms};
  const std::vector<std::string> before = removed_ids;
  if (!commit(*this, me, removals, std::move(body))) return {};
  return newly(before, removed_ids);
}

std::vector<std::string> List::remove_cascading(const Identity& me, std::string_view id, std::int64_t at_ms) {
  const std::vector<std::string> lost = cascade(id);
  std::vector<std::string> keep;
  for (const Server& s : settled_servers)
    if (!std::binary_search(lost.begin(), lost.end(), s.id)) keep.push_back(s.id);
  return remove(me, id, keep, at_ms);
}

std::vector<std::string> List::cascade(std::string_view id) const {
  if (!is_server_id(id) || !server(id)) return {};
  List copy = *this;
  // Unsigned: the copy is only settled, never written or checked.
  const std::string self(id);
  copy.removals.push_back({.body = {.id = self, .by = self, .keep = {self}, .at_ms = 0}, .sig = {}});
  copy.settle();
  std::vector<std::string> out;
  for (std::string& gone : copy.removed_ids)
    if (is_server_id(gone)) out.push_back(std::move(gone));
  return out;
}

std::vector<std::string> List::vouchers(std::string_view id) const {
  std::set<std::string> out;
  const auto take = [&](const auto& entries) {
    for (const auto& e : entries)
      if (e.body.id == id && server(e.body.added_by)) out.insert(e.body.added_by);
  };
  if (is_server_id(id)) {
    take(servers);
  } else if (is_hex16(id)) {
    take(devices);
  }
  return {out.begin(), out.end()};
}

bool List::removed(std::string_view id) const {
  return std::find(removed_ids.begin(), removed_ids.end(), id) != removed_ids.end();
}

const Device* List::device(std::string_view id) const {
  for (const Device& d : settled_devices)
    if (d.id == id && !d.removed_ms) return &d;
  return nullptr;
}

const Server* List::server(std::string_view id) const {
  for (const Server& s : settled_servers)
    if (s.id == id) return &s;
  return nullptr;
}

const Server* List::server_for_key(const PublicKey& key) const {
  for (const Server& s : settled_servers)
    if (s.key == key) return &s;
  return nullptr;
}

std::uint64_t List::resume(std::uint64_t at_least) {
  version = std::max(version, at_least);
  return version;
}

}  // namespace orvel_mesh::list
