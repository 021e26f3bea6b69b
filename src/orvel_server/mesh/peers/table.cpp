#include "orvel_server/mesh/peers/table.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "orvel_core/task/select.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/peers/claims.hpp"
#include "orvel_server/mesh/peers/keep.hpp"
#include "orvel_server/mesh/tls.hpp"

namespace orvel_server::mesh::peers {

namespace {

namespace task = orvel_core::task;
using orvel_mesh::identity::PublicKey;

std::uint64_t wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool is_release(const Claim& claim) { return claim.release && claim.final_seq.has_value(); }

// Aborts every task of a list when the wait for them ends, whichever way.
struct AbortAll {
  std::vector<task::JoinHandle<orvel_core::Result<std::string, orvel_engine::mesh::PeerError>>>& handles;
  ~AbortAll() {
    for (auto& h : handles) h.abort();
  }
};

// Tells every one of `peers` at once and waits until each is done; what
// they answered does not matter here.
boost::asio::awaitable<void> tell_all(std::shared_ptr<Core> core, std::vector<std::shared_ptr<Peer>> peers,
                                      std::chrono::milliseconds call_limit = kClaimTime) {
  std::vector<task::JoinHandle<orvel_core::Result<std::string, orvel_engine::mesh::PeerError>>> handles;
  AbortAll guard{handles};
  for (auto& p : peers) {
    auto told = tell(core, p, call_limit);
    handles.push_back(task::spawn(core->runtime(), std::move(told)));
  }
  for (auto& h : handles) (void)co_await h.async_join();
}

}  // namespace

// ---- Peer ----

Peer::Peer(std::string id, orvel_mesh::list::Kind kind, PublicKey key, PublicKey own_key, Client client)
    : id_(std::move(id)), kind_(kind), key_(key), own_key_(own_key), client_(std::move(client)) {}

void Peer::mark() {
  const auto at = task::Clock::now();
  const auto ms = wall_ms();
  std::lock_guard lock(mutex_);
  heard_.at = at;
  heard_.ms = ms;
  heard_.failed = false;
}

void Peer::failed() {
  std::lock_guard lock(mutex_);
  heard_.failed = true;
}

void Peer::answered_at(std::optional<Address> addr) {
  std::lock_guard lock(mutex_);
  heard_.addr = addr;
}

bool Peer::reachable(Instant now) const {
  std::lock_guard lock(mutex_);
  if (heard_.failed || !heard_.at) return false;
  // Whole seconds, as a clock that ticks in seconds would count them.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *heard_.at) < kReachable;
}

Heard Peer::heard() const {
  std::lock_guard lock(mutex_);
  return heard_;
}

void Peer::told(std::vector<Claim> claims) {
  mark();
  std::lock_guard lock(mutex_);
  heard_.claims = std::move(claims);
}

// ---- Table ----

Table::Entry::Entry(std::shared_ptr<Peer> p, task::JoinHandle<void> t) : peer(std::move(p)), task(std::move(t)) {}
Table::Entry::Entry(Entry&&) noexcept = default;
Table::Entry& Table::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    if (task.state()) task.abort();
    peer = std::move(other.peer);
    task = std::move(other.task);
  }
  return *this;
}
Table::Entry::~Entry() {
  if (task.state()) task.abort();
}

Table::Table() : asked_tx_(task::watch<std::uint64_t>(0).first) {}

Table::~Table() { clear(); }

