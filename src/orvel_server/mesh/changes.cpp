// The membership changes of the core: paired devices added and removed,
// other servers removed and told, a peer's copy merged, preferences, names
// and this server's facts signed; and the one step that spreads every change.

#include <algorithm>
#include <cstdio>
#include <set>

#include "orvel_api/mesh_reach.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/hub/hub.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_server/mesh/peers/client.hpp"
#include "orvel_server/mesh/peers/table.hpp"
#include "orvel_server/mesh/tls.hpp"
#include "orvel_server/pairing.hpp"

namespace orvel_server::mesh {

namespace {

namespace id = orvel_mesh::identity;
namespace list = orvel_mesh::list;
using orvel_core::Err;

constexpr auto kDeviceWindow = std::chrono::seconds(3600);
constexpr std::size_t kDeviceAddsPerHour = 16;
constexpr std::size_t kLiveDevices = 100;
constexpr auto kTellRemoved = std::chrono::seconds(8);

// Posts the list to a removed peer, pinned to its key; what comes back, or
// fails, is dropped.
boost::asio::awaitable<void> post_list(peers::Client client, std::string url, std::string me, std::string bytes) {
  peers::Call call{.method = peers::Method::Post,
                   .url = std::move(url),
                   .headers = {{"x-orvel-server", std::move(me)}},
                   .body = peers::Body{"application/octet-stream", std::move(bytes)},
                   .time_limit = kTellRemoved};
  auto answer = co_await client.send(std::move(call));
  (void)answer;
}


bool vouches(const list::List& l, std::string_view entry, const std::string& me) {
  const auto v = l.vouchers(entry);
  return std::find(v.begin(), v.end(), me) != v.end();
}

// The servers and devices this server is credited with bringing in.
std::set<std::string> credited(const Own& own) {
  const std::string me = own.id();
  std::set<std::string> out;
  for (const auto& s : own.list.settled_servers)
    if (s.id != me && s.added_by == me) out.insert(std::string(s.id));
  for (const auto& d : own.list.settled_devices)
    if (vouches(own.list, d.id, me)) out.insert(d.id);
  return out;
}

// Whether an announced address is "wss://" and an IPv4 socket address.
bool ipv4_address(const std::string& text) {
  constexpr std::string_view kPrefix = "wss://";
  if (!text.starts_with(kPrefix)) return false;
  const std::string_view rest = std::string_view(text).substr(kPrefix.size());
  if (rest.size() > 21) return false;
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v4(std::string(rest.substr(0, colon)), ec);
  if (ec) return false;
  const auto port = rest.substr(colon + 1);
  return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
    return c >= '0' && c <= '9';
  }) && std::stoul(std::string(port)) <= 65535;
}

}  // namespace

void Core::tell_removed(const peers::LastWord& word, std::string bytes) {
  if (!word.addr) return;
  const auto a = word.addr->address();
  const std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  std::string url = "https://" + host + ":" + std::to_string(word.addr->port()) + "/mesh/v1/list";
  orvel_core::task::spawn(runtime_, post_list(word.peer->client(), std::move(url), id().value_or(""),
                                              std::move(bytes)));
}

// ---- spreading ----

void Core::after_change(const std::vector<std::string>& gone) {
  const bool removed = with([](const Own& own) { return own.removed; }).value_or(false);
  if (removed) trust_lost();
  change_tx_.send_if_modified([](std::uint64_t& n) {
    ++n;
    return true;
  });
  auto served_now = served();
  if (served_now && served_now->hub && served_now->hub->mesh()) served_now->hub->mesh()->changed();
  peers_->reconcile(*this);
  listener_check_.notify_one();
  publish_check_.notify_one();
  peers_->nudge_all();
  if (removed || !served_now) return;
  std::vector<std::string> revoked;
  for (const auto& g : gone) {
    if (g.size() > 1 && g.starts_with("s_")) continue;
    auto r = served_now->auth->revoke(g);
    served_now->pairing->forget(r.ids);
    revoked.insert(revoked.end(), r.ids.begin(), r.ids.end());
  }
  if (!revoked.empty()) devices_gone(revoked);
}

void Core::trust_lost() {
  auto s = served();
  if (!s) return;
  for (const auto& device : s->auth->by_key()) {
    auto r = s->auth->revoke(device);
    s->pairing->forget(r.ids);
  }
}

// ---- devices ----

