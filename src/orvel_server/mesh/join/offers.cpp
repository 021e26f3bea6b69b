#include "orvel_server/mesh/join/offers.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <boost/asio/ip/address.hpp>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/tailnet.hpp"
#include "orvel_server/secrets.hpp"

namespace orvel_server::mesh::join {

namespace {

namespace task = orvel_core::task;
using std::chrono::seconds;

seconds whole(std::chrono::steady_clock::duration d) { return std::chrono::duration_cast<seconds>(d); }

// The tailnet's word on this computer's peers, from one tool; none when it
// cannot be run or says nothing that reads.
std::optional<std::vector<boost::asio::ip::address_v4>> ask_tool(const std::string& program) {
  auto printed = reach::say(program, {"status", "--json"});
  if (!printed) return std::nullopt;
  auto facts = reach::read_tailnet(*printed);
  if (!facts) return std::nullopt;
  return std::move(facts->peers);
}

// Keeps the hearers fresh while a window is open; one runs at a time.
asio::awaitable<void> refresh(std::shared_ptr<Core> core) {
  auto& offers = core->offers();
  for (;;) {
    {
      auto held = offers.lock();
      if (!held->open()) {
        held->refreshing = false;
        held->hearers.reset();
        held.unlock();
        core->listener_check().notify_one();
        co_return;
      }
    }
    auto read = [tools = offers.tools()] { return tailnet_peers(tools); };
    auto peers = co_await task::spawn_blocking(std::move(read));
    {
      auto held = offers.lock();
      held->hearers = std::move(peers);
    }
    co_await task::sleep(kTailnetEvery);
  }
}

}  // namespace

Offers::Held Offers::lock() {
  std::unique_lock hold(mutex_);
  State& s = state_;
  s.now = now();
  const bool offer_open = s.is_open(Window::Offer);
  for (auto& [id, pair] : s.pairs)
    if (pair.state == PairingState::Waiting && (pair.until <= s.now || (pair.incoming && !offer_open)))
      pair.end(PairingState::Expired, s.now);
  std::erase_if(s.pairs, [&](const auto& kv) { return kv.second.until <= s.now; });
  std::erase_if(s.found, [&](const auto& kv) { return whole(s.now - kv.second.seen) >= kFoundFor; });
  std::erase_if(s.codes, [&](const auto& kv) { return whole(s.now - kv.second.at) >= kCodesFor; });
  return Held(std::move(hold), s);
}

bool Offers::open() { return lock()->open(); }

bool Offers::offering() { return lock()->is_open(Window::Offer); }

bool Offers::may_hear(const boost::asio::ip::address& from) {
  auto held = lock();
  if (!held->is_open(Window::Offer) || !held->hearers || !from.is_v4()) return false;
  const auto v4 = from.to_v4();
  for (const auto& a : *held->hearers)
    if (a == v4) return true;
  return false;
}

bool Offers::unconfirmed(std::string_view code) {
  auto held = lock();
  auto c = held->codes.find(std::string(code));
  if (c == held->codes.end()) return false;
  auto p = held->pairs.find(c->second.pairing);
  if (p == held->pairs.end()) return true;
  return !p->second.confirmed_here;
}

TailnetTools Offers::tools() const {
  std::lock_guard hold(mutex_);
  return tools_;
}

void Offers::set_clock(std::function<Instant()> clock) {
  std::lock_guard hold(mutex_);
  clock_ = std::move(clock);
}

void Offers::set_tools(TailnetTools tools) {
  std::lock_guard hold(mutex_);
  tools_ = std::move(tools);
}

std::optional<std::string> random_id() {
  auto bytes = secrets::random_bytes(16);
  if (!bytes) return std::nullopt;
  return orvel_mesh::identity::base64url(*bytes);
}

std::optional<orvel_mesh::identity::Nonce> random_nonce() {
  auto bytes = secrets::random_bytes(32);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  orvel_mesh::identity::Nonce n{};
  std::copy(bytes->begin(), bytes->end(), n.begin());
  return n;
}

orvel_core::Result<std::uint64_t, Refusal> offering(const std::shared_ptr<Core>& core, Window which, bool open) {
  auto& offers = core->offers();
  const auto at = static_cast<std::size_t>(which);
  if (!open) {
    offers.lock()->windows[at].reset();
    core->listener_check().notify_one();
    return std::uint64_t{0};
  }
  if (auto reason = core->ready()) return orvel_core::Err(Refusal{std::string(word(*reason)), 409});
  bool running = false;
  {
    auto held = offers.lock();
    held->windows[at] = held->now + kWindowOpen;
    running = held->refreshing;
    held->refreshing = true;
  }
  core->listener_check().notify_one();
  if (!running) (void)task::spawn(core->runtime(), refresh(core));
  return static_cast<std::uint64_t>(kWindowOpen.count());
}

orvel_api::mesh::Offers offers(const std::shared_ptr<Core>& core) {
  orvel_api::mesh::Offers list;
  bool due = false;
  {
    auto held = core->offers().lock();
    if (held->open() && (!held->scanned_at || whole(held->now - *held->scanned_at) > kScanGap)) {
      held->scanned_at = held->now;
      due = true;
    }
    for (const auto& [id, found] : held->found) list.offers.push_back({.id = id, .name = found.name});
    for (const auto& [id, pair] : held->pairs) list.pairings.push_back(said(id, pair, held->now));
  }
  if (due) (void)task::spawn(core->runtime(), scan(core));
  return list;
}

std::optional<std::vector<boost::asio::ip::address_v4>> tailnet_peers(const TailnetTools& tools) {
  for (const auto& path : tools.paths) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) || ec) continue;
    if (auto peers = ask_tool(path)) return peers;
  }
  return ask_tool(tools.fallback);
}

asio::awaitable<void> scan(std::shared_ptr<Core> core) {
  std::vector<boost::asio::ip::address_v4> hearers;
  {
    auto held = core->offers().lock();
    if (held->hearers) hearers = *held->hearers;
  }
  task::JoinSet<void> probes;
  const std::span<const std::uint16_t> ports = kOfferPorts;
  for (const auto& address : hearers) probes.spawn(core->runtime(), find(core, address, ports));
  while (co_await probes.async_join_next()) {
  }
}

}  // namespace orvel_server::mesh::join