void Table::reconcile(Core& core) {
  using Row = std::tuple<std::string, PublicKey, orvel_mesh::list::Kind>;
  struct Now {
    std::vector<Row> rows;
    PublicKey own_key;
    std::shared_ptr<const tls::Own> tls;
  };
  auto now = core.with([](const Own& own) {
    Now out{{}, own.identity->public_key(), own.tls};
    if (!own.removed)
      for (const auto* s : own.others()) out.rows.emplace_back(std::string(s->id), s->key, s->kind);
    return out;
  });
  if (!now || !now->tls) return;
  const auto listed = [&](const std::string& id, const PublicKey& key) {
    return std::any_of(now->rows.begin(), now->rows.end(),
                       [&](const Row& r) { return std::get<0>(r) == id && std::get<1>(r) == key; });
  };
  // Peers are kept in touch with only on a runtime, for a running service.
  const bool serving = core.served() != nullptr && static_cast<bool>(core.runtime());

  std::lock_guard lock(peers_mutex_);
  for (auto it = peers_.begin(); it != peers_.end();) {
    const auto& peer = *it->second.peer;
    if (peer.own_key() == now->own_key && listed(peer.id(), peer.key())) {
      ++it;
      continue;
    }
    it->second.peer->answered_at(std::nullopt);
    it = peers_.erase(it);
  }
  {
    std::lock_guard asked(asked_mutex_);
    std::erase_if(asked_, [&](const auto& entry) {
      return std::none_of(now->rows.begin(), now->rows.end(),
                          [&](const Row& r) { return std::get<0>(r) == entry.first.first; });
    });
  }
  if (!serving) return;
  for (const auto& [id, key, kind] : now->rows) {
    if (peers_.contains(id)) continue;
    auto config = tls::caller(*now->tls, tls::Expect(key));
    if (!config) continue;
    auto client = builder(std::move(*config)).build();
    auto peer = std::make_shared<Peer>(id, kind, key, now->own_key, std::move(client));
    auto keeping = keep_in_touch(core.weak_from_this(), peer);
    auto handle = task::spawn(core.runtime(), std::move(keeping));
    peers_.emplace(id, Entry(std::move(peer), std::move(handle)));
  }
}

std::shared_ptr<Peer> Table::get(const std::string& server) const {
  std::lock_guard lock(peers_mutex_);
  auto it = peers_.find(server);
  if (it == peers_.end()) return nullptr;
  return it->second.peer;
}

std::vector<std::shared_ptr<Peer>> Table::all() const {
  std::lock_guard lock(peers_mutex_);
  std::vector<std::shared_ptr<Peer>> out;
  out.reserve(peers_.size());
  for (const auto& [id, entry] : peers_) out.push_back(entry.peer);
  return out;
}

std::vector<Claim> Table::own_claims(const Core& core) const { return own_claims(core, task::Clock::now()); }

std::vector<Claim> Table::own_claims(const Core& core, Instant now) const {
  if (!core.id()) return {};
  std::map<std::string, Claim> told;
  if (auto engine = core.engine())
    for (auto& claim : engine->claims()) told.insert_or_assign(claim.account, std::move(claim));
  const bool engine_silent = told.empty();
  {
    std::lock_guard lock(announced_mutex_);
    for (const auto& [account, claim] : announced_)
      if (engine_silent || (claim.release && told.contains(account))) told.insert_or_assign(account, claim);
  }
  {
    std::lock_guard lock(letting_go_mutex_);
    std::erase_if(letting_go_, [&](const auto& entry) {
      return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.second) >= kLettingGo;
    });
    for (const auto& [account, held] : letting_go_)
      if (told.contains(account)) told.insert_or_assign(account, held.first);
  }
  std::vector<Claim> out;
  out.reserve(told.size());
  for (auto& [account, claim] : told) out.push_back(std::move(claim));
  return out;
}

void Table::claims_from(const std::string& server, std::vector<Claim> claims) {
  if (auto peer = get(server)) peer->told(std::move(claims));
}

bool Table::announce(Claim claim) {
  std::lock_guard lock(announced_mutex_);
  auto it = announced_.find(claim.account);
  if (it == announced_.end()) {
    std::string account = claim.account;
    announced_.emplace(std::move(account), std::move(claim));
    return true;
  }
  Claim was = it->second;
  was.seq = claim.seq;
  const bool news = !(was == claim);
  it->second = std::move(claim);
  return news;
}

void Table::asked_past(const std::string& server, const std::string& account, std::uint64_t after) {
  {
    std::lock_guard lock(asked_mutex_);
    asked_.insert_or_assign(std::pair(server, account), after);
  }
  asked_tx_.send_if_modified([](std::uint64_t& n) {
    ++n;
    return true;
  });
}

std::optional<std::uint64_t> Table::asked(const std::string& server, const std::string& account) const {
  std::lock_guard lock(asked_mutex_);
  auto it = asked_.find(std::pair(server, account));
  if (it == asked_.end()) return std::nullopt;
  return it->second;
}

bool Table::letting_go(const std::vector<Claim>& claims, Instant at) {
  bool any = false;
  std::lock_guard lock(letting_go_mutex_);
  for (const auto& claim : claims) {
    if (!is_release(claim)) continue;
    letting_go_.insert_or_assign(claim.account, std::pair(claim, at));
    any = true;
  }
  return any;
}

