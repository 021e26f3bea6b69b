#include "orvel_server/hub/hub_testing.hpp"

#include <gtest/gtest.h>

namespace orvel_server::hub::testing {

namespace task = orvel_core::task;
namespace cmd = orvel_api::command;
using namespace std::chrono_literals;

ScriptedEngine::~ScriptedEngine() {
  std::lock_guard lk(s_->m);
  s_->engine_gone = true;
  s_->cv.notify_all();
}

orvel_core::Result<std::uint64_t, Fault> ScriptedEngine::submit_keyed(cmd::Command command,
                                                                      orvel_engine::api::Asker asker,
                                                                      std::optional<orvel_engine::api::RequestKey> key) {
  std::lock_guard lk(s_->m);
  if (s_->refuse_full > 0) {
    --s_->refuse_full;
    return orvel_core::Err(Fault(Fault::Full{}));
  }
  const std::uint64_t id = ++s_->next;
  s_->submitted.push_back({id, std::move(command), asker, std::move(key)});
  s_->cv.notify_all();
  return id;
}

std::optional<orvel_api::answer::Event> ScriptedEngine::try_event() {
  std::lock_guard lk(s_->m);
  if (s_->events.empty()) return std::nullopt;
  auto e = std::move(s_->events.front());
  s_->events.pop_front();
  return e;
}

bool ScriptedEngine::stop_within(std::chrono::nanoseconds) {
  std::lock_guard lk(s_->m);
  ++s_->stop_calls;
  return s_->stops;
}

cmd::Lane ScriptedEngine::route(const cmd::Command& command) const { return cmd::row_of(command).lane; }

cmd::Command command(std::string_view json) {
  auto c = cmd::read_text(json);
  EXPECT_TRUE(c) << json;
  return c ? std::move(*c) : cmd::Command{};
}

orvel_api::wire::ClientMessage message(std::uint64_t id, std::string_view json) {
  orvel_api::wire::ClientMessage m;
  m.id = id;
  m.command = command(json);
  return m;
}

Asking local() { return {guard::Principal::local(), [] { return true; }}; }

Asking device(std::string id, std::shared_ptr<std::atomic<bool>> stands) {
  if (!stands) stands = std::make_shared<std::atomic<bool>>(true);
  return {guard::Principal::device(std::move(id)), [stands] { return stands->load(); }};
}

Rig::Rig(std::optional<orvel_engine::mesh::MeshHandle> mesh) {
  rt = std::move(task::Runtime::build({.worker_threads = 1, .thread_name = "hub-test"})).value();
  auto script_ = script;
  auto started = Hub::start_with(
      [script_, &mesh](std::function<void()> wake, const ControlSender& control, const boost::asio::any_io_executor&) {
        std::lock_guard lk(script_->m);
        script_->wake = std::move(wake);
        script_->control.emplace(control);
        return orvel_core::Result<Hub::Started, Fault>(
            Hub::Started{std::make_unique<ScriptedEngine>(script_), std::move(mesh)});
      },
      rt->executor());
  EXPECT_TRUE(started);
  hub.emplace(std::move(*started));
}

Rig::~Rig() {
  hub.reset();
  std::unique_lock lk(script->m);
  script->control.reset();  // the hub thread may end now
  script->wake = nullptr;
  // The runtime goes only once the hub thread has stopped waking its tasks.
  EXPECT_TRUE(script->cv.wait_for(lk, 20s, [&] { return script->engine_gone; }));
  lk.unlock();
  rt.reset();
}

void Rig::events(std::vector<orvel_api::answer::Event> events) {
  std::function<void()> wake;
  {
    std::lock_guard lk(script->m);
    for (auto& e : events) script->events.push_back(std::move(e));
    wake = script->wake;
  }
  wake();
}

void Rig::control(Control c) {
  std::lock_guard lk(script->m);
  (void)script->control->send(std::move(c));
}

void Rig::settle() {
  // The hub thread answers a Mesh command itself, after everything sent before.
  (void)command(local(), R"({"Mesh":null})");
}

bool Rig::submitted(std::size_t n) {
  std::unique_lock lk(script->m);
  return script->cv.wait_for(lk, 20s, [&] { return script->submitted.size() >= n; });
}

std::vector<Submission> Rig::submissions() {
  std::lock_guard lk(script->m);
  return script->submitted;
}

void Rig::answer(std::uint64_t id, AnswerResult result) {
  events({orvel_api::answer::Event(orvel_api::answer::Event::Reply{id, std::move(result)})});
}

AnswerResult Rig::command(Asking asking, std::string_view json, std::uint64_t weight) {
  return rt->block_on(hub->command(std::move(asking), message(0, json), weight));
}

std::string next(Connection& c) {
  auto r = c.frames().blocking_recv_for(20s);
  return r ? **r : "";
}

std::vector<std::string> Rig::frames(Connection& c) {
  const std::string mark = "mark-" + std::to_string(++marks);
  orvel_api::reader::DraftChange d;
  d.id = mark;
  control(Control{Control::Draft{d}});
  std::vector<std::string> out;
  for (;;) {
    auto f = next(c);
    if (f.empty()) {
      ADD_FAILURE() << "the marker never came";
      return out;
    }
    if (f.find("\"" + mark + "\"") != std::string::npos) return out;
    if (f.find("\"mark-") != std::string::npos) continue;
    out.push_back(std::move(f));
  }
}

}  // namespace orvel_server::hub::testing
