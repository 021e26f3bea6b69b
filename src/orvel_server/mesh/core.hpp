#pragma once

// The service's one shared mesh object: this computer's mesh state (on, with
// its `Own`, or off with the reason) under one plain lock that is held only
// for synchronous work and never across a wait, and beside it the tables with
// locks of their own (the peer table, the invitations, the pairing offers),
// the counters and wake-ups of the mesh's tasks, and the addresses the peer
// listener is bound to. Every change of the list goes through `change` or one
// of the membership operations, is saved to mesh.json under the lock, and is
// then spread by `after_change` without it. Any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "orvel_api/mesh.hpp"
#include "orvel_api/mesh_reach.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_core/task/sync.hpp"
#include "orvel_core/task/watch.hpp"
#include "orvel_engine/mesh/handle.hpp"
#include "orvel_mesh/identity.hpp"
#include "orvel_mesh/list/records.hpp"
#include "orvel_server/io_error.hpp"
#include "orvel_server/mesh/reach.hpp"
#include "orvel_server/mesh/state.hpp"

namespace orvel_server::http {
struct Served;
}

namespace orvel_server::mesh {

namespace asio = boost::asio;

namespace peers {
class Table;
struct LastWord;
}
namespace join {
class Invites;
class Offers;
}  // namespace join

// What a change's closure gives: its value and the ids the change removed.
template <class T>
struct Change {
  T value;
  std::vector<std::string> gone;
};
// What `change` gives: the closure's value and whether mesh.json was saved.
template <class T>
struct Changed {
  T value;
  orvel_core::Result<void, IoError> saved;
};

enum class DeviceRefusal : std::uint8_t { Off, Key, Many };
enum class PreferRefusal : std::uint8_t { Off, Refused };
// Why a peer's copy of the list was not taken: the mesh is off, this
// computer was removed, or the list's own refusal.
struct MergeRefusal {
  enum class Kind : std::uint8_t { Off, Removed, List } kind = Kind::Off;
  orvel_mesh::Error list = orvel_mesh::Error::Invalid;
};
enum class RemoveOutcome : std::uint8_t { NothingDone, Done, NotRemoved };
struct RemovedServer {
  RemoveOutcome outcome = RemoveOutcome::NothingDone;
  orvel_core::Result<void, IoError> saved;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  using State = std::variant<Own, OffReason>;
  using Endpoint = asio::ip::tcp::endpoint;

  // Never fails: a mesh that cannot be opened stays off with its reason,
  // said once on standard error.
  static asio::awaitable<std::shared_ptr<Core>> open(asio::any_io_executor runtime, std::filesystem::path profile,
                                                     std::string version, bool copied, bool confirmed);
  // The same with this computer's facts given (for tests and other roots).
  static std::shared_ptr<Core> make(asio::any_io_executor runtime, std::filesystem::path profile,
                                    std::string version, reach::Computer computer, bool copied, bool confirmed);

  Core(asio::any_io_executor runtime, std::filesystem::path dir, std::string version, reach::Computer computer,
       State state);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // `f(const Own&)` under the state lock, or none when the mesh is off. `f`
  // must not wait.
  template <class F>
  auto with(F&& f) const -> std::optional<std::invoke_result_t<F, const Own&>> {
    std::lock_guard lock(state_mutex_);
    if (const auto* own = std::get_if<Own>(&state_)) return std::forward<F>(f)(*own);
    return std::nullopt;
  }

  // The one way other code changes the state: `f(Own&)` gives a
  // `Result<Change<T>, E>`. On success this computer is marked removed when
  // the list lost it, mesh.json is saved, and after the lock the change is
  // spread. None when the mesh is off; the closure's refusal as it came.
  template <class F>
  auto change(F&& f) {
    using R = std::invoke_result_t<F, Own&>;
    using T = decltype(std::declval<R>()->value);
    using E = typename R::error_type;
    using Out = std::optional<orvel_core::Result<Changed<T>, E>>;
    std::unique_lock lock(state_mutex_);
    auto* own = std::get_if<Own>(&state_);
    if (!own) return Out();
    R got = std::forward<F>(f)(*own);
    if (!got) return Out(orvel_core::Err(std::move(got.error())));
    if (!own->self()) own->removed = true;
    auto saved = commit_locked(*own);
    lock.unlock();
    after_change(got->gone);
    return Out(Changed<T>{std::move(got->value), std::move(saved)});
  }

  // Queries; each takes the state lock (or the bound-address lock) for its
  // own duration and gives copies.
  std::optional<std::string> id() const;
  std::optional<OffReason> off() const;
  std::optional<bool> lone() const;
  std::string name() const;
  std::optional<orvel_api::mesh::Reach> reach() const;
  std::optional<std::string> list_bytes() const;
  std::optional<std::string> digest() const;
  std::optional<std::string> member(const orvel_mesh::identity::PublicKey& key) const;
  bool is_member(std::string_view server) const;
  std::optional<orvel_mesh::list::Device> device(std::string_view id) const;
  bool device_with(const orvel_mesh::identity::PublicKey& key) const;
  std::optional<orvel_engine::mesh::MeshHandle> engine() const;
  std::shared_ptr<const http::Served> served() const;
  std::vector<std::string> listening() const;
  std::vector<std::string> own_addresses() const;
  bool listens_at(std::string_view host, std::optional<std::uint16_t> port) const;
  bool wants_listener() const;
  bool engine_may_ask() const;
  std::optional<std::int64_t> vouches_until() const;
  // The address an announced "wss://" text names; local-network addresses
  // only when `lan`. No lock.
  static std::optional<orvel_api::mesh::Address> address(std::string_view text, bool lan);
  // The cleaned name of this computer as the system gives it.
  const reach::Computer& computer() const { return computer_; }
  const std::string& version() const { return version_; }
  const std::filesystem::path& dir() const { return dir_; }
  const asio::any_io_executor& runtime() const { return runtime_; }

