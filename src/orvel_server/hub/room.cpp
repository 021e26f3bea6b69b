#include "orvel_server/hub/room.hpp"

#include <algorithm>
#include <random>
#include <utility>

namespace orvel_server::hub {

Weight::Weight(guard::Principal principal, std::shared_ptr<Room> room, std::uint64_t amount)
    : principal_(std::move(principal)), room_(std::move(room)), amount_(amount) {}

Weight::Weight(Weight&& o) noexcept
    : principal_(std::move(o.principal_)), room_(std::move(o.room_)), amount_(std::exchange(o.amount_, 0)) {}

Weight& Weight::operator=(Weight&& o) noexcept {
  if (this != &o) {
    give_back();
    principal_ = std::move(o.principal_);
    room_ = std::move(o.room_);
    amount_ = std::exchange(o.amount_, 0);
  }
  return *this;
}

Weight::~Weight() { give_back(); }

void Weight::give_back() noexcept {
  if (room_ && amount_ > 0) room_->give(principal_, amount_);
  amount_ = 0;
}

Room::Room() : counts_(std::in_place, 0, Seeded{std::random_device{}()}) {}

std::shared_ptr<Room> Room::make() { return std::shared_ptr<Room>(new Room()); }

std::optional<Weight> Room::take(const std::shared_ptr<Room>& room, const guard::Principal& principal,
                                 std::uint64_t bytes) {
  const std::uint64_t amount = principal.is_local() ? 0 : bytes;
  if (amount == 0) return Weight(principal, room, 0);
  {
    auto counts = room->counts_.lock();
    std::uint64_t total = 0;
    for (const auto& [p, n] : *counts) total += n;
    auto it = counts->find(principal);
    const std::uint64_t mine = it == counts->end() ? 0 : it->second;
    if (amount > kRoomTotal - std::min(total, kRoomTotal) || amount > kRoomEach - std::min(mine, kRoomEach))
      return std::nullopt;
    (*counts)[principal] = mine + amount;
  }
  return Weight(principal, room, amount);
}

void Room::give(const guard::Principal& principal, std::uint64_t amount) {
  auto counts = counts_.lock();
  auto it = counts->find(principal);
  if (it == counts->end()) return;
  if (amount >= it->second)
    counts->erase(it);
  else
    it->second -= amount;
}

std::uint64_t Room::waiting(const guard::Principal& principal) const {
  return counts_.with([&](const Counts& c) {
    auto it = c.find(principal);
    return it == c.end() ? std::uint64_t{0} : it->second;
  });
}

std::uint64_t Room::total() const {
  return counts_.with([](const Counts& c) {
    std::uint64_t t = 0;
    for (const auto& [p, n] : c) t += n;
    return t;
  });
}

}  // namespace orvel_server::hub
