#pragma once

// The MCP sessions of the session protocol versions: from session id to the
// client it was opened for and the version agreed, under one lock that is
// never held across a wait. Memory only; a restart forgets them all.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvel_server::agents::mcp {

struct Legacy {
  std::string client;
  std::string version;
  std::chrono::steady_clock::time_point used;
};

class Sessions {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kLimit = 64;
  static constexpr std::chrono::seconds kIdle{86'400};

  struct Found {
    std::string client;
    std::string version;
  };

  // Adds a session; the least recently used ones go while more than 64 remain.
  void open(std::string id, std::string client, std::string version);
  // A live session, refreshed; one idle for a day or more is removed.
  std::optional<Found> lookup(std::string_view id);
  // Removes a session; true when it existed.
  bool end(std::string_view id);
  std::size_t size() const;

  // For tests: the clock the table reads.
  void set_clock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::string, Legacy> table_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
};

}  // namespace orvel_server::agents::mcp
