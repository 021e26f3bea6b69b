#pragma once

// A worker on a fresh profile in a folder, with every channel of its inputs
// made here, as the engine's start builds it; the schema steps named run
// first, as the engine's start runs the ones its features need.

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/store.hpp"

namespace bench {

using SchemaStep = orvel_store::Result<void> (orvel_store::schema::Steps::*)();

struct Harness {
  explicit Harness(const std::filesystem::path& folder, std::initializer_list<SchemaStep> steps = {}) {
    namespace task = orvel_core::task;
    namespace w = orvel_engine::worker;
    orvel_engine::api::Options options;
    options.profile = folder / "profile";
    auto [owner_tx, owner_rx] = task::channel<orvel_engine::OwnerItem>(4);
    auto [event_tx, event_rx] = task::unbounded_channel<orvel_api::answer::Event>();
    auto [ui_tx, ui_rx] = task::channel<orvel_engine::QueryItem>(4);
    auto [bg_tx, bg_rx] = task::channel<orvel_engine::QueryItem>(4);
    auto [notice_tx, notice_rx] = task::broadcast<orvel_api::answer::Notice>(64);
    auto [stop_tx, stop_rx] = task::watch<bool>(false);
    auto [mesh_tx, mesh_rx] = task::channel<orvel_engine::mesh::Ask>(4);
    auto [push_tx, push_rx] = task::channel<w::Push>(w::kPushQueue);
    owner_tx_.emplace(std::move(owner_tx));
    stop_tx_.emplace(std::move(stop_tx));
    mesh_tx_.emplace(std::move(mesh_tx));
    events_.emplace(std::move(event_rx));
    notices_.emplace(std::move(notice_rx));
    pushes.emplace(std::move(push_rx));
    inputs_.emplace(w::Inputs{std::move(options),
                              std::move(owner_rx),
                              std::move(stop_rx),
                              std::move(event_tx),
                              std::move(notice_tx),
                              [] {},
                              std::move(ui_tx),
                              std::move(ui_rx),
                              std::move(bg_tx),
                              std::move(bg_rx),
                              task::broadcast<orvel_api::mail::OutgoingChange>(8).first,
                              task::broadcast<orvel_api::reader::CheckProgress>(8).first,
                              task::broadcast<orvel_api::reader::TransferProgress>(8).first,
                              task::broadcast<orvel_api::accounts::SignInProgress>(8).first,
                              task::broadcast<orvel_api::reader::DraftChange>(8).first,
                              orvel_engine::RepairSignal(task::broadcast<orvel_api::profile::RepairProgress>(8).first),
                              std::move(mesh_rx),
                              std::make_shared<orvel_engine::mesh::Told>(),
                              std::make_shared<orvel_engine::read::ReadFlags>()});
    auto store = orvel_store::Store::create(inputs_->options.profile, std::nullopt, false);
    if (!store || !store->enable_projection(0)) return;
    for (auto step : steps)
      if (!((*store).schema_steps().*step)()) return;
    worker = std::make_unique<w::Worker>(*inputs_, std::move(*store), std::move(push_tx),
                                         orvel_core::time::LocalClock::now());
  }

  std::optional<orvel_core::task::Sender<orvel_engine::OwnerItem>> owner_tx_;
  std::optional<orvel_core::task::WatchSender<bool>> stop_tx_;
  std::optional<orvel_core::task::Sender<orvel_engine::mesh::Ask>> mesh_tx_;
  std::optional<orvel_engine::worker::Inputs> inputs_;
  std::optional<orvel_core::task::UnboundedReceiver<orvel_api::answer::Event>> events_;
  std::optional<orvel_core::task::BroadcastReceiver<orvel_api::answer::Notice>> notices_;
  std::optional<orvel_core::task::Receiver<orvel_engine::worker::Push>> pushes;
  std::unique_ptr<orvel_engine::worker::Worker> worker;
};

}  // namespace bench
