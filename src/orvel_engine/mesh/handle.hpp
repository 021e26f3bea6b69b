#pragma once

// The engine's side of the mesh, as the service holds it: reads of what the
// owner thread publishes, notifications to the owner loop that never wait,
// and requests that wait for the owner's answer over the mesh queue.
//
// A handle is cheap to copy; copies share everything, and each counts as one
// more sender of the queue, which closes for the owner only when the last
// handle is gone. Any thread, several at once. Requests have no time limit of
// their own: callers bound their waits, and a caller that stops waiting only
// drops its reply (a request still queued is still handled).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "orvel_api/fault.hpp"
#include "orvel_api/mesh.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/channel.hpp"
#include "orvel_core/task/guarded.hpp"
#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/watch.hpp"
#include "orvel_engine/mesh/claim.hpp"
#include "orvel_store/repl.hpp"

namespace orvel_engine::mesh {

// Why the service leaves the mesh; shown in its engine-log note.
enum class Why : uint8_t { Sleep = 0, Stop = 1 };
BOOST_DESCRIBE_ENUM(Why, Sleep, Stop)

// Where the owner answers one request, exactly once (or drops it: Closed).
template <class T>
using Reply = orvel_core::task::OneshotSender<orvel_core::Result<T, orvel_api::fault::Fault>>;

// One request from the service to the owner loop.
struct Ask {
  struct Page {  // a peer asks for the next replication page of an account this server leads
    std::string account;
    std::optional<std::string> seed;  // the seed cursor of an initial copy
    Reply<orvel_store::repl::Page> reply;
    uint64_t after;            // the change sequence the peer already has
    uint64_t limit;            // byte budget
    std::chrono::nanoseconds wait;  // how long the peer will wait for new changes
  };
  struct Body {  // a peer asks for the bytes of one part of one message
    std::string account;
    std::string entry;
    std::string part;
    Reply<std::vector<uint8_t>> reply;
    uint8_t opened;  // passed through from the peer's request
  };
  struct AcceptJobs {  // a follower hands its queued write jobs to this server
    std::string from;  // the handing server
    std::string account;
    std::vector<orvel_store::repl::HandedJob> jobs;
    Reply<std::vector<int64_t>> reply;  // the ids of the jobs taken over
  };
  struct AcceptSend {  // a follower relays a frozen send for this server to deliver
    std::string from;
    std::unique_ptr<orvel_store::repl::RelayedSend> send;  // large: kept apart
    Reply<orvel_store::repl::RelayAck> reply;
  };
  struct Changed {};  // something the role decision depends on changed
  struct Leave {      // give up every lead; answered with the released claims
    Reply<std::vector<Claim>> reply;
  };
  struct Back {};      // the computer woke from sleep
  struct Restored {};  // this profile is older than the other servers know it
  struct MaySleep {};  // the goodbye after a sleep request is done
  struct Joining {};   // this server is joining a mesh

  using Variant =
      std::variant<Page, Body, AcceptJobs, AcceptSend, Changed, Leave, Back, Restored, MaySleep, Joining>;
  Variant v;

  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  Ask(A&& a) : v(std::forward<A>(a)) {}
};

// The count of sleep requests, as a watch: the owner adds one each time the
// computer is about to sleep; receivers come from MeshHandle::sleeps.
class Sleeps {
 public:
  Sleeps();
  // One more; whether anybody watches the count.
  bool add_one();
  uint64_t count() const;
  orvel_core::task::WatchReceiver<uint64_t> subscribe() const;

 private:
  orvel_core::task::WatchSender<uint64_t> tx_;
};

// When a claim was heard, and the claim.
struct Heard {
  Claim claim;
  std::chrono::steady_clock::time_point at;
};

// What the owner thread publishes about the mesh, shared by the owner and
// every handle. Each part has its own lock, held only to copy or replace.
class Told {
 public:
  using HeardKey = std::pair<std::string, std::string>;  // (account, server)

  // Written only by MeshHandle::heard; the role code reads copies.
  std::map<HeardKey, Heard> heard() const;
  void hear(Claim claim);

  // This server's own claims; written by the role code.
  std::vector<Claim> claims() const;
  void set_claims(std::vector<Claim> claims);

