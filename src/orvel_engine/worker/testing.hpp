#pragma once

// Helpers for the worker's tests: a Worker on a fresh temporary profile with
// every channel of its inputs made here, the receiving ends kept so that a
// test can look at what the worker sent, and a peer table that reaches nobody.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "orvel_core/task/broadcast.hpp"
#include "orvel_core/task/channel.hpp"
#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/watch.hpp"
#include "orvel_engine/mesh/peers.hpp"
#include "orvel_engine/worker/quiet_source.hpp"
#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_engine::worker::testing {

// A peer table without peers: every remote operation is unreachable.
class NoPeers : public mesh::Peers {
 public:
  std::string me() override { return "me"; }
  std::vector<mesh::PeerSeen> roster() override { return {}; }
  mesh::Remote<orvel_store::repl::Page> changes(std::string, std::string, uint64_t, std::optional<std::string>,
                                               std::chrono::nanoseconds) override {
    co_return orvel_core::Err(mesh::PeerError(mesh::PeerError::Unreachable{}));
  }
  mesh::Remote<std::vector<uint8_t>> body(std::string, std::string, std::string, std::string, uint8_t) override {
    co_return orvel_core::Err(mesh::PeerError(mesh::PeerError::Unreachable{}));
  }
  mesh::Remote<std::vector<int64_t>> hand(std::string, std::string,
                                          std::vector<orvel_store::repl::HandedJob>) override {
    co_return orvel_core::Err(mesh::PeerError(mesh::PeerError::Unreachable{}));
  }
  mesh::Remote<orvel_store::repl::RelayAck> relay(std::string, orvel_store::repl::RelayedSend) override {
    co_return orvel_core::Err(mesh::PeerError(mesh::PeerError::Unreachable{}));
  }
  void claim(mesh::Claim) override {}
  std::optional<std::string> preferred(std::string_view) override { return std::nullopt; }
};

// A Worker on a new profile in a temporary folder, as start-up builds it.
// `options.profile` is replaced by the temporary profile.
class WorkerRig {
 public:
  explicit WorkerRig(api::Options options = {}) {
    namespace task = orvel_core::task;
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

  WorkerRig(const WorkerRig&) = delete;
  WorkerRig& operator=(const WorkerRig&) = delete;

  // Stops the worker and starts a new one on the same profile file, as the
  // engine's next start would; false when the profile does not open again.
  bool restart() {
    worker.reset();
    auto store = orvel_store::Store::open(inputs_->options.profile, true);
    if (!store || !store->enable_projection(0)) return false;
    auto [push_tx, push_rx] = orvel_core::task::channel<Push>(kPushQueue);
    pushes.emplace(std::move(push_rx));
    worker = std::make_unique<Worker>(*inputs_, std::move(*store), std::move(push_tx),
                                      orvel_core::time::LocalClock::now());
    return true;
  }

  // Runs `sql` on the worker's store; false when it fails.
  bool sql(std::string_view sql) { return static_cast<bool>(worker->store.connection().batch(sql)); }

  const std::filesystem::path& folder() const { return dir_.path(); }

  // The change notices sent so far, in order; other notices are passed over.
  std::vector<orvel_api::answer::Notice::Changed> changes() {
    std::vector<orvel_api::answer::Notice::Changed> out;
    while (auto n = notices->try_recv())
      if (auto* c = std::get_if<orvel_api::answer::Notice::Changed>(&n->v)) out.push_back(*c);
    return out;
  }

 private:
  orvel_store::testing::TempDir dir_;
  std::optional<orvel_core::task::Sender<OwnerItem>> owner_tx_;
  std::optional<orvel_core::task::WatchSender<bool>> stop_tx_;
  std::optional<orvel_core::task::Sender<mesh::Ask>> mesh_tx_;
  std::optional<Inputs> inputs_;

 public:
  std::shared_ptr<std::atomic<int>> wakes = std::make_shared<std::atomic<int>>(0);
  std::optional<orvel_core::task::UnboundedReceiver<orvel_api::answer::Event>> events;
  std::optional<orvel_core::task::BroadcastReceiver<orvel_api::answer::Notice>> notices;
  std::optional<orvel_core::task::Receiver<Push>> pushes;
  std::unique_ptr<Worker> worker;
};

// A source that hands every call to `inner`; a test overrides the calls it
// answers itself.
class ForwardingSource : public orvel_source::Source {
 public:
  explicit ForwardingSource(std::unique_ptr<orvel_source::Source> inner) : inner_(std::move(inner)) {}
  orvel_source::Pending<orvel_source::Discovery> discover() override { return inner_->discover(); }
  orvel_source::Pending<orvel_source::ChangePage> pull(orvel_source::PullRequest request) override {
    return inner_->pull(std::move(request));
  }
  orvel_source::Pending<orvel_source::PartWrite> hydrate(orvel_source::PartRequest request,
                                                         orvel_source::PartSink& sink) override {
    return inner_->hydrate(std::move(request), sink);
  }
  orvel_source::Pending<orvel_source::PartWrite> fetch_part(orvel_source::PartRequest request,
                                                            orvel_source::PartSink& sink) override {
    return inner_->fetch_part(std::move(request), sink);
  }
  orvel_source::Pending<orvel_source::ApplyReport> apply(orvel_source::BoundOperation operation) override {
    return inner_->apply(std::move(operation));
  }