  // Setters.
  void compared();
  void save_again();
  std::optional<orvel_core::Result<void, IoError>> set_reach(bool tailnet, bool lan);
  void set_bound(std::vector<Endpoint> bound);
  std::optional<OffReason> ready();
  void begun();
  // Set once, by the running mesh; later calls change nothing.
  void set_served(std::weak_ptr<const http::Served> served);

  // Membership changes.
  orvel_core::Result<void, DeviceRefusal> add_device(std::string_view name,
                                                     const orvel_mesh::identity::PublicKey& key);
  std::optional<orvel_core::Result<void, IoError>> remove_device(std::string_view id);
  void devices_gone(const std::vector<std::string>& ids);
  void own_devices_gone();
  void outlived();
  void trust_lost();
  void told_removed();
  RemovedServer remove_server(std::string_view id, std::optional<std::vector<std::string>> keep);
  bool was_removed(std::string_view id) const;
  orvel_core::Result<bool, MergeRefusal> merge(std::string_view bytes);
  orvel_core::Result<orvel_core::Result<void, IoError>, PreferRefusal> prefer(std::string_view account,
                                                                              std::optional<std::string> server);
  std::optional<std::pair<std::string, orvel_core::Result<void, IoError>>> rename(std::string_view name);
  void say_facts();
  void after_change(const std::vector<std::string>& gone);

  // The mesh view for the application; none when off. Not with the state
  // lock held: it takes it once.
  std::optional<orvel_api::mesh::MeshView> view() const;
  // The socket addresses another server may be dialled at: of the first
  // eight texts, the "wss://" IPv4 ones on the tailnet, and those on the
  // local network when `reach` allows it, in order.
  static std::vector<Endpoint> addresses_of(const std::vector<std::string>& texts,
                                            const orvel_api::mesh::Reach& reach);

  // This computer leaves the mesh for now, before sleeping or stopping: the
  // engine gives up its leads (at most 5 s) and the peers are told of the
  // claims it let go (at most 2 s). Nothing without the engine. May run
  // several times, and twice at once.
  asio::awaitable<void> leave(orvel_engine::mesh::Why why);

  // Counters and wake-ups of the mesh's tasks.
  orvel_core::task::WatchReceiver<std::uint64_t> changes() const { return change_tx_.subscribe(); }
  orvel_core::task::WatchReceiver<std::uint64_t> bound_changes() const { return bound_tx_.subscribe(); }
  orvel_core::task::Notify& listener_check() { return listener_check_; }
  orvel_core::task::Notify& publish_check() { return publish_check_; }

  peers::Table& peers() { return *peers_; }
  join::Invites& invites() { return *invites_; }
  join::Offers& offers() { return *offers_; }
  // Held while an invitation is issued and for the whole of a join; taken
  // before the state lock.
  orvel_core::task::Semaphore& joining() { return *joining_; }

 private:
  // Saves under the lock and records the outcome.
  orvel_core::Result<void, IoError> commit_locked(Own& own);
  // The commit of the membership operations: the removed mark, the save,
  // the lock released and the change spread; gives the save's outcome.
  orvel_core::Result<void, IoError> commit(std::unique_lock<std::mutex>& lock, Own& own,
                                           const std::vector<std::string>& gone);
  // Sends the list to a server that has just been removed, so that it learns
  // it; once, bounded in time, answer and failure dropped.
  void tell_removed(const peers::LastWord& word, std::string bytes);
  Own* own_locked() { return std::get_if<Own>(&state_); }
  const Own* own_locked() const { return std::get_if<Own>(&state_); }

  asio::any_io_executor runtime_;
  std::filesystem::path dir_;
  std::string version_;
  reach::Computer computer_;

  mutable std::mutex state_mutex_;
  State state_;

  mutable std::mutex served_mutex_;
  std::weak_ptr<const http::Served> served_;
  bool served_set_ = false;

  mutable std::mutex bound_mutex_;
  std::vector<Endpoint> bound_;

  orvel_core::task::WatchSender<std::uint64_t> change_tx_;
  orvel_core::task::WatchSender<std::uint64_t> bound_tx_;
  orvel_core::task::Notify listener_check_;
  orvel_core::task::Notify publish_check_;

  std::unique_ptr<peers::Table> peers_;
  std::unique_ptr<join::Invites> invites_;
  std::unique_ptr<join::Offers> offers_;
  std::unique_ptr<orvel_core::task::Semaphore> joining_;
};

}  // namespace orvel_server::mesh