orvel_core::Result<void, DeviceRefusal> Core::add_device(std::string_view name, const id::PublicKey& key) {
  const std::string device = list::device_id(key);
  std::unique_lock lock(state_mutex_);
  auto* own = own_locked();
  if (!own || own->removed) return Err(DeviceRefusal::Off);
  if (key == own->identity->public_key()) return Err(DeviceRefusal::Key);
  for (const auto& s : own->list.settled_servers)
    if (s.key == key) return Err(DeviceRefusal::Key);
  const std::string me = own->id();
  const auto* known = own->list.device(device);
  if (known && vouches(own->list, device, me)) return {};
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(own->device_adds, [&](auto at) { return now - at >= kDeviceWindow; });
  if (own->device_adds.size() >= kDeviceAddsPerHour) return Err(DeviceRefusal::Many);
  if (!known) {
    const auto live = std::count_if(own->list.settled_devices.begin(), own->list.settled_devices.end(),
                                    [](const auto& d) { return !d.removed_ms; });
    if (static_cast<std::size_t>(live) >= kLiveDevices) return Err(DeviceRefusal::Many);
  }
  own->device_adds.push_back(now);
  list::Device body{.id = device,
                    .name = orvel_api::mesh::clean(name),
                    .key = key,
                    .added_by = me,
                    .added_ms = now_ms(),
                    .removed_ms = std::nullopt};
  if (!own->list.add_device(*own->identity, body)) return Err(DeviceRefusal::Key);
  (void)commit(lock, *own, {});
  return {};
}

std::optional<orvel_core::Result<void, IoError>> Core::remove_device(std::string_view device) {
  {
    std::lock_guard lock(state_mutex_);
    const auto* own = own_locked();
    if (!own || !own->list.device(device)) return std::nullopt;
  }
  std::unique_lock lock(state_mutex_);
  auto* own = own_locked();
  if (!own) return std::nullopt;
  auto gone = own->list.remove(*own->identity, device, {}, now_ms());
  return commit(lock, *own, gone);
}

void Core::devices_gone(const std::vector<std::string>& ids) {
  {
    std::lock_guard lock(state_mutex_);
    const auto* own = own_locked();
    if (!own) return;
    if (std::none_of(ids.begin(), ids.end(), [&](const auto& i) { return own->list.device(i); })) return;
  }
  std::unique_lock lock(state_mutex_);
  auto* own = own_locked();
  if (!own) return;
  std::vector<std::string> gone;
  const std::int64_t at = now_ms();
  for (const auto& i : ids) {
    if (!own->list.device(i)) continue;
    auto left = own->list.remove(*own->identity, i, {}, at);
    gone.insert(gone.end(), left.begin(), left.end());
  }
  std::erase_if(gone, [&](const auto& g) { return std::find(ids.begin(), ids.end(), g) != ids.end(); });
  (void)commit(lock, *own, gone);
}

void Core::own_devices_gone() {
  auto mine = with([](const Own& own) {
    std::vector<std::string> out;
    const std::string me = own.id();
    for (const auto& d : own.list.settled_devices)
      if (!d.removed_ms && vouches(own.list, d.id, me)) out.push_back(d.id);
    return out;
  });
  if (mine && !mine->empty()) devices_gone(*mine);
}

void Core::outlived() {
  auto s = served();
  if (!s) return;
  std::vector<std::string> gathered;
  for (const auto& device : s->auth->outlived()) {
    auto r = s->auth->revoke(device);
    s->pairing->forget(r.ids);
    gathered.insert(gathered.end(), r.ids.begin(), r.ids.end());
  }
  if (!gathered.empty()) devices_gone(gathered);
}

// ---- servers ----

void Core::told_removed() {
  std::unique_lock lock(state_mutex_);
  auto* own = own_locked();
  if (!own) return;
  own->removed = true;
  own->removed_by = only_other(*own);
  (void)commit(lock, *own, {});
}

bool Core::was_removed(std::string_view which) const {
  return with([&](const Own& own) { return own.list.removed(which); }).value_or(false);
}

RemovedServer Core::remove_server(std::string_view server, std::optional<std::vector<std::string>> keep) {
  RemovedServer result{RemoveOutcome::NothingDone, {}};
  if (!is_member(server)) return result;
  auto others = with([](const Own& own) {
                  std::vector<std::string> out;
                  for (const auto* s : own.others()) out.push_back(std::string(s->id));
                  return out;
                }).value_or(std::vector<std::string>{});
  std::vector<std::pair<std::string, peers::LastWord>> known;
  for (const auto& o : others)
    if (auto w = peers_->last_word(o)) known.emplace_back(o, std::move(*w));

  {
    std::unique_lock lock(state_mutex_);
    auto* own = own_locked();
    if (own) {
      std::vector<std::string> left;
      const std::int64_t at = now_ms();
      if (keep) {
        const auto leaving = own->list.cascade(server);
        std::vector<std::string> kept;
        for (const auto& k : *keep)
          if (own->list.server(k) && std::find(leaving.begin(), leaving.end(), k) == leaving.end())
            kept.push_back(k);
        left = own->list.remove(*own->identity, server, kept, at);
      } else {
        left = own->list.remove_cascading(*own->identity, server, at);
      }
      if (!own->list.removed(server)) {
        result.outcome = RemoveOutcome::NotRemoved;
      } else {
        result.outcome = RemoveOutcome::Done;
        result.saved = commit(lock, *own, left);
      }
    }
  }
  // The removed servers learn it from the new list, sent once each; those
  // still members hear of it from their keep-in-touch.
  if (auto bytes = list_bytes()) {
    for (const auto& [peer, word] : known) {
      if (is_member(peer)) continue;
      tell_removed(word, *bytes);
    }
  }
  return result;
}

