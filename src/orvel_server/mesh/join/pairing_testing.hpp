#pragma once

// Computers for the pairing tests: a mesh core of its own in a temporary
// profile on a shared task runtime, with a clock for its offers that the
// test moves, and the tailnet tool as a script that prints a status. Test
// code only.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_mesh/invite.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/join/offers.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::mesh::join::testing {

inline std::unique_ptr<orvel_core::task::Runtime> runtime() {
  return std::move(*orvel_core::task::Runtime::build({.worker_threads = 2}));
}

struct Machine {
  orvel_testing::TempDir dir{"orvel-pairing"};
  std::shared_ptr<Core> core;
  std::atomic<Instant> at{std::chrono::steady_clock::now()};

  Machine(orvel_core::task::Runtime& rt, std::string name, bool copied = false)
      : core(Core::make(rt.executor(), dir.path(), "2.0.0",
                        reach::Computer{.name = std::move(name),
                                        .machine = "0123456789abcdef0123456789abcdef",
                                        .kind = orvel_mesh::list::Kind::Desktop},
                        copied, false)) {
    core->offers().set_clock([this] { return at.load(); });
    core->offers().set_tools(TailnetTools{.paths = {}, .fallback = (dir / "none").string()});
  }
  ~Machine() { core->offers().set_clock({}); }

  void pass(std::chrono::steady_clock::duration d) { at = at.load() + d; }
  orvel_mesh::identity::PublicKey key() const {
    return *core->with([](const Own& own) { return own.identity->public_key(); });
  }
  // An invitation link of this computer's mesh, as issuing would make it.
  std::string link(std::string code = "AAAAAAAAAAAAAAAAAAAAAA",
                   std::uint64_t expires_s = static_cast<std::uint64_t>(now_ms() / 1000 + 300)) const {
    auto invite = *core->with([&](const Own& own) {
      return orvel_mesh::invite::Invite{own.list.mesh, *own.list.server(own.id()), {"wss://100.64.0.1:49741"},
                                        code, expires_s};
    });
    return orvel_mesh::invite::Invite::encode(invite);
  }
  // A tailnet tool that prints `status`.
  std::string tool(std::string_view name, const std::string& status) const {
    const auto path = dir / name;
    const auto printed = dir / (std::string(name) + ".json");
    std::ofstream(printed) << status;
    std::ofstream(path) << "#!/bin/sh\ncat '" << printed.string() << "'\n";
    ::chmod(path.c_str(), 0700);
    return path.string();
  }
  // The tailnet as that tool tells it; the only one looked for.
  void tailnet(const std::string& status) {
    core->offers().set_tools(TailnetTools{.paths = {tool("tailscale", status)}, .fallback = (dir / "none").string()});
  }
};

// Runs `work` as a task of the runtime and waits for it, so that what it
// leaves behind (pooled connections, timers) belongs to the runtime.
template <class T>
T on(orvel_core::task::Runtime& rt, boost::asio::awaitable<T> work) {
  auto done = orvel_core::task::spawn(rt.executor(), std::move(work)).blocking_join();
  if (!done) ADD_FAILURE() << "the task did not end";
  if constexpr (!std::is_void_v<T>) return std::move(*done);
}

// Waits up to five seconds of real time for `done`.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace orvel_server::mesh::join::testing
