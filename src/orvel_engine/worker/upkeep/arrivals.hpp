#pragma once

// The arrival gates (upkeep/arrival_gates.cpp): a new-mail notice waits until its
// message's body and the remote images chosen for it are stored, or 2250 ms
// have passed since its gate opened. Owner thread only; memory only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "orvel_api/list.hpp"

namespace orvel_engine::worker::arrival {

inline constexpr std::chrono::milliseconds kGateCap{2250};

struct Gate {
  // Absent until the body is found complete; then the image URLs still awaited.
  std::optional<std::set<std::string, std::less<>>> images;
  std::chrono::steady_clock::time_point opened;
  bool ready() const { return images && images->empty(); }
};

// A held NewMail answer.
struct WaitingFeed {
  std::uint64_t id = 0;
  std::int64_t after = 0;
  std::uint64_t limit = 0;
  std::int64_t last = 0;           // the `last` of the page that was held
  std::set<std::int64_t> seqs;     // the arrivals of that page
};

struct Arrivals {
  // Arrivals whose bodies are still to be asked for, oldest first.
  std::deque<std::tuple<std::int64_t, orvel_api::list::Key, std::string>> bodies;
  std::vector<WaitingFeed> waiting;
  // The highest arrival looked at; arrivals from before the start are never gated.
  std::int64_t cursor = 0;
  std::map<std::int64_t, Gate> gates;
};

}  // namespace orvel_engine::worker::arrival