 protected:
  std::unique_ptr<orvel_source::Source> inner_;
};

// A worker with a task runtime for its jobs, driven as the owner loop drives
// it, that keeps the answers of every request.
struct DrivenWorker {
  explicit DrivenWorker(api::Options options = {}) : rig(std::move(options)) {
    auto built = orvel_core::task::Runtime::build({});
    EXPECT_TRUE(built);
    if (built) rt = std::move(*built);
    EXPECT_TRUE(rig.worker);
  }
  ~DrivenWorker() {
    if (rig.worker) w().jobs.abort_all();
    if (rt) rt->shutdown();
  }
  DrivenWorker(const DrivenWorker&) = delete;
  DrivenWorker& operator=(const DrivenWorker&) = delete;

  Worker& w() { return *rig.worker; }

  // One command through the frame; an answer given at once is sent as the
  // owner loop sends it.
  void command(std::uint64_t id, orvel_api::command::Command c, api::Asker asker = api::Asker::Local) {
    auto now = rt->block_on(w().command(id, std::move(c), asker));
    if (now) w().reply(id, std::move(*now));
  }

  // Runs the jobs started so far, and those they start, to their end.
  void run_jobs() {
    rt->block_on([](DrivenWorker& r) -> boost::asio::awaitable<void> {
      while (!r.w().jobs.is_empty()) {
        auto job = co_await r.w().jobs.async_join_next();
        if (job && *job) co_await r.w().finish(std::move(**job));
      }
    }(*this));
  }

  // The answers of request `id` so far.
  std::vector<Outcome> answers(std::uint64_t id) {
    while (auto e = rig.events->try_recv())
      if (auto* reply = std::get_if<orvel_api::answer::Event::Reply>(&e->v))
        seen[reply->id].push_back(std::move(reply->result));
    return seen[id];
  }

  // The one answer of `id`.
  Outcome only(std::uint64_t id) {
    auto got = answers(id);
    EXPECT_EQ(got.size(), 1u) << "request " << id;
    if (got.empty()) return orvel_core::Err(Fault(Fault::Closed{}));
    return got.back();
  }

  std::unique_ptr<orvel_core::task::Runtime> rt;
  WorkerRig rig;
  std::map<std::uint64_t, std::vector<Outcome>> seen;
};

// Gives `command` as `asker` would, finishes on the owner's side every job
// the command started, and returns its one answer; none when nothing
// answered it.
inline std::optional<Outcome> answer_of(orvel_core::task::Runtime& rt, Worker& w,
                                        orvel_api::command::Command command, api::Asker asker) {
  namespace asio = boost::asio;
  auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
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
