#pragma once

// The byte budget of requests waiting in the hub. Before a request enters the
// hub its sender takes room for it under the asker's principal; the room is
// given back when the request leaves its waiting queue. A remote asker can so
// fill at most 32 MiB of the service's memory with waiting requests, and all
// of them together 64 MiB; the local application is never counted. Any
// thread; the lock is held for one sum, lookup and update.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "orvel_core/task/guarded.hpp"
#include "orvel_server/guard/principal.hpp"

namespace orvel_server::hub {

inline constexpr std::uint64_t kRoomTotal = 67'108'864;  // all principals together
inline constexpr std::uint64_t kRoomEach = 33'554'432;   // one principal

class Room;

// Room taken for one request; dropping it gives the amount back.
class Weight {
 public:
  Weight(guard::Principal principal, std::shared_ptr<Room> room, std::uint64_t amount);
  Weight(Weight&& o) noexcept;
  Weight& operator=(Weight&& o) noexcept;
  Weight(const Weight&) = delete;
  Weight& operator=(const Weight&) = delete;
  ~Weight();

  const guard::Principal& principal() const { return principal_; }
  std::uint64_t amount() const { return amount_; }

 private:
  void give_back() noexcept;
  guard::Principal principal_;
  std::shared_ptr<Room> room_;
  std::uint64_t amount_ = 0;  // 0 for the local application
};

class Room {
 public:
  static std::shared_ptr<Room> make();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // Room for `bytes` under `principal`, or nothing when it would pass either
  // limit. The local application and a weight of 0 take nothing.
  static std::optional<Weight> take(const std::shared_ptr<Room>& room, const guard::Principal& principal,
                                    std::uint64_t bytes);

  // Bytes waiting for one principal, and for all.
  std::uint64_t waiting(const guard::Principal& principal) const;
  std::uint64_t total() const;

 private:
  friend class Weight;
  Room();
  void give(const guard::Principal& principal, std::uint64_t amount);

  // The map's hash is seeded per room, so a client cannot aim at one bucket.
  struct Seeded {
    std::size_t seed = 0;
    std::size_t operator()(const guard::Principal& p) const noexcept {
      return std::hash<guard::Principal>{}(p) ^ (seed + 0x9e3779b97f4a7c15ULL);
    }
  };
  using Counts = std::unordered_map<guard::Principal, std::uint64_t, Seeded>;
  orvel_core::task::Guarded<Counts> counts_;
};

}  // namespace orvel_server::hub
