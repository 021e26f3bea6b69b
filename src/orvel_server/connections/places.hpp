#pragma once

// The table of open connections. Each accepted connection has an entry (its
// Place) from admission until it ends. Connections that have not yet been
// signed in wait in their door's admission pool; a full pool makes room for a
// newcomer by ending its oldest member, so a flood of silent connections
// cannot shut the door on a person. Signed-in connections stay while their
// standing stands. One lock, held only for short reads and updates.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "orvel_server/guard/principal.hpp"

namespace orvel_server::connections {

// Doors: 0 the local listener, 1 the tunnel listener, 2 the mesh's peer
// listener.
inline constexpr std::size_t kDoors = 3;

struct Limits {
  std::size_t open = 0;     // connections open at once, every door together
  std::size_t waiting = 0;  // connections of one door not yet signed in
};

// What an open-files limit leaves for connections: a reserve for the
// database, the engine and the service's own files, the rest for the
// connections, a quarter of that per door for those not yet signed in.
Limits limits_for(std::uint64_t open_files);

struct Table;

class Place {
 public:
  // A request of this connection was admitted with this standing; the first
  // one takes the connection out of its door's admission pool.
  void signed_in(const guard::Standing& standing);

  // Whether the table ended this connection (its entry is gone).
  bool lost() const;

  std::size_t door() const { return door_; }
  std::uint64_t id() const { return id_; }

  Place(std::shared_ptr<Table> table, std::size_t door, std::uint64_t id)
      : table_(std::move(table)), door_(door), id_(id) {}
  ~Place();
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

 private:
  std::shared_ptr<Table> table_;
  std::size_t door_;
  std::uint64_t id_;
};

class Places {
 public:
  // Whether a standing still holds (the guard's check).
  using Stands = std::function<bool(const guard::Standing&)>;
  // Ends one connection; called at most once, from any thread, never under
  // the table's lock.
  using End = std::function<void()>;

  Places(std::uint64_t open_files, Stands stands);
  Places(Limits limits, Stands stands);

  // A new connection on the door: its entry, or none when every place is
  // taken by a connection that is signed in and still stands. Making room
  // may end other connections. The entry leaves the table when the last
  // handle of the Place is dropped.
  std::shared_ptr<Place> admit(std::size_t door, End end);

  // Ends every signed-in connection whose standing no longer stands.
  void sweep();

  std::size_t open() const;
  std::size_t waiting(std::size_t door) const;
  const Limits& limits() const { return limits_; }

 private:
  Limits limits_;
  std::shared_ptr<Table> table_;
};

// The table's state, shared by the Places and every Place.
struct Table {
  struct Entry {
    std::size_t door = 0;
    std::optional<guard::Standing> standing;  // none while in the pool
    Places::End end;
  };
  Places::Stands stands;
  mutable std::mutex m;
  std::map<std::uint64_t, Entry> entries;  // by id, so the oldest comes first
  std::uint64_t next = 1;
};

}  // namespace orvel_server::connections
