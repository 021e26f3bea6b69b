#pragma once

// Browser sign-ins started by agents: the sign-in is the engine's; these
// tools start it on a hub connection of its own, hand the agent the link the
// person opens, follow the sign-in to its end in the background and keep
// its outcome under a number the agent asks about later (`sign_in_status`).
// The table of outcomes lives in memory only and holds at most 32 entries.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/accounts_input.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_core/json/value.hpp"
#include "orvel_server/agents/ask.hpp"
#include "orvel_server/agents/call.hpp"
#include "orvel_server/hub/hub.hpp"

namespace orvel_server::agents::signin {

// One remembered sign-in.
struct SignIn {
  struct Waiting {
    std::string name;
    std::string kind;  // "google" or "microsoft"
    bool operator==(const Waiting&) const = default;
  };
  struct Added {
    std::string account;
    bool operator==(const Added&) const = default;
  };
  struct Failed {
    std::string why;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Waiting, Added, Failed> v;
  bool operator==(const SignIn&) const = default;
};

// How long a sign-in is waited for; tests shorten them.
struct Limits {
  std::chrono::milliseconds link{30'000};
  std::chrono::milliseconds follow{900'000};
  std::chrono::milliseconds cancel{5'000};
};

// Stores the sign-in under its number, making room by dropping the lowest
// finished number (the lowest of all when none has finished).
void remember(std::uint64_t request, SignIn state);
// The remembered sign-in of that number.
std::optional<SignIn> recall(std::uint64_t request);
// The number the next sign-in gets.
std::uint64_t next_request();

// What the frames of a connection say about one sign-in.
struct Event {
  enum class Kind : std::uint8_t { Ended, Link, Result } kind = Kind::Ended;
  std::string link;
  orvel_core::json::Value result;
};
boost::asio::awaitable<Event> frame(hub::ClientQueue& frames, std::uint64_t request);
// A reply's result: the fault of "err", else the answer of "ok"; Invalid
// when neither reads.
Asked answered(const orvel_core::json::Value& result);

// Starts the sign-in the command begins and answers with its link, or a
// refusal.
boost::asio::awaitable<orvel_core::json::Value> begin(hub::Hub hub, orvel_api::command::Command command,
                                                      std::string name, std::string kind, Limits limits = {});

// sign_in_status: the remembered state of the argument `request`.
tools::CallResult sign_in_status(const orvel_core::json::Value& arguments);

// add_account: a Google or Microsoft account by the browser sign-in.
boost::asio::awaitable<tools::CallResult> add_account(std::shared_ptr<const http::Served> served,
                                                      std::shared_ptr<Agents> agents, tools::Caller caller,
                                                      orvel_core::json::Value arguments);

// The definitions of add_account and sign_in_status, in that order.
std::vector<orvel_core::json::Value> definitions();

// The advice to add a Google account over IMAP with an app password.
orvel_core::json::Value app_password_route();
// The Google client configuration new accounts sign in through; none when
// this computer has none.
std::optional<std::string> google_config(const std::filesystem::path& profile);
// A Microsoft account by that name with every other setting left to the engine.
orvel_api::accounts::MicrosoftInput microsoft(std::string name);

}  // namespace orvel_server::agents::signin
