#pragma once

// The owner's agent-server role: the connection to the agent server
// (morvane.hpp) and its commands (connecting, disconnecting, the status and
// the model), the features that ask the server (questions over mail,
// drafting, reply suggestions), and the turns of mail classification by the
// server. It sees the rest of the owner through Owner; it asks nothing of
// the owner's other features. Owner thread only.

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

class AgentLink {
 public:
  explicit AgentLink(Owner& owner) : owner_(owner) {}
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
  // When the next turn of mail classification by the agent server is due,
  // and the turn: `grace` is how long a turn that follows new mail may wait
  // for letters and answers, `after_head` that it follows new mail taken in.
  // Do nothing yet: never due until that classification is built
  // (connecting to the agent server works).
  std::optional<Instant> open_due() const;
  boost::asio::awaitable<void> open_turn(std::optional<std::chrono::milliseconds> grace = std::nullopt,
                                         bool after_head = false);
  // Whether the agent server is reading an account's new mail ahead; never
  // until that classification is built.
  bool reading_ahead(const std::string& account) const;
  // The wait a classification turn after an account's new mail is given:
  // 400 ms while the agent server reads that account ahead, else none.
  std::optional<std::chrono::milliseconds> grace_for(const std::string& account) const {
    if (reading_ahead(account)) return std::chrono::milliseconds(400);
    return std::nullopt;
  }
  // Releases mail held back for the agent server's verdicts.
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
  orvel_core::Result<void, Fault> write_draft(std::uint64_t request, const orvel_api::command::WriteDraft& c);
  orvel_core::Result<void, Fault> suggest_replies(std::uint64_t request, std::string_view account,
                                                  std::string_view conversation);

  Owner& owner_;

  morvane::Open open_;
};

}  // namespace orvel_engine::worker
