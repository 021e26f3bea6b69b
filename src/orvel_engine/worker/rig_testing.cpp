#include "orvel_engine/worker/testing.hpp"

#include <gtest/gtest.h>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_engine/worker/owner_loop.hpp"

namespace orvel_engine::worker::testing {

namespace task = orvel_core::task;

WorkerRig::WorkerRig(api::Options options) {
  options.profile = dir_.path() / "profile";
  auto [owner_tx, owner_rx] = task::channel<OwnerItem>(4);
  auto [event_tx, event_rx] = task::unbounded_channel<orvel_api::answer::Event>();
  auto [ui_tx, ui_rx] = task::channel<QueryItem>(4);
  auto [bg_tx, bg_rx] = task::channel<QueryItem>(4);
  auto [notice_tx, notice_rx] = task::broadcast<orvel_api::answer::Notice>(64);
  auto [stop_tx, stop_rx] = task::watch<bool>(false);
  auto [mesh_tx, mesh_rx] = task::channel<mesh::Ask>(4);
  auto [push_tx, push_rx] = task::channel<Push>(kPushQueue);
  owner_tx_.emplace(std::move(owner_tx));
  stop_tx_.emplace(std::move(stop_tx));
  mesh_tx_.emplace(std::move(mesh_tx));
  events.emplace(std::move(event_rx));
  notices.emplace(std::move(notice_rx));
  pushes.emplace(std::move(push_rx));
  auto wakes_seen = wakes;
  inputs_.emplace(Inputs{std::move(options),
                         std::move(owner_rx),
                         std::move(stop_rx),
                         std::move(event_tx),
                         std::move(notice_tx),
                         [wakes_seen] { wakes_seen->fetch_add(1); },
                         std::move(ui_tx),
                         std::move(ui_rx),
                         std::move(bg_tx),
                         std::move(bg_rx),
                         task::broadcast<orvel_api::mail::OutgoingChange>(8).first,
                         task::broadcast<orvel_api::reader::CheckProgress>(8).first,
                         task::broadcast<orvel_api::reader::TransferProgress>(8).first,
                         task::broadcast<orvel_api::accounts::SignInProgress>(8).first,
                         task::broadcast<orvel_api::reader::DraftChange>(8).first,
                         RepairSignal(task::broadcast<orvel_api::profile::RepairProgress>(8).first),
                         std::move(mesh_rx),
                         std::make_shared<mesh::Told>(),
                         std::make_shared<read::ReadFlags>()});
  auto store = orvel_store::Store::create(inputs_->options.profile, std::nullopt, false);
  if (!store) return;  // worker stays null; the test's ASSERT on it reports
  if (!store->enable_projection(0)) return;
  worker = std::make_unique<Worker>(*inputs_, std::move(*store), std::move(push_tx),
                                    orvel_core::time::LocalClock::now());
}

WorkerRig::~WorkerRig() = default;

std::unique_ptr<OwnerLoop> WorkerRig::stopping_loop() {
  stop_tx_->send(true);
  auto loop = std::make_unique<OwnerLoop>(std::move(worker), *inputs_, std::move(*pushes));
  pushes.reset();
  return loop;
}

bool WorkerRig::restart() {
  worker.reset();
  auto store = orvel_store::Store::open(inputs_->options.profile, true);
  if (!store || !store->enable_projection(0)) return false;
  auto [push_tx, push_rx] = task::channel<Push>(kPushQueue);
  pushes.emplace(std::move(push_rx));
  worker = std::make_unique<Worker>(*inputs_, std::move(*store), std::move(push_tx),
                                    orvel_core::time::LocalClock::now());
  return true;
}

bool WorkerRig::sql(std::string_view sql) { return static_cast<bool>(worker->store.connection().batch(sql)); }

std::vector<orvel_api::answer::Notice::Changed> WorkerRig::changes() {
  std::vector<orvel_api::answer::Notice::Changed> out;
  while (auto n = notices->try_recv())
    if (auto* c = std::get_if<orvel_api::answer::Notice::Changed>(&n->v)) out.push_back(*c);
  return out;
}

DrivenWorker::DrivenWorker(api::Options options) : rig(std::move(options)) {
  auto built = task::Runtime::build({});
  EXPECT_TRUE(built);
  if (built) rt = std::move(*built);
  EXPECT_TRUE(rig.worker);
}

DrivenWorker::~DrivenWorker() {
  if (rig.worker) w().jobs.abort_all();
  if (rt) rt->shutdown();
}

void DrivenWorker::command(std::uint64_t id, orvel_api::command::Command c, api::Asker asker) {
  auto now = rt->block_on(w().command(id, std::move(c), asker));
  if (now) w().reply(id, std::move(*now));
}

void DrivenWorker::run_jobs() {
  rt->block_on([](DrivenWorker& r) -> boost::asio::awaitable<void> {
    while (!r.w().jobs.is_empty()) {
      auto job = co_await r.w().jobs.async_join_next();
      if (job && *job) co_await r.w().finish(std::move(**job));
    }
  }(*this));
}

std::vector<Outcome> DrivenWorker::answers(std::uint64_t id) {
  while (auto e = rig.events->try_recv())
    if (auto* reply = std::get_if<orvel_api::answer::Event::Reply>(&e->v))
      seen[reply->id].push_back(std::move(reply->result));
  return seen[id];
}

Outcome DrivenWorker::only(std::uint64_t id) {
  auto got = answers(id);
  EXPECT_EQ(got.size(), 1u) << "request " << id;
  if (got.empty()) return orvel_core::Err(Fault(Fault::Closed{}));
  return got.back();
}

std::optional<Outcome> answer_of(task::Runtime& rt, Worker& w, orvel_api::command::Command command,
                                 api::Asker asker) {
  namespace asio = boost::asio;
  auto [tx, rx] = task::oneshot<Outcome>();
  const std::uint64_t id = w.ask(std::move(tx));
  auto now = rt.block_on(w.command(id, std::move(command), asker));
  if (now) return std::move(*now);
  rt.block_on([](Worker& w) -> asio::awaitable<void> {
    while (!w.jobs.is_empty()) {
      auto job = co_await w.jobs.async_join_next();
      if (!job) break;
      if (*job) co_await w.finish(std::move(**job));
    }
  }(w));
  auto got = rx.try_take();
  if (!got) return std::nullopt;
  return std::move(*got);
}

}  // namespace orvel_engine::worker::testing
