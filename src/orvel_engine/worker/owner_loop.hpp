#pragma once

// The owner loop's own state, made at the end of start-up. Inside the engine
// only.

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "orvel_engine/worker/worker.hpp"

namespace orvel_engine::worker {

struct OwnerLoop {
  std::unique_ptr<Worker> worker;
  OwnerLoop(std::unique_ptr<Worker> w, Inputs& in, orvel_core::task::Receiver<Push> push_rx)
      : worker(std::move(w)),
        commands(std::move(in.commands)),
        stop(std::move(in.stop)),
        pushes(std::move(push_rx)),
        mesh(std::move(in.mesh)),
        ui(std::move(in.ui_sender)),
        bg(std::move(in.bg_sender)) {}

  orvel_core::task::Receiver<OwnerItem> commands;
  orvel_core::task::WatchReceiver<bool> stop;
  std::optional<orvel_core::task::Receiver<Push>> pushes;
  orvel_core::task::Receiver<mesh::Ask> mesh;
  std::optional<orvel_core::task::Sender<QueryItem>> ui;
  std::optional<orvel_core::task::Sender<QueryItem>> bg;
  std::thread ui_thread;
  std::thread bg_thread;
  // Set when a query thread ended by an exception instead of its stop item.
  std::shared_ptr<std::atomic<bool>> ui_failed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> bg_failed = std::make_shared<std::atomic<bool>>(false);
  // The minute tick: due at once when the loop is entered, then every 60 s.
  Instant minute{};
  std::int64_t last_clock_ms = 0;
};

// Turns until the quit sequence or a fatal failure ends the loop.
boost::asio::awaitable<orvel_core::Result<void, Fault>> owner_loop(OwnerLoop& loop);

// At quit: saves the drafts that wait, giving their saves two seconds; jobs
// that end meanwhile are handled as in a turn, others are left running.
boost::asio::awaitable<void> flush_drafts_at_quit(Worker& w);

// Ends the query threads of a loop that failed: closing their queues lets
// each thread end by itself.
void abandon(OwnerLoop& loop);

}  // namespace orvel_engine::worker
