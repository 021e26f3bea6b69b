#pragma once

// Helpers for the worker's tests: a Worker on a fresh temporary profile with
// every channel of its inputs made here, the receiving ends kept so that a
// test can look at what the worker sent. Their code is compiled once, in
// rig_testing.cpp; the stand-in sources and peers are in sources_testing.hpp.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_core/task/broadcast.hpp"
#include "orvel_core/task/channel.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/watch.hpp"
#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_engine::worker {
struct OwnerLoop;
}

namespace orvel_engine::worker::testing {

// A Worker on a new profile in a temporary folder, as start-up builds it.
// `options.profile` is replaced by the temporary profile.
class WorkerRig {
 public:
  explicit WorkerRig(api::Options options = {});
  ~WorkerRig();

  WorkerRig(const WorkerRig&) = delete;
  WorkerRig& operator=(const WorkerRig&) = delete;

  // Stops the worker and starts a new one on the same profile file, as the
  // engine's next start would; false when the profile does not open again.
  bool restart();

  // Runs `sql` on the worker's store; false when it fails.
  bool sql(std::string_view sql);

  // The owner loop around this rig's worker, already asked to stop, so that
  // its first turn is the quit sequence. The worker moves into the loop.
  std::unique_ptr<OwnerLoop> stopping_loop();

  const std::filesystem::path& folder() const { return dir_.path(); }

  // The change notices sent so far, in order; other notices are passed over.
  std::vector<orvel_api::answer::Notice::Changed> changes();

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

// A worker with a task runtime for its jobs, driven as the owner loop drives
// it, that keeps the answers of every request.
struct DrivenWorker {
  explicit DrivenWorker(api::Options options = {});
  ~DrivenWorker();
  DrivenWorker(const DrivenWorker&) = delete;
  DrivenWorker& operator=(const DrivenWorker&) = delete;

  Worker& w() { return *rig.worker; }

  // One command through the frame; an answer given at once is sent as the
  // owner loop sends it.
  void command(std::uint64_t id, orvel_api::command::Command c, api::Asker asker = api::Asker::Local);

  // Runs the jobs started so far, and those they start, to their end.
  void run_jobs();

  // The answers of request `id` so far.
  std::vector<Outcome> answers(std::uint64_t id);

  // The one answer of `id`.
  Outcome only(std::uint64_t id);

  std::unique_ptr<orvel_core::task::Runtime> rt;
  WorkerRig rig;
  std::map<std::uint64_t, std::vector<Outcome>> seen;
};

// Gives `command` as `asker` would, finishes on the owner's side every job
// the command started, and returns its one answer; none when nothing
// answered it.
std::optional<Outcome> answer_of(orvel_core::task::Runtime& rt, Worker& w, orvel_api::command::Command command,
                                 api::Asker asker);

}  // namespace orvel_engine::worker::testing
