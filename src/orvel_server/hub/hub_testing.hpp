#pragma once

// A hub over a scripted engine, for the hub's own tests: the test decides
// which submissions the engine takes, which events it reports and whether it
// stops in time, and reads each client's frames.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "orvel_server/hub/hub.hpp"

namespace orvel_server::hub::testing {

// What the scripted engine was handed.
struct Submission {
  std::uint64_t id = 0;
  orvel_api::command::Command command;
  orvel_engine::api::Asker asker = orvel_engine::api::Asker::Local;
  std::optional<orvel_engine::api::RequestKey> key;
};

struct Script {
  std::mutex m;
  std::condition_variable cv;
  std::deque<orvel_api::answer::Event> events;
  std::vector<Submission> submitted;
  std::uint64_t next = 0;
  std::size_t refuse_full = 0;  // the next n submissions are refused with Full
  bool stops = true;           // whether stop_within reports a stop
  std::size_t stop_calls = 0;
  std::function<void()> wake;
  std::optional<ControlSender> control;
  bool engine_gone = false;  // the hub thread has finished and dropped the engine
};

class ScriptedEngine final : public EngineSide {
 public:
  explicit ScriptedEngine(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  ~ScriptedEngine() override;
  orvel_core::Result<std::uint64_t, Fault> submit_keyed(orvel_api::command::Command command,
                                                        orvel_engine::api::Asker asker,
                                                        std::optional<orvel_engine::api::RequestKey> key) override;
  std::optional<orvel_api::answer::Event> try_event() override;
  bool stop_within(std::chrono::nanoseconds limit) override;
  orvel_api::command::Lane route(const orvel_api::command::Command& command) const override;

 private:
  std::shared_ptr<Script> s_;
};

// Reads a command from its JSON text; fails the test when it does not read.
orvel_api::command::Command command(std::string_view json);
orvel_api::wire::ClientMessage message(std::uint64_t id, std::string_view json);

Asking local();
Asking device(std::string id, std::shared_ptr<std::atomic<bool>> stands = nullptr);

struct Rig {
  std::unique_ptr<orvel_core::task::Runtime> rt;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::optional<Hub> hub;

  // `mesh`: the engine's mesh handle the hub holds, if any.
  explicit Rig(std::optional<orvel_engine::mesh::MeshHandle> mesh = std::nullopt);
  ~Rig();

  // Events the engine reports at its next read, and the wake-up that says so.
  void events(std::vector<orvel_api::answer::Event> events);
  void control(Control c);
  // Waits until the hub thread has handled everything sent before.
  void settle();
  // Waits until the engine has been handed `n` submissions in all.
  bool submitted(std::size_t n);
  std::vector<Submission> submissions();
  // Answers engine request `id`.
  void answer(std::uint64_t id, AnswerResult result);

  AnswerResult command(Asking asking, std::string_view json, std::uint64_t weight = 0);

  // Every frame the client has been sent so far: a marker is broadcast and
  // the frames before it are returned (markers of earlier calls skipped).
  std::vector<std::string> frames(Connection& c);
  std::uint64_t marks = 0;
};

// The next frame of a client; "" when none came within a generous bound.
std::string next(Connection& c);

}  // namespace orvel_server::hub::testing