  orvel_api::mesh::MeshView view() const;
  void set_view(orvel_api::mesh::MeshView view);

  // Account id to the key of the mailbox behind it; `key` none removes it.
  std::map<std::string, std::string> mailboxes() const;
  void set_mailbox(std::string account, std::optional<std::string> key);

  Sleeps& sleeps() { return sleeps_; }
  const Sleeps& sleeps() const { return sleeps_; }

 private:
  orvel_core::task::Guarded<std::map<HeardKey, Heard>> heard_;
  orvel_core::task::Guarded<std::vector<Claim>> claims_;
  orvel_core::task::Guarded<orvel_api::mesh::MeshView> view_;
  orvel_core::task::Guarded<std::map<std::string, std::string>> mailboxes_;
  Sleeps sleeps_;
};

// The capacity of the mesh queue.
inline constexpr std::size_t kMeshQueue = 64;

class MeshHandle {
 public:
  template <class T>
  using Answer = boost::asio::awaitable<orvel_core::Result<T, orvel_api::fault::Fault>>;
  using Asks = orvel_core::task::Sender<Ask>;

  // Without `asks` (no peer interface) notifications do nothing and requests
  // answer Invalid.
  MeshHandle(std::shared_ptr<Told> told, std::optional<Asks> asks);

  // Notifications: queued when there is room, else lost without a word.
  void back() const;
  void changed() const;
  void joining() const;
  void restored() const;
  void may_sleep() const;
  // Records a peer's claim over any earlier one of the same (account, server),
  // whatever its term, then notifies Changed. Without a queue nothing is kept.
  void heard(Claim claim) const;

  // Reads: copies of the last published values.
  orvel_api::mesh::MeshView view() const;
  std::vector<Claim> claims() const;
  // (account id, mailbox key), by ascending account id.
  std::vector<std::pair<std::string, std::string>> mailboxes() const;
  // A receiver that has seen the current count: only a later increase wakes it.
  orvel_core::task::WatchReceiver<uint64_t> sleeps() const;

  // Sends what `make` builds from a reply sender and waits for the answer:
  // Invalid without a queue, Closed when the owner's end is gone or the reply
  // is dropped unanswered. Waits for room when the queue is full.
  template <class T, class Make>
  Answer<T> ask(Make make) const {
    auto [tx, rx] = orvel_core::task::oneshot<orvel_core::Result<T, orvel_api::fault::Fault>>();
    std::optional<Ask> request;
    if (asks_) request.emplace(make(std::move(tx)));
    return wait_answer<T>(asks_, std::move(request), std::move(rx));
  }

  Answer<orvel_store::repl::Page> page(std::string_view account, uint64_t after, std::optional<std::string> seed,
                                       std::chrono::nanoseconds wait, uint64_t limit) const;
  Answer<std::vector<uint8_t>> body(std::string_view account, std::string_view entry, std::string_view part,
                                    uint8_t opened) const;
  Answer<std::vector<int64_t>> accept_jobs(std::string_view from, std::string_view account,
                                           std::vector<orvel_store::repl::HandedJob> jobs) const;
  Answer<orvel_store::repl::RelayAck> accept_send(std::string_view from, orvel_store::repl::RelayedSend send) const;

 private:
  void notify(Ask ask) const;

  // Takes everything by value: the wait may outlive the handle it came from.
  template <class T>
  static Answer<T> wait_answer(std::optional<Asks> asks, std::optional<Ask> request,
                               orvel_core::task::OneshotReceiver<orvel_core::Result<T, orvel_api::fault::Fault>> rx) {
    using orvel_api::fault::Fault;
    if (!asks || !request) co_return orvel_core::Err(Fault(Fault::Invalid{}));
    auto sent = co_await asks->async_send(std::move(*request));
    // The owner's end is gone: the request and its reply sender were dropped.
    if (!sent) co_return orvel_core::Err(Fault(Fault::Closed{}));
    asks.reset();
    auto got = co_await rx.async_wait();
    if (!got) co_return orvel_core::Err(Fault(Fault::Closed{}));
    co_return std::move(*got);
  }

  // Notifying is logically const: sending does not change the handle.
  mutable std::optional<Asks> asks_;
  std::shared_ptr<Told> told_;
};

}  // namespace orvel_engine::mesh
