#pragma once

// What travels to the hub thread, and the few shared records around it: who
// asks (`Asking`), what the hub knows of the person's servers (`Servers`),
// the messages of the control channel (`Control`) and the part of the engine
// the hub thread drives (`EngineSide`).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "orvel_api/accounts_signin.hpp"
#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/command/kinds.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_api/mail_change.hpp"
#include "orvel_api/mesh.hpp"
#include "orvel_api/profile.hpp"
#include "orvel_api/reader_progress.hpp"
#include "orvel_api/wire.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/oneshot.hpp"
#include "orvel_engine/api.hpp"
#include "orvel_server/guard/principal.hpp"
#include "orvel_server/hub/outbox.hpp"
#include "orvel_server/hub/room.hpp"

namespace orvel_server::hub {

using orvel_api::fault::Fault;
using AnswerResult = orvel_core::Result<orvel_api::answer::Answer, Fault>;

// Who asks: the principal, and a check of whether it still stands (built by
// the front door from what it recorded at admission; quick, any thread).
struct Asking {
  guard::Principal principal;
  std::function<bool()> standing;

  // Only the local application is local; every other principal is remote.
  bool local() const { return principal.is_local(); }
};

// What the hub knows of the person's servers.
struct Servers {
  std::optional<std::string> server;             // this computer's id, once the mesh set it
  std::optional<orvel_api::mesh::MeshView> mesh;  // the last view published

  // Nothing before a view was published; the whole view for a local asker,
  // the view without loopback addresses for a remote one.
  std::optional<orvel_api::mesh::MeshView> seen_by(bool local) const;
};

// A message to the hub thread.
struct Control {
  struct Wake {};
  struct Attach {
    Asking asking;
    std::shared_ptr<Outbox> outbox;
    std::uint64_t id = 0;
  };
  struct Leave {
    std::uint64_t id = 0;
  };
  struct Submit {
    orvel_api::wire::ClientMessage message;
    Weight weight;
    std::uint64_t id = 0;
  };
  struct Ask {
    Asking asking;
    Weight weight;
    orvel_api::wire::ClientMessage message;
    orvel_core::task::OneshotSender<AnswerResult> reply;
  };
  struct Stop {
    std::chrono::nanoseconds within;
    orvel_core::task::OneshotSender<bool> reply;
  };
  struct Missed {
    std::uint64_t count = 0;
  };
  struct Outgoing {
    orvel_api::mail::OutgoingChange change;
  };
  struct Check {
    orvel_api::reader::CheckProgress progress;
  };
  struct Transfer {
    orvel_api::reader::TransferProgress progress;
  };
  struct SignIn {
    orvel_api::accounts::SignInProgress progress;
  };
  struct Draft {
    orvel_api::reader::DraftChange change;
  };
  struct Repair {
    orvel_api::profile::RepairProgress progress;
  };
  struct Mesh {};
  // The last `Hub` let go: the thread stops the engine, drops it and ends,
  // whoever else still holds a sender.
  struct Close {};

  std::variant<Wake, Attach, Leave, Submit, Ask, Stop, Missed, Outgoing, Check, Transfer, SignIn, Draft, Repair,
               Mesh, Close>
      v;
};

using ControlSender = orvel_core::task::UnboundedSender<Control>;
using ControlReceiver = orvel_core::task::UnboundedReceiver<Control>;

// What the hub thread asks of the engine; the service's is the engine
// itself (`engine_side`), tests drive the hub with their own.
class EngineSide {
 public:
  virtual ~EngineSide() = default;
  // A new request id, or Full / Closed.
  virtual orvel_core::Result<std::uint64_t, Fault> submit_keyed(
      orvel_api::command::Command command, orvel_engine::api::Asker asker,
      std::optional<orvel_engine::api::RequestKey> key) = 0;
  // The next event, or nothing; never waits.
  virtual std::optional<orvel_api::answer::Event> try_event() = 0;
  // Asks the engine to stop and waits at most `limit`; whether it stopped.
  virtual bool stop_within(std::chrono::nanoseconds limit) = 0;
  // The queue the engine would put the command on.
  virtual orvel_api::command::Lane route(const orvel_api::command::Command& command) const = 0;
};

}  // namespace orvel_server::hub
