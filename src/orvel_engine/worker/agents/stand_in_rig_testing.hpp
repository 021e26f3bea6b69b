#pragma once

// A worker connected through the real HTTP client to the loopback stand-in
// of the agent server (tests/servers/morvane.py, its own process), found by
// its registration, and the requests the stand-in was sent on one route,
// parsed. Test code only.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/command/command.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_engine/worker/agents/agent_link.hpp"
#include "orvel_engine/worker/agents/morvane_http.hpp"
#include "orvel_engine/worker/agents/morvane_stand_in_testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker::agent_testing {

// A member of a request line as JSON text; empty when it is missing.
inline std::string member(const orvel_core::json::Value& line, std::string_view key) {
  const orvel_core::json::Value* v = line.is_object() ? line.find(key) : nullptr;
  return v ? orvel_core::json::to_text(*v) : std::string();
}

class StandInRig : public testing::AccountRig {
 public:
  explicit StandInRig(std::string_view password)
      : AccountRig(true, {&orvel_store::schema::Steps::init_credentials}), server(password) {
    EXPECT_TRUE(server.ok()) << morvane_testing::read_all(server.folder() / "log");
    w().agents().link().registrations = server.registrations();
    morvane::install_http(w().agents().link());
  }

  // Connects to the registered server; the connection must come on.
  void connect() {
    namespace cmd = orvel_api::command;
    const Outcome got = run(cmd::Command(cmd::ConnectMorvane{std::nullopt, std::nullopt}));
    ASSERT_TRUE(got);
    const auto* m = std::get_if<orvel_api::answer::Answer::Morvane>(&got->v);
    ASSERT_TRUE(m && m->value.on);
  }

  // The requests sent to `path`, in order, each parsed.
  std::vector<orvel_core::json::Value> sent_to(std::string_view path) const {
    std::vector<orvel_core::json::Value> out;
    for (const auto& line : server.requests()) {
      auto v = orvel_core::json::parse(line);
      EXPECT_TRUE(v) << line;
      if (v && member(*v, "path") == orvel_core::json::to_text(orvel_core::json::Value(path))) out.push_back(*v);
    }
    return out;
  }

  morvane_testing::StandIn server;
};

}  // namespace orvel_engine::worker::agent_testing
