#pragma once

// Running one target and saying how it went. A program runs directly (no
// shell) with the payload on its standard input, for at most a minute and
// with at most 64 KiB kept of each output; a URL gets the payload as a POST
// body within 30 seconds; a session target sends the text to the agent
// server (morvane.hpp). Every ending is an Outcome; nothing is retried.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/json/value.hpp"
#include "orvel_server/agents/run/target.hpp"

namespace orvel_server::agents::run {

// The bounds of a run; the defaults are the service's.
struct Limits {
  std::chrono::milliseconds command{60'000};  // a program's time
  std::chrono::milliseconds drain{1'000};     // output read after the program exited
  std::chrono::milliseconds request{30'000};  // a request's whole exchange
  std::size_t kept = 65'536;                  // bytes kept of each output stream
};

// Checks the target again, then runs it. `text` is what a session target
// sends; `key` stays the same for every try of one firing or press.
boost::asio::awaitable<Outcome> run(Target target, orvel_core::json::Value payload, std::string text,
                                    std::string key, Limits limits = {});

// A program with its arguments, the payload's compact JSON and a line feed on
// its standard input, ORVEL_RUN_KEY set to the key in its environment, and
// the home folder as its working folder. Killed when the caller stops
// waiting.
boost::asio::awaitable<Outcome> command(std::vector<std::string> parts, std::string payload, std::string key,
                                        Limits limits);

// POST of the payload's compact JSON to a loopback URL, with the key's
// derived identifier as Idempotency-Key and X-Orvel-Run.
boost::asio::awaitable<Outcome> url(std::string target, std::string payload, std::string key, Limits limits);

// The name of a start failure's error number.
std::string start_error_name(int error);

}  // namespace orvel_server::agents::run
