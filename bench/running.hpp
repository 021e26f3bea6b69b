#pragma once

// An engine started on a profile for a benchmark, and the replies it sends
// back: commands are submitted, routed as the command line's are, answered
// and read back on the calling thread.

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_engine/engine.hpp"

namespace bench {

class Running {
 public:
  // Waits until the engine is ready; aborts when it does not start.
  explicit Running(const std::filesystem::path& profile) {
    orvel_engine::api::Options o;
    o.profile = profile;
    o.this_is_the_profile = true;
    auto started = orvel_engine::Engine::start(std::move(o), [this] {
      std::lock_guard lk(m_);
      woken_ = true;
      cv_.notify_one();
    });
    if (!started) std::abort();
    engine_ = std::move(*started);
    for (bool ready = false; !ready;) {
      wait();
      while (auto e = engine_->try_event())
        ready |= std::holds_alternative<orvel_api::answer::Event::Ready>(e->v);
    }
  }
  ~Running() { orvel_engine::Engine::join(std::move(engine_)); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Submits `command` and waits for its reply; none when it was refused.
  std::optional<orvel_core::Result<orvel_api::answer::Answer, orvel_api::fault::Fault>> reply(
      const orvel_api::command::Command& command) {
    auto id = engine_->submit(command);
    if (!id) return std::nullopt;
    for (;;) {
      while (auto e = engine_->try_event()) {
        if (auto* r = std::get_if<orvel_api::answer::Event::Reply>(&e->v); r && r->id == *id)
          return std::move(r->result);
      }
      wait();
    }
  }

  // Keeps `at_once` copies of `command` submitted until `total` were
  // answered; gives how many were answered without a fault.
  std::size_t pipelined(const orvel_api::command::Command& command, std::size_t at_once, std::size_t total) {
    std::size_t sent = 0, answered = 0, good = 0;
    std::vector<std::uint64_t> waiting;
    auto top_up = [&] {
      while (waiting.size() < at_once && sent < total) {
        auto id = engine_->submit(command);
        if (!id) std::abort();
        waiting.push_back(*id);
        ++sent;
      }
    };
    top_up();
    while (answered < total) {
      while (auto e = engine_->try_event()) {
        auto* r = std::get_if<orvel_api::answer::Event::Reply>(&e->v);
        if (r == nullptr) continue;
        auto at = std::find(waiting.begin(), waiting.end(), r->id);
        if (at == waiting.end()) continue;
        waiting.erase(at);
        ++answered;
        if (r->result) ++good;
      }
      top_up();
      if (answered < total) wait();
    }
    return good;
  }

  // Whether `command` was answered without a fault.
  bool ask(const orvel_api::command::Command& command) {
    auto r = reply(command);
    return r && *r;
  }

 private:
  void wait() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return woken_; });
    woken_ = false;
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool woken_ = false;
  std::unique_ptr<orvel_engine::Engine> engine_;
};

}  // namespace bench
