#pragma once

// For tests of opening connections: runs Wire::connect in an io_context of
// its own and hands what it gave to a check that runs in the same context
// (a Wire must not outlive its context), and names failures in one short text.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "orvel_core/secret.hpp"
#include "source_imap/config.hpp"
#include "source_imap/wire/wire.hpp"

namespace source_imap::wire::testing {

// "Offline", "Tls", ... and "Provider:<reason>" for provider failures.
inline std::string failure_name(const orvel_source::SourceError& e) {
  if (const auto* p = std::get_if<orvel_source::SourceError::Provider>(&e.v)) {
    return "Provider:" + p->value.reason.str();
  }
  return std::visit([](const auto& k) { return std::string(std::decay_t<decltype(k)>::tag); }, e.v);
}

// The outcome as a name: "signed in" or the failure's name.
inline std::string outcome_name(const Wire::Opening& opened) {
  return opened ? std::string("signed in") : failure_name(opened.error());
}

using OpeningCheck = std::function<boost::asio::awaitable<void>(Wire::Opening&)>;

// Connects with `settings` and runs `check` on the outcome; false when the
// work did not run to its end.
inline bool connect_then(const Config& settings, std::string_view secret, OpeningCheck check,
                         bool small = false) {
  namespace asio = boost::asio;
  asio::io_context io;
  bool done = false;
  const orvel_core::SecretText kept(secret);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Wire::Opening opened = co_await Wire::connect(settings, kept, small);
        co_await check(opened);
        done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return done;
}

// Connects and gives the outcome's name, the Wire dropped.
inline std::string connect_outcome(const Config& settings, std::string_view secret) {
  std::string name;
  connect_then(settings, secret, [&](Wire::Opening& opened) -> boost::asio::awaitable<void> {
    name = outcome_name(opened);
    co_return;
  });
  return name;
}

}  // namespace source_imap::wire::testing
