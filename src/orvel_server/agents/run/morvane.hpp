#pragma once

// Sending a run's text to a session of the person's Morvane agent server.
// The server is found afresh at every run through its registration files in
// its state folder, so a restarted server with a new address or password is
// found at the next run; a "new" session target opens a session first, then
// the text is queued in the session with Basic-authenticated JSON POSTs.
// This is not the engine's connection to the server: it keeps nothing and
// shares only its HTTP client between runs. The password is held in wiped
// memory for one run and is never logged or returned.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/json/value.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"
#include "orvel_server/agents/run/run.hpp"
#include "orvel_server/agents/run/target.hpp"
#include "source_gmail/http/transport.hpp"

namespace orvel_server::agents::run {

// Where a registration file sends requests, and the password they carry.
struct Found {
  std::string address;  // the registration's url, trimmed, without trailing "/"
  orvel_core::SecretText password;
};

// The server's state folder: "morvane" in $XDG_STATE_HOME (used as given),
// else in $HOME/.local/state; none when neither is set.
std::optional<std::filesystem::path> state_folder();

// A registration file's text when it is acceptable: UTF-8 JSON with a url
// and a password, the url absolute, with a host and without a user, and
// https to any host or http to 127.0.0.0/8, ::1, 100.64.0.0/10, localhost or
// a tailnet machine name.
std::optional<Found> accepted(std::string_view text);

// The first acceptable registration file of the state folder: service.json
// first, then the other "service*.json" files in name order. Files that
// cannot be read or are not acceptable are passed over.
std::optional<Found> local();

// The new session's id in the answer to opening one; none when the body is
// not such an answer or the id is empty.
std::optional<std::string> created_id(std::string_view body);

// The HTTP client every run shares: no proxy, no redirects, servers over
// https checked against the system's authorities (or those SSL_CERT_FILE
// names). Built on first use; none for good when it cannot be built.
std::shared_ptr<source_gmail::http::HttpClient> http();

// One POST of `body` as compact JSON to the registration's address followed
// by `route`, keeping at most `keep` bytes of the answer's body. A status
// outside 2xx, or no answer within the request limit, is the run's Outcome;
// `session` is the session the request is about, which names it in a 404.
boost::asio::awaitable<orvel_core::Result<source_gmail::http::HttpAnswer, Outcome>> call(
    std::shared_ptr<source_gmail::http::HttpClient> client, const Found& registration, std::string route,
    orvel_core::json::Value body, std::optional<std::string> session, std::uint64_t keep, Limits limits);

// Runs one checked session target: opens a session when it says "new", then
// queues `text` in it. Identifiers sent are derived from `key`.
boost::asio::awaitable<Outcome> morvane(MorvaneTarget target, std::string text, std::string key, Limits limits = {});

}  // namespace orvel_server::agents::run
