#include "orvel_server/mesh/core.hpp"

#include <algorithm>
#include <cstdio>

#include "orvel_api/mesh_reach.hpp"
#include "orvel_mesh/mesh.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/hub/hub.hpp"
#include "orvel_server/mesh/join/invites.hpp"
#include "orvel_server/mesh/join/offers.hpp"
#include "orvel_server/mesh/listener.hpp"
#include "orvel_server/mesh/peers/table.hpp"

namespace orvel_server::mesh {

namespace {

namespace id = orvel_mesh::identity;
namespace list = orvel_mesh::list;
namespace ip = boost::asio::ip;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kAhead = 300'000;
constexpr std::int64_t kCompareWrite = 600'000;

bool in_tailnet(const ip::address& a) {
  if (!a.is_v4()) return false;
  return (a.to_v4().to_uint() & 0xFFC00000u) == 0x64400000u;  // 100.64.0.0/10
}

std::string socket_text(const Core::Endpoint& e) {
  const auto a = e.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(e.port());
}

}  // namespace

Core::Core(asio::any_io_executor runtime, std::filesystem::path dir, std::string version, reach::Computer computer,
           State state)
    : runtime_(std::move(runtime)),
      dir_(std::move(dir)),
      version_(std::move(version)),
      computer_(std::move(computer)),
      state_(std::move(state)),
      change_tx_(orvel_core::task::watch<std::uint64_t>(0).first),
      bound_tx_(orvel_core::task::watch<std::uint64_t>(0).first),
      peers_(std::make_unique<peers::Table>()),
      invites_(std::make_unique<join::Invites>()),
      offers_(std::make_unique<join::Offers>()),
      joining_(std::make_unique<orvel_core::task::Semaphore>(1)) {}

// The keep-in-touch tasks hold the state only weakly; they are aborted here.
Core::~Core() { peers_->clear(); }

std::shared_ptr<Core> Core::make(asio::any_io_executor runtime, std::filesystem::path profile, std::string version,
                                 reach::Computer computer, bool copied, bool confirmed) {
  computer.name = orvel_api::mesh::clean(computer.name);
  auto got = opened(profile, computer, copied, confirmed);
  State state = got ? State(std::move(*got)) : State(got.error());
  if (!got && got.error() != OffReason::Unsupported)
    std::fprintf(stderr, "orvel: no other servers here (%s)\n", std::string(word(got.error())).c_str());
  return std::make_shared<Core>(std::move(runtime), std::move(profile), std::move(version), std::move(computer),
                                std::move(state));
}

asio::awaitable<std::shared_ptr<Core>> Core::open(asio::any_io_executor runtime, std::filesystem::path profile,
                                                  std::string version, bool copied, bool confirmed) {
  auto computer = reach::computer();
  co_return make(std::move(runtime), std::move(profile), std::move(version), std::move(computer), copied,
                 confirmed);
}

// ---- queries ----

std::optional<std::string> Core::id() const {
  return with([](const Own& own) { return own.id(); });
}

std::optional<OffReason> Core::off() const {
  std::lock_guard lock(state_mutex_);
  if (const auto* r = std::get_if<OffReason>(&state_)) return *r;
  return std::nullopt;
}

std::optional<bool> Core::lone() const {
  return with([](const Own& own) {
    if (own.removed) return true;
    if (!own.others().empty()) return false;
    return std::none_of(own.list.settled_devices.begin(), own.list.settled_devices.end(),
                        [](const auto& d) { return !d.removed_ms; });
  });
}

std::string Core::name() const {
  auto stored = with([](const Own& own) { return own.name; });
  if (stored && *stored) return **stored;
  return computer_.name;
}

std::optional<orvel_api::mesh::Reach> Core::reach() const {
  return with([](const Own& own) { return own.reach; });
}

std::optional<std::string> Core::list_bytes() const {
  auto bytes = with([](const Own& own) -> std::optional<std::string> {
    if (own.removed) return std::nullopt;
    return own.list.to_bytes();
  });
  return bytes ? *bytes : std::nullopt;
}

std::optional<std::string> Core::digest() const {
  auto bytes = list_bytes();
  if (!bytes) return std::nullopt;
  const auto d = orvel_mesh::sha256({orvel_mesh::bytes_of(*bytes)});
  return id::base64url(std::span<const std::uint8_t>(d.data(), d.size()));
}

std::optional<std::string> Core::member(const id::PublicKey& key) const {
  auto found = with([&](const Own& own) -> std::optional<std::string> {
    if (own.removed || key == own.identity->public_key()) return std::nullopt;
    for (const auto& s : own.list.settled_servers)
      if (s.key == key) return std::string(s.id);
    return std::nullopt;
  });
  return found ? *found : std::nullopt;
}

bool Core::is_member(std::string_view server) const {
  return with([&](const Own& own) {
           if (own.removed || server == own.id()) return false;
           return std::any_of(own.list.settled_servers.begin(), own.list.settled_servers.end(),
                              [&](const auto& s) { return s.id == server; });
         })
      .value_or(false);
}

std::optional<orvel_mesh::list::Device> Core::device(std::string_view device_id) const {
  auto found = with([&](const Own& own) -> std::optional<orvel_mesh::list::Device> {
    if (own.removed) return std::nullopt;
    for (const auto& d : own.list.settled_devices)
      if (d.id == device_id && !d.removed_ms) return d;
    return std::nullopt;
  });
  return found ? *found : std::nullopt;
}

bool Core::device_with(const id::PublicKey& key) const {
  // Removed devices leave the settled view; their entries or tombstones
  // keep the key.
  return with([&](const Own& own) {
           const auto& l = own.list;
           return std::any_of(l.devices.begin(), l.devices.end(), [&](const auto& d) { return d.body.key == key; }) ||
                  std::any_of(l.tombstones.begin(), l.tombstones.end(), [&](const auto& t) {
                    return t.key == key && !list::is_server_id(t.id);
                  });
         })
      .value_or(false);
}

std::shared_ptr<const http::Served> Core::served() const {
  std::lock_guard lock(served_mutex_);
  return served_.lock();
}

std::optional<orvel_engine::mesh::MeshHandle> Core::engine() const {
  auto s = served();
  if (!s || !s->hub) return std::nullopt;
  return s->hub->mesh();
}

std::vector<std::string> Core::listening() const {
  std::lock_guard lock(bound_mutex_);
  std::vector<std::string> out;
  for (const auto& e : bound_) out.push_back(socket_text(e));
  return out;
}

std::vector<std::string> Core::own_addresses() const {
  std::lock_guard lock(bound_mutex_);
  std::vector<std::string> first, rest;
  for (const auto& e : bound_) (in_tailnet(e.address()) ? first : rest).push_back("wss://" + socket_text(e));
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

bool Core::listens_at(std::string_view host, std::optional<std::uint16_t> port) const {
  boost::system::error_code ec;
  const auto a = ip::make_address_v4(std::string(host), ec);
  if (ec) return false;
  const std::uint16_t want = port.value_or(443);
  std::lock_guard lock(bound_mutex_);
  return std::any_of(bound_.begin(), bound_.end(), [&](const Endpoint& e) {
    return e.address().is_v4() && e.address().to_v4() == a && e.port() == want;
  });
}

bool Core::wants_listener() const {
  auto has_peers = with([](const Own& own) {
    if (own.removed) return false;
    if (!own.others().empty()) return true;
    return std::any_of(own.list.settled_devices.begin(), own.list.settled_devices.end(),
                       [](const auto& d) { return !d.removed_ms; });
  });
  if (!has_peers) return false;
  if (*has_peers) return true;
  return invites_->live() || offers_->offering();
}

bool Core::engine_may_ask() const {
  std::lock_guard lock(state_mutex_);
  if (std::holds_alternative<Own>(state_)) return true;
  const auto r = std::get<OffReason>(state_);
  return r == OffReason::OtherComputer || r == OffReason::Unreadable;
}

std::optional<std::int64_t> Core::vouches_until() const {
  auto until = with([](const Own& own) -> std::optional<std::int64_t> {
    if (own.removed) return std::nullopt;
    const std::int64_t now = now_ms();
    std::int64_t end = 0;
    if (own.others().empty()) {
      end = now + kDay;
    } else {
      if (!own.compared_ms || *own.compared_ms > now + kAhead) return std::nullopt;
      end = std::min(now, *own.compared_ms) + kDay;
    }
    if (end <= now) return std::nullopt;
    return std::max<std::int64_t>(0, end / 1000);
  });
  return until ? *until : std::nullopt;
}

std::optional<orvel_api::mesh::Address> Core::address(std::string_view text, bool lan) {
  auto a = orvel_api::mesh::address(text);
  if (!a) return std::nullopt;
  if (a->via == orvel_api::mesh::Via::Lan && !lan) return std::nullopt;
  return a;
}

// ---- setters ----

orvel_core::Result<void, IoError> Core::commit_locked(Own& own) {
  auto saved = save(dir_, own);
  own.unsaved = !saved;
  if (saved) own.saved_compared_ms = own.compared_ms;
  return saved;
}

orvel_core::Result<void, IoError> Core::commit(std::unique_lock<std::mutex>& lock, Own& own,
                                               const std::vector<std::string>& gone) {
  if (!own.self()) own.removed = true;
  auto saved = commit_locked(own);
  lock.unlock();
  after_change(gone);
  return saved;
}

void Core::compared() {
  std::lock_guard lock(state_mutex_);
  auto* own = own_locked();
  if (!own) return;
  own->compared_ms = now_ms();
  const bool far = !own->saved_compared_ms || *own->compared_ms - *own->saved_compared_ms >= kCompareWrite ||
                   *own->saved_compared_ms - *own->compared_ms >= kCompareWrite;
  if (far) (void)commit_locked(*own);
}

void Core::save_again() {
  std::lock_guard lock(state_mutex_);
  auto* own = own_locked();
  if (own && own->unsaved) (void)commit_locked(*own);
}

std::optional<orvel_core::Result<void, IoError>> Core::set_reach(bool tailnet, bool lan) {
  std::unique_lock lock(state_mutex_);
  auto* own = own_locked();
  if (!own) return std::nullopt;
  own->reach = {.tailnet = tailnet, .lan = lan};
  return commit(lock, *own, {});
}

void Core::set_bound(std::vector<Endpoint> bound) {
  {
    std::lock_guard lock(bound_mutex_);
    if (bound == bound_) return;
    bound_ = std::move(bound);
  }
  bound_tx_.send_if_modified([](std::uint64_t& n) {
    ++n;
    return true;
  });
  say_facts();
  const bool any = !listening().empty();
  const bool usable = with([](const Own& own) { return !own.removed; }).value_or(false);
  if (any && usable) peers_->nudge_all();
}

void Core::set_served(std::weak_ptr<const http::Served> served) {
  std::lock_guard lock(served_mutex_);
  if (served_set_) return;
  served_ = std::move(served);
  served_set_ = true;
}

std::optional<OffReason> Core::ready() {
  std::unique_lock lock(state_mutex_);
  bool reopened = false;
  std::optional<Own> old;
  if (const auto* reason = std::get_if<OffReason>(&state_)) {
    switch (*reason) {
      case OffReason::Unreadable: {
        auto again = opened(dir_, computer_, false, false);
        if (again) {
          state_ = std::move(*again);
          reopened = true;
        }
        break;
      }
      case OffReason::OtherComputer: break;
      default: return *reason;
    }
  }
  if (auto* own = own_locked()) {
    if (!own->removed) {
      lock.unlock();
      if (reopened) begun();
      return std::nullopt;
    }
    old = std::move(*own);
  }
  auto fresh = begin(dir_, computer_);
  if (!fresh) {
    if (old) state_ = std::move(*old);
    return fresh.error();
  }
  if (old) {
    fresh->list.resume(old->list.version + 1);
    fresh->name = old->name;
    fresh->reach = old->reach;
  }
  state_ = std::move(*fresh);
  lock.unlock();
  begun();
  return std::nullopt;
}

void Core::begun() {
  if (auto s = served(); s && s->hub) s->hub->set_server(id());
  after_change({});
}

}  // namespace orvel_server::mesh
