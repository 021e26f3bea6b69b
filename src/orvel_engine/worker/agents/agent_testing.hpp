#pragma once

// What the agent feature tests share: a worker pointed at stand-ins for the
// agent server (no registration found, one decision model offered) and the
// command that connects it by address.

#include <gtest/gtest.h>

#include <filesystem>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/command/command.hpp"
#include "orvel_engine/worker/agents/agent_link.hpp"
#include "orvel_engine/worker/agents/morvane.hpp"
#include "orvel_engine/worker/push.hpp"
#include "orvel_engine/worker/testing.hpp"

namespace orvel_engine::worker::agent_testing {

using Models = orvel_core::Result<std::vector<orvel_api::answer::MorvaneModel>, morvane::Failed>;

inline void offer_one_model(Worker& w, const std::filesystem::path& folder) {
  w.agents().link().registrations = folder / "state";
  w.agents().link().models = [](morvane::Client) -> boost::asio::awaitable<Models> {
    co_return std::vector<orvel_api::answer::MorvaneModel>{{"morvane", "big", "Big"}};
  };
}

inline orvel_api::command::Command connect_by_address() {
  return orvel_api::command::Command(
      orvel_api::command::ConnectMorvane{"http://127.0.0.1:4096", orvel_core::SecretText("pw")});
}

// The answer of kind T that a Know command gave; T{} and a test failure for
// any other outcome.
template <class T>
T known(const Outcome& got) {
  EXPECT_TRUE(got);
  if (!got) return {};
  const auto* k = std::get_if<orvel_api::answer::Answer::Know>(&got->v);
  EXPECT_TRUE(k);
  if (!k) return {};
  const auto* t = std::get_if<T>(&k->value.v);
  EXPECT_TRUE(t);
  return t ? *t : T{};
}

}  // namespace orvel_engine::worker::agent_testing
