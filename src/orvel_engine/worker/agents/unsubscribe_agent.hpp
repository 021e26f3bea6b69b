#pragma once

// Leaving a mailing list through the agent server's browsing agent: the
// owner checks the request at once and starts one run, and answers the
// request when the run has ended. Runs in progress are kept per profile,
// account and page, for every engine of the process, so that two never
// overlap.
//
// The run drives one agent session on the agent server: opened with its
// risky permissions denied, prompted once, waited for until idle, its newest
// assistant message read (or the session interrupted when the wait fails),
// and archived whenever it was opened. Each run builds its own HTTP client;
// every failure of an exchange becomes an outcome, never a fault. One task
// per run, its requests strictly one after another.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"
#include "orvel_core/task/guarded.hpp"
#include "orvel_engine/worker/jobs/done.hpp"

namespace orvel_engine::worker::unsub_agent {

// A run's key: profile directory, account id, page address.
using RunKey = std::tuple<std::string, std::string, std::string>;
// The runs in progress; the lock is held for one insertion or removal only.
extern orvel_core::task::Guarded<std::set<RunKey>> RUNNING;

// Adds the run's key; false when a run with that key is in progress.
bool start_running(std::string_view profile, std::string_view account, std::string_view page);
void stop_running(std::string_view profile, std::string_view account, std::string_view page);

// The agent's whole instruction: open `page`, give `address` when asked,
// and end with one RESULT line.
std::string prompt(std::string_view page, std::string_view address);

// The host of the page address; empty when it is no URL or has no host.
std::string page_host(std::string_view page);

}  // namespace orvel_engine::worker::unsub_agent

namespace source_gmail::http {
class HttpClient;
}

namespace orvel_engine::worker::unsub_agent::session {

// How long each exchange may take, connecting and the whole answer
// included. Together they bound a session to 215 s.
struct Limits {
  std::chrono::milliseconds open{10'000}, ask{10'000}, idle{180'000}, reply{10'000}, interrupt{5'000},
      archive{5'000};
};

// The agent server as one run sees it: its own HTTP client (5 s to connect,
// no redirects followed), the base address routes are appended to, and the
// password, wiped when the run ends.
struct Server {
  std::shared_ptr<source_gmail::http::HttpClient> http;
  std::string base;
  orvel_core::SecretText password;
};
// None when no HTTP client can be built.
std::optional<Server> server(std::string base, orvel_core::SecretText password);

// The verdict of the agent's reply: its last line that begins "RESULT:"
// (after white space and Markdown marks), Failed without one.
UnsubOutcome said(std::string_view text);

// The session id an opening answer names (empty when it names none); none
// when the answer cannot be read.
std::optional<std::string> opened_id(std::string_view body);
// The text parts of the first message of a messages answer, joined by "\n";
// none when it cannot be read, lists no message or the message has no text
// part.
std::optional<std::string> reply_text(std::string_view body);

// Whether a session id the server gave may stand in a request path: one
// plain path segment, nothing that could reach another route or server.
bool plain_segment(std::string_view id);

// The whole run for `page`: the page is checked first (a refusal is the
// gate's fault and nothing is sent), then one session is driven with the
// fixed prompt naming the page and `address`. The password is wiped when it
// ends.
boost::asio::awaitable<orvel_core::Result<UnsubOutcome, orvel_api::fault::Fault>> unsubscribe(
    std::string page, std::string base, orvel_core::SecretText password, std::string address, std::string title,
    Limits limits = {});

}  // namespace orvel_engine::worker::unsub_agent::session
