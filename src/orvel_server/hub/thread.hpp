#pragma once

// The hub thread ("orvel-hub"): the only code that talks to the engine after
// start. It handles one control message at a time: drains the engine's
// events when woken, routes answers to whoever asked, turns notices and
// progress into frames for every attached client or for the one a progress
// belongs to, keeps the registry of clients, holds requests back in its
// waiting queues and feeds the engine at most 16 at a time. Everything here
// is owned by that thread alone; the values it shares with other threads are
// in `Shared`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvel_api/answer/notice.hpp"
#include "orvel_core/task/guarded.hpp"
#include "orvel_core/task/watch.hpp"
#include "orvel_server/hub/control.hpp"
#include "orvel_server/hub/files.hpp"

namespace orvel_server::hub {

inline constexpr std::size_t kInFlight = 16;        // at the engine, the hub's own command included
inline constexpr std::size_t kPerClient = 16;       // one client's requests, waiting plus in flight
inline constexpr std::size_t kAskQueue = 16;        // each of the two queues of one-off requests
inline constexpr std::size_t kRemoteInFlight = 12;  // before remote sources are passed over
inline constexpr std::size_t kSourceShare = 8;      // in flight before a source yields to others
inline constexpr std::size_t kRememberedIds = 4096; // of one client's own request ids
inline constexpr std::size_t kMergedThreads = 512;  // thread keys of one merged notice
inline constexpr std::chrono::seconds kCloseGrace{10};  // an engine's stop when its last hub lets go

// The values the hub thread shares with the `Hub`.
struct Shared {
  std::shared_ptr<Files> files;
  std::shared_ptr<std::atomic<std::uint64_t>> accounts;
  std::shared_ptr<orvel_core::task::Guarded<std::optional<Fault>>> failure;
  std::shared_ptr<orvel_core::task::Guarded<Servers>> servers;
  orvel_core::task::WatchSender<bool> stop_signal;
};

// Where the answer of a waiting request goes.
struct Target {
  struct AskTo {  // a caller of Hub::command
    Asking asking;
    orvel_core::task::OneshotSender<AnswerResult> reply;
  };
  struct ClientTo {  // an attached client, under its own request id
    std::uint64_t connection = 0;
    std::uint64_t request = 0;
  };
  std::variant<AskTo, ClientTo> v;
};

// One request waiting in a queue.
struct Waiting {
  Weight weight;
  Target target;
  std::optional<std::string> key;
  orvel_api::command::Command command;
};

struct Source {
  enum class Kind { Client, LocalAsks, RemoteAsks };
  Kind kind = Kind::LocalAsks;
  std::uint64_t connection = 0;  // Client only
  bool operator==(const Source&) const = default;
};

struct Client {
  guard::Principal principal;
  std::function<bool()> standing;
  std::deque<Waiting> waiting;
  std::shared_ptr<Outbox> outbox;
  std::map<std::uint64_t, std::uint64_t> ids;  // own request id -> engine request id
  std::size_t in_flight = 0;
  bool foreground = false;
  bool mesh = false;  // asked for the mesh view, so gets later mesh frames

  bool local() const { return principal.is_local(); }
};

// Who waits for one engine request.
struct Owner {
  struct ToClient {
    bool local = false;
    std::uint64_t connection = 0;
    std::uint64_t request = 0;
  };
  struct ToAsk {
    bool local = false;
    orvel_core::task::OneshotSender<AnswerResult> reply;
  };
  struct ToHub {};  // the hub's own foreground command; its answer is dropped
  std::variant<ToClient, ToAsk, ToHub> v;
};

class HubThread {
 public:
  HubThread(std::unique_ptr<EngineSide> engine, Shared shared);
  HubThread(const HubThread&) = delete;
  HubThread& operator=(const HubThread&) = delete;

  // One control message, handled completely.
  void handle(Control message);

  // Offers one frame to every client, in increasing connection id.
  void broadcast(const orvel_api::wire::ServerMessage& m);
  // The result in the form the asker receives it.
  AnswerResult answer(AnswerResult result, bool local);
  // The mesh view for the asker's locality, or Invalid before one was published.
  AnswerResult mesh(bool local) const;
  // Answers everything still waiting or in flight with Closed and says
  // "stopped" to every client; once.
  void finish_stopped();
  // Whether the last `Hub` let go; the loop then ends.
  bool closed() const { return closed_; }

  // Scheduling: feeds the engine while places are free.
  void pump();

 private:
  void attach(Control::Attach a);
  void leave(std::uint64_t id);
  void submit(Control::Submit s);
  void ask(Control::Ask a);
  void intake(Target target, Weight weight, orvel_api::wire::ClientMessage message, bool local);
  void stop(Control::Stop s);
  void close();
  void drain();
  void route_answer(std::uint64_t engine_id, AnswerResult result);
  void authorization(orvel_api::answer::Event::SignIn sign_in);
  template <class Frame, class Progress>
  void progress(Progress p);
  void repair(orvel_api::profile::RepairProgress p);
  void mesh_frames();
  void update_foreground();

  // Scheduling's parts.
  std::optional<Waiting> take(Client& client);
  bool others_waiting(const Source& s) const;
  void answer_target(Target target, AnswerResult result);
  std::optional<Fault> misaddressed(const orvel_api::wire::ClientMessage& m) const;
  bool waiting_in(const Source& s) const;
  std::size_t in_flight_of(const Source& s) const;
  std::size_t remote_in_flight() const;
  // False when the engine refused with Full: scheduling stops.
  bool submit_next(Waiting w);

  Client* client(std::uint64_t id);

  std::unique_ptr<EngineSide> engine_;
  std::vector<Source> sources_;
  std::deque<Waiting> local_asks_;
  std::deque<Waiting> remote_asks_;
  std::optional<orvel_api::profile::RepairProgress> repairing_;
  Shared shared_;
  std::map<std::uint64_t, Client> clients_;
  std::map<std::uint64_t, Owner> owners_;
  bool ready_ = false;
  bool stopped_ = false;
  bool closed_ = false;
  bool foreground_ = false;
  std::optional<bool> foreground_due_;
};

// The hub thread's loop: until the last `Hub` lets go or every control
// sender is gone. An engine still running is then given `kCloseGrace` to
// stop before it is dropped.
void run(std::unique_ptr<EngineSide> engine, ControlReceiver control, Shared shared);

// Merges a Changed notice into the pending one of a drain.
void merge_changed(orvel_api::answer::Notice::Changed& pending, orvel_api::answer::Notice::Changed incoming);

}  // namespace orvel_server::hub
