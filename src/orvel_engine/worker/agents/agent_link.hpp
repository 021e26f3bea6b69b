#pragma once

// The owner's agent-server role: the connection to the agent server
// (morvane.hpp) and its commands (connecting, disconnecting, the status and
// the model), the features that ask the server (questions over mail,
// drafting, reply suggestions), and the turns of mail classification by the
// server. It sees the rest of the owner through Owner and the few facts of
// the other features a classification turn needs through its Needs. Owner
// thread only.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/answer/morvane.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_api/know.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"
#include "orvel_engine/worker/agents/morvane.hpp"
#include "orvel_engine/worker/push.hpp"

namespace orvel_engine::worker {

class Owner;
class Connectivity;
class Views;
class BodyFetches;

class AgentLink {
 public:
  // What the classification turns ask of the owner's other features.
  class Needs {
   public:
    // Whether this computer fetches the account's mail now.
    virtual bool fetches(const std::string& account) const = 0;
    // The network state the turns stop for when offline.
    virtual Connectivity& connectivity() = 0;
    // The scope each account's list shows.
    virtual Views& views() = 0;
    // The body fetches and speculative reads in flight.
    virtual const BodyFetches& body_fetches() const = 0;

   protected:
    ~Needs() = default;
  };

  AgentLink(Owner& owner, Needs& needs) : owner_(owner), needs_(needs) {}
  AgentLink(const AgentLink&) = delete;
  AgentLink& operator=(const AgentLink&) = delete;

  // The connection state; the features that ask the server and the tests
  // read and set it.
  morvane::Open& link() { return open_; }
  const morvane::Open& link() const { return open_; }

  // ---- agent_commands.cpp: the agent-server connection and the features that ask it ----
  // The arm of ConnectMorvane, DisconnectMorvane, MorvaneStatus, SetMorvaneModel, Know,
  // WriteDraft and SuggestReplies; each answers `id` itself, at once or from its job.
  orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault> agent_command(
      std::uint64_t id, orvel_api::command::Command& command);
  // Whether a client of the agent server is held afterwards; never calls the server.
  bool ensure_client();
  // The end of the connect job that answers `request`.
  void open_connected(std::uint64_t request);

  // ---- turns.cpp: mail classification by the agent server ----
  // When the next turn of mail classification is due: never while the
  // connection is off or no network work may run; at the end of a pause the
  // server asked for; at once after a full batch; else at the back-off's
  // `due` after a failed turn, and at most 15 s after a turn that ran.
  std::optional<Instant> open_due();
  // One turn: asks the server about up to 8 new messages, at most 4 at a
  // time, and keeps the verdicts (held back for open_apply unless
  // `after_head`, the turn following new mail taken in, when they show at
  // once). `grace` bounds how long a turn after new mail waits for the
  // answers.
  boost::asio::awaitable<void> open_turn(std::optional<std::chrono::milliseconds> grace = std::nullopt,
                                         bool after_head = false);
  // New mail's text reached the store through a read that finished: the
  // next turn is due at once. A turn after new mail takes only the letters
  // already readable, as the owner applies a finished read only after it.
  void classify_soon();
  // Whether a body fetch or a speculative read of the account is in flight.
  bool reading_ahead(const std::string& account) const;
  // The wait a classification turn after an account's new mail is given:
  // 400 ms while the account's mail is being read ahead, else none.
  std::optional<std::chrono::milliseconds> grace_for(const std::string& account) const {
    if (reading_ahead(account)) return std::chrono::milliseconds(400);
    return std::nullopt;
  }
  // Releases the mail held back for the agent server's verdicts, except
  // what sits in the list an account shows now, and announces the accounts
  // whose mail was released.
  orvel_core::Result<void, Fault> open_apply();

 private:
  // ---- agent_commands.cpp ----
  orvel_api::answer::Morvane open_status();
  // Answers `request` at once for a refused address, else from the connect job (open_connected).
  orvel_core::Result<void, Fault> open_connect(std::uint64_t request, std::optional<std::string> address,
                                               std::optional<orvel_core::SecretText> password);
  orvel_core::Result<orvel_api::answer::Morvane, Fault> open_disconnect();
  orvel_core::Result<orvel_api::answer::Morvane, Fault> open_model(std::string_view provider, std::string_view id);
  orvel_core::Result<void, Fault> know(std::uint64_t request, orvel_api::know::Know question);
  // A copy of the client for a feature that writes text: only while the
  // connection is on, the computer is not offline and a client is held or
  // can be made.
  std::optional<morvane::Client> open_writer();
  orvel_core::Result<void, Fault> write_draft(std::uint64_t request, const orvel_api::command::WriteDraft& c);
  orvel_core::Result<void, Fault> suggest_replies(std::uint64_t request, std::string_view account,
                                                  std::string_view conversation);

  // ---- turns.cpp ----
  // Whether the switch for network work is on and the network is not offline.
  bool may_work();

  Owner& owner_;
  Needs& needs_;

  morvane::Open open_;
  // The earliest next turn after one that ran without a failure: turns that
  // find nothing to ask come back every 15 s, not at once.
  Instant rested_{};
};

}  // namespace orvel_engine::worker
