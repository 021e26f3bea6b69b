#pragma once

// The tables of open connections, one pool per listener kind. Each accepted
// connection takes a place in its listener's pool before a byte is read and
// keeps it until it ends. A full pool makes room by ending its oldest
// connection that has not signed in, so a flood of silent connections cannot
// shut the door on a person; signed-in connections are never ended to make
// room, and each principal holds only so many places. One lock a pool, held
// only for short scans and updates.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "orvel_core/task/watch.hpp"
#include "orvel_server/guard/principal.hpp"

namespace orvel_server::connections {

// Listener kinds: 0 the main loopback listener, 1 the loopback listener of
// the tunnel, 2 the mesh's peer listener.
inline constexpr std::size_t kKinds = 3;

struct PoolLimits {
  std::size_t cap = 0;        // entries in all
  std::size_t pending = 0;    // entries without a standing
  std::size_t signed_in = 0;  // entries of password and device principals
  bool operator==(const PoolLimits&) const = default;
};

// The limits of a listener kind's pool under an open-files limit.
PoolLimits pool_limits(std::size_t kind, std::uint64_t open_files);

inline constexpr std::size_t kPendingFromOneAddress = 16;
inline constexpr std::size_t kPlacesOfOnePrincipal = 24;

class Pool;

// A connection's own handle of its entry, shared between the connection's
// task and the requests it carries; the last handle dropped removes the
// entry.
class Place {
 public:
  // Records that the connection's principal signed in, within the pool's
  // limits; a standing above them is silently not recorded.
  void signed_in(const guard::Standing& standing);
  // Whether the entry still exists and holds a standing that stands.
  bool known() const;
  // Whether the entry is gone (the connection was evicted or ended).
  bool lost() const;
  // Completes once the pool has told this connection to end (evicted, or
  // ended as fallen), at once when it already has.
  boost::asio::awaitable<void> ended();

  std::size_t door() const { return kind_; }
  std::uint64_t id() const { return id_; }

  Place(std::shared_ptr<Pool> pool, std::size_t kind, std::uint64_t id,
        orvel_core::task::WatchReceiver<bool> told)
      : pool_(std::move(pool)), kind_(kind), id_(id), told_(std::move(told)) {}
  ~Place();
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

 private:
  std::shared_ptr<Pool> pool_;
  std::size_t kind_;
  std::uint64_t id_;
  orvel_core::task::WatchReceiver<bool> told_;  // turns true when the entry's kick is given
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Whether a standing still holds (the guard's check).
  using Stands = std::function<bool(const guard::Standing&)>;
  // Ends one connection at once; called at most once, from any thread, never
  // under the pool's lock.
  using Kick = std::function<void()>;

  Pool(PoolLimits limits, Stands stands) : limits_(limits), stands_(std::move(stands)) {}

  // A new connection's place, or none when it is refused (the caller closes
  // it at once). Making room may end other connections that have not
  // signed in.
  std::shared_ptr<Place> admit(std::size_t kind, std::optional<boost::asio::ip::address> from, Kick kick);
  // Ends the oldest connection that has not signed in, if any.
  void give_up_one();
  // Ends every connection whose standing no longer stands.
  void end_fallen();

  std::size_t size() const;
  std::size_t pending() const;
  const PoolLimits& limits() const { return limits_; }

 private:
  friend class Place;
  struct Entry {
    std::optional<guard::Standing> standing;  // none until signed in, and again once fallen
    Kick kick;
    std::optional<boost::asio::ip::address> from;
  };
  using Kicks = std::vector<Kick>;

  void forget_locked();
  bool evict_locked(Kicks& kicks);

  const PoolLimits limits_;
  const Stands stands_;
  mutable std::mutex m_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Entry> entries_;  // by id, so the oldest comes first
};

// The three pools of a service run.
class Places {
 public:
  Places(std::uint64_t open_files, Pool::Stands stands);
  // Pools of the given limits, for tests.
  Places(const std::array<PoolLimits, kKinds>& limits, Pool::Stands stands);

  // The pool of a listener kind: 0, 1, and 2 for any other value.
  const std::shared_ptr<Pool>& pool(std::size_t kind) const;
  std::shared_ptr<Place> admit(std::size_t kind, Pool::Kick kick,
                               std::optional<boost::asio::ip::address> from = std::nullopt) const {
    return pool(kind)->admit(kind, std::move(from), std::move(kick));
  }
  // Ends every connection of the listener kind whose standing fell.
  void end_fallen(std::size_t kind) const { pool(kind)->end_fallen(); }

  std::size_t open() const;
  std::size_t waiting(std::size_t kind) const { return pool(kind)->pending(); }

 private:
  std::array<std::shared_ptr<Pool>, kKinds> pools_;
};

}  // namespace orvel_server::connections