std::map<std::string, Seen> Table::seen() const {
  std::lock_guard lock(peers_mutex_);
  std::map<std::string, Seen> out;
  for (const auto& [id, entry] : peers_) {
    const bool reachable = entry.peer->reachable();
    const auto heard = entry.peer->heard();
    out.emplace(id, Seen{heard.at ? std::optional<std::uint64_t>(heard.ms) : std::nullopt, reachable});
  }
  return out;
}

std::vector<orvel_engine::mesh::PeerSeen> Table::roster() const {
  const auto now = task::Clock::now();
  std::vector<orvel_engine::mesh::PeerSeen> out;
  for (const auto& peer : all()) {
    const bool reachable = peer->reachable(now);
    auto heard = peer->heard();
    orvel_engine::mesh::PeerSeen seen;
    seen.id = peer->id();
    seen.claims = std::move(heard.claims);
    if (heard.at) seen.quiet = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *heard.at);
    seen.at_ms = heard.ms;
    seen.kind = peer->kind();
    seen.reachable = reachable;
    out.push_back(std::move(seen));
  }
  return out;
}

void Table::woke() {
  {
    std::map<std::string, std::pair<Claim, Instant>> gone;
    std::lock_guard lock(letting_go_mutex_);
    gone.swap(letting_go_);
  }
  std::lock_guard lock(announced_mutex_);
  std::erase_if(announced_, [](const auto& entry) { return entry.second.release; });
}

void Table::clear() {
  std::map<std::string, Entry> gone;
  {
    std::lock_guard lock(peers_mutex_);
    gone.swap(peers_);
  }
  for (auto& [id, entry] : gone) entry.peer->answered_at(std::nullopt);
}

std::optional<LastWord> Table::last_word(const std::string& server) const {
  auto peer = get(server);
  if (!peer) return std::nullopt;
  return LastWord{peer->heard().addr, std::move(peer)};
}

void Table::nudge_all() {
  std::lock_guard lock(peers_mutex_);
  for (const auto& [id, entry] : peers_) entry.peer->nudge().notify_one();
}

boost::asio::awaitable<void> Table::let_go(std::shared_ptr<Core> core, std::vector<Claim> claims) {
  std::erase_if(claims, [](const Claim& c) { return !is_release(c); });
  if (!letting_go(claims, task::Clock::now())) co_return;
  auto changes = core->changes();
  std::vector<std::shared_ptr<Peer>> reachable;
  {
    std::lock_guard lock(peers_mutex_);
    for (const auto& [id, entry] : peers_)
      if (entry.peer->reachable()) reachable.push_back(entry.peer);
  }
  co_await tell_all(core, reachable);

  for (;;) {
    auto moved = asked_moved();
    // Membership first: the mesh state's lock is not taken under `asked`'s.
    std::vector<std::string> members;
    for (const auto& p : reachable)
      if (core->is_member(p->id())) members.push_back(p->id());
    bool behind = false;
    {
      std::lock_guard lock(asked_mutex_);
      for (const auto& id : members)
        for (const auto& claim : claims) {
          auto it = asked_.find(std::pair(id, claim.account));
          if (it != asked_.end() && it->second < *claim.final_seq) behind = true;
        }
    }
    if (!behind) co_return;
    auto woke = co_await task::select(task::changed(moved), task::changed(changes));
    if (woke.index() == 1 && !std::get<1>(woke)) co_return;  // the mesh state is gone
  }
}

boost::asio::awaitable<void> Table::goodbye(std::shared_ptr<Core> core, std::chrono::milliseconds call_limit) {
  std::vector<Claim> engine_claims;
  if (auto engine = core->engine()) engine_claims = engine->claims();
  {
    const auto now = task::Clock::now();
    std::lock_guard lock(letting_go_mutex_);
    for (const auto& claim : engine_claims) {
      if (claim.role != orvel_api::mesh::Role::Lead || claim.release) continue;
      Claim farewell = claim;
      farewell.release = true;
      farewell.final_seq = claim.seq;
      letting_go_.insert_or_assign(claim.account, std::pair(std::move(farewell), now));
    }
  }
  const auto told = own_claims(*core);
  if (std::none_of(told.begin(), told.end(), [](const Claim& c) { return c.release; })) co_return;
  std::vector<std::shared_ptr<Peer>> reachable;
  for (auto& p : all())
    if (p->reachable()) reachable.push_back(std::move(p));
  co_await tell_all(core, std::move(reachable), call_limit);
}

}  // namespace orvel_server::mesh::peers
