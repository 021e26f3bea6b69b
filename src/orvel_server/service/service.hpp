#pragma once

// The long-running local service of a profile: `run` takes the profile's
// service lock, starts the engine behind the hub, binds the two loopback
// listeners, registers itself in service.json and serves until a stop
// request, a signal, the engine's end or the loss of its registration stops
// it in order. Its result is the process's exit code.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "orvel_core/task/watch.hpp"
#include "orvel_engine/api.hpp"
#include "orvel_server/registration.hpp"
#include "orvel_server/service/cause.hpp"
#include "orvel_server/service/listen.hpp"

namespace orvel_server::http {
struct Served;
}

namespace orvel_server::service {

// What the command line hands over.
struct Config {
  orvel_engine::api::Options options;  // the profile folder among them
  std::string version;
};

int run(Config config);
int run_at(Config config, std::uint16_t first_port);

boost::asio::awaitable<int> start(boost::asio::any_io_executor handle, Config config, std::filesystem::path profile,
                                  std::uint64_t open_files, std::uint16_t first_port);

// How long the waiting gives each thing; tests shorten them.
struct Waits {
  std::chrono::milliseconds grace{20000};      // serving on after an engine fault, for a client to attach
  std::chrono::milliseconds last{1000};        // then, for the client to read the failure
  std::chrono::milliseconds look{100};         // how often the grace looks for a client
  std::chrono::milliseconds check{5000};       // the registration check and the password file retry
};

// Waits for the first reason to stop.
boost::asio::awaitable<Cause> wait_for_reason(orvel_core::task::WatchReceiver<bool> stop,
                                              std::shared_ptr<const http::Served> served,
                                              std::filesystem::path profile, registration::Registration registration,
                                              Waits waits = {});

// Removes service.json when it still names this service.
void unregister(const std::filesystem::path& profile, const registration::Registration& registration);

// Every message of the service: "orvel: " and the text, one line on standard error.
void say(std::string_view text);

}  // namespace orvel_server::service
