#include "orvel_server/connections/places.hpp"

#include <algorithm>
#include <vector>

namespace orvel_server::connections {

namespace {

bool held_back(const guard::Principal& p) {
  return p.kind == guard::Principal::Kind::Password || p.kind == guard::Principal::Kind::Device;
}

void call(std::vector<Pool::Kick>& kicks) {
  for (auto& k : kicks)
    if (k) k();
}

}  // namespace

PoolLimits pool_limits(std::size_t kind, std::uint64_t open_files) {
  const bool small = open_files < 1024;
  switch (kind) {
    case 0: return small ? PoolLimits{48, 32, 28} : PoolLimits{160, 128, 112};
    case 1: return small ? PoolLimits{24, 12, 16} : PoolLimits{96, 64, 80};
    default: return small ? PoolLimits{24, 12, 8} : PoolLimits{96, 48, 48};
  }
}

void Pool::forget_locked() {
  for (auto& [id, e] : entries_)
    if (e.standing && !(stands_ && stands_(*e.standing))) e.standing.reset();
}

bool Pool::evict_locked(Kicks& kicks) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.standing) continue;
    kicks.push_back(std::move(it->second.kick));
    entries_.erase(it);
    return true;
  }
  return false;
}

std::shared_ptr<Place> Pool::admit(std::size_t kind, std::optional<boost::asio::ip::address> from, Kick kick) {
  Kicks kicks;
  std::shared_ptr<Place> place;
  {
    std::lock_guard lk(m_);
    if (from) {
      const auto same = std::count_if(entries_.begin(), entries_.end(),
                                      [&](const auto& e) { return !e.second.standing && e.second.from == from; });
      if (static_cast<std::size_t>(same) >= kPendingFromOneAddress) {
        forget_locked();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
          if (it->second.standing || it->second.from != from) continue;
          kicks.push_back(std::move(it->second.kick));
          entries_.erase(it);
          break;
        }
      }
    }
    const auto pending = static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e.second.standing; }));
    bool room = true;
    if (pending >= limits_.pending || entries_.size() >= limits_.cap) {
      forget_locked();
      room = evict_locked(kicks);
    }
    if (room) {
      const std::uint64_t id = next_++;
      auto [tell, told] = orvel_core::task::watch(false);
      auto teller = std::make_shared<orvel_core::task::WatchSender<bool>>(std::move(tell));
      Kick signalled = [teller, kick = std::move(kick)] {
        teller->send(true);
        if (kick) kick();
      };
      entries_.emplace(id, Entry{std::nullopt, std::move(signalled), std::move(from)});
      place = std::make_shared<Place>(shared_from_this(), kind, id, std::move(told));
    }
  }
  call(kicks);
  return place;
}

void Pool::give_up_one() {
  Kicks kicks;
  {
    std::lock_guard lk(m_);
    forget_locked();
    evict_locked(kicks);
  }
  call(kicks);
}

void Pool::end_fallen() {
  Kicks kicks;
  {
    std::lock_guard lk(m_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.standing && !(stands_ && stands_(*it->second.standing))) {
        kicks.push_back(std::move(it->second.kick));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  call(kicks);
}

std::size_t Pool::size() const {
  std::lock_guard lk(m_);
  return entries_.size();
}

std::size_t Pool::pending() const {
  std::lock_guard lk(m_);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e.second.standing; }));
}

void Place::signed_in(const guard::Standing& standing) {
  Pool& pool = *pool_;
  std::lock_guard lk(pool.m_);
  auto self = pool.entries_.find(id_);
  if (self == pool.entries_.end()) return;
  const auto& who = standing.principal;
  const bool same_as_before = self->second.standing && self->second.standing->principal == who;
  if (!who.is_local() && !same_as_before) {
    pool.forget_locked();
    std::size_t signed_count = 0, of_this_one = 0;
    for (const auto& [id, e] : pool.entries_) {
      if (id == id_ || !e.standing) continue;
      if (held_back(e.standing->principal)) ++signed_count;
      if (e.standing->principal == who) ++of_this_one;
    }
    if (who.kind != guard::Principal::Kind::Peer && signed_count >= pool.limits_.signed_in) return;
    if (of_this_one >= kPlacesOfOnePrincipal) return;
  }
  self->second.standing = standing;
}

bool Place::known() const {
  Pool& pool = *pool_;
  std::lock_guard lk(pool.m_);
  pool.forget_locked();
  auto self = pool.entries_.find(id_);
  return self != pool.entries_.end() && self->second.standing.has_value();
}

bool Place::lost() const {
  std::lock_guard lk(pool_->m_);
  return !pool_->entries_.contains(id_);
}

boost::asio::awaitable<void> Place::ended() {
  auto told = told_;  // each waiter follows its own copy
  while (!told.borrow_and_update()) {
    // The entry is gone without a word only when this place itself goes.
    if (!co_await told.async_changed()) co_return;
  }
}

Place::~Place() {
  Pool::Kick released;  // dropped after the lock, unsignalled
  std::lock_guard lk(pool_->m_);
  if (auto it = pool_->entries_.find(id_); it != pool_->entries_.end()) {
    released = std::move(it->second.kick);
    pool_->entries_.erase(it);
  }
}

Places::Places(std::uint64_t open_files, Pool::Stands stands)
    : Places({pool_limits(0, open_files), pool_limits(1, open_files), pool_limits(2, open_files)}, std::move(stands)) {}

Places::Places(const std::array<PoolLimits, kKinds>& limits, Pool::Stands stands) {
  for (std::size_t k = 0; k < kKinds; ++k) pools_[k] = std::make_shared<Pool>(limits[k], stands);
}

const std::shared_ptr<Pool>& Places::pool(std::size_t kind) const { return pools_[std::min<std::size_t>(kind, 2)]; }

std::size_t Places::open() const {
  std::size_t n = 0;
  for (const auto& p : pools_) n += p->size();
  return n;
}

}  // namespace orvel_server::connections