orvel_core::Result<bool, MergeRefusal> Core::merge(std::string_view bytes) {
  if (auto current = list_bytes(); current && *current == bytes) {
    compared();
    return false;
  }
  std::unique_lock lock(state_mutex_);
  auto* own = own_locked();
  if (!own) return Err(MergeRefusal{MergeRefusal::Kind::Off});
  if (own->removed) return Err(MergeRefusal{MergeRefusal::Kind::Removed});
  const std::string me = own->id();
  const auto* before_self = own->self();
  const std::optional<std::uint64_t> counter_before =
      before_self ? std::optional<std::uint64_t>(before_self->facts.counter) : std::nullopt;
  const auto credited_before = credited(*own);

  auto merged = own->list.merge(bytes);
  if (!merged) return Err(MergeRefusal{MergeRefusal::Kind::List, merged.error()});
  own->compared_ms = now_ms();
  if (!merged->changed) return false;

  const auto* after_self = own->self();
  if (!after_self) {
    own->removed = true;
    std::optional<std::string> by;
    for (const auto& r : own->list.removals) {  // in settled order
      if (r.body.id != me) continue;
      if (const auto* remover = own->list.server(r.body.by)) by = display_name(*remover);
      break;
    }
    own->removed_by = by ? by : only_other(*own);
  }
  bool outdated = false;
  const auto credited_after = credited(*own);
  for (const auto& c : credited_after)
    if (!credited_before.contains(c)) outdated = true;
  if (counter_before && after_self && after_self->facts.counter > *counter_before) {
    list::Facts facts = after_self->facts;
    (void)own->list.say(*own->identity, std::move(facts));
    outdated = true;
  }
  (void)commit_locked(*own);
  lock.unlock();
  if (auto s = served(); outdated && s) {
    std::fputs("orvel: this profile is older than the other computers know it: nothing that was due goes out by itself\n",
               stderr);
    if (s->hub && s->hub->mesh()) s->hub->mesh()->restored();
  }
  after_change(merged->removed);
  return true;
}

orvel_core::Result<orvel_core::Result<void, IoError>, PreferRefusal> Core::prefer(
    std::string_view account, std::optional<std::string> server) {
  std::unique_lock lock(state_mutex_);
  auto* own = own_locked();
  if (!own) return Err(PreferRefusal::Off);
  if (server && !own->list.server(*server)) return Err(PreferRefusal::Refused);
  const auto chosen = server ? std::optional<std::string_view>(*server) : std::nullopt;
  if (!own->list.prefer(*own->identity, account, chosen, now_ms())) return Err(PreferRefusal::Refused);
  return commit(lock, *own, {});
}

std::optional<std::pair<std::string, orvel_core::Result<void, IoError>>> Core::rename(std::string_view wanted) {
  std::string cleaned = orvel_api::mesh::clean(wanted);
  std::unique_lock lock(state_mutex_);
  auto* own = own_locked();
  if (!own) return std::nullopt;
  own->name = cleaned;
  auto saved = commit(lock, *own, {});
  say_facts();
  return std::pair{std::move(cleaned), std::move(saved)};
}

void Core::say_facts() {
  auto listed = with([](const Own& own) -> std::optional<list::Facts> {
    if (own.removed) return std::nullopt;
    const auto* me = own.self();
    if (!me) return std::nullopt;
    return me->facts;
  });
  if (!listed || !*listed) return;
  const list::Facts& was = **listed;
  std::vector<std::string> addresses = own_addresses();
  if (addresses.empty())
    for (const auto& a : was.addresses)
      if (ipv4_address(a)) addresses.push_back(a);
  if (auto s = served()) {
    const auto status = s->remote.now();
    if (const auto* on = std::get_if<tunnel::On>(&status)) addresses.push_back("wss://" + on->host);
  }
  const std::string name_now = name();
  if (name_now == was.name && addresses == was.addresses && version_ == was.version && was.protocol == 1) return;
  std::unique_lock lock(state_mutex_);
  auto* own = own_locked();
  if (!own) return;
  list::Facts facts{.counter = 0, .name = name_now, .addresses = addresses, .version = version_, .protocol = 1};
  if (!own->list.say(*own->identity, std::move(facts))) return;
  (void)commit(lock, *own, {});
}

}  // namespace orvel_server::mesh
