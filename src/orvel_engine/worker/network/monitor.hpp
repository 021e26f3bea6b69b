#pragma once

// The watch over the network path and over sleep: a thread of the platform
// layer that hands each change to the owner as a push.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "orvel_core/task/channel.hpp"

namespace orvel_engine::worker {
struct Push;
}

namespace orvel_engine::worker::network {

// The notice bytes of the power pushes the sleep watch sends.
inline constexpr std::uint8_t kSleeping = 1;  // the computer is about to sleep
inline constexpr std::uint8_t kAwake = 0;     // it woke, or the sleep was called off

class Monitor {
 public:
  // Starts the network watch, which sends each new path to `push`; none when
  // the platform watch cannot be started.
  static std::optional<Monitor> start(orvel_core::task::Sender<Push> push);

  Monitor(Monitor&&) noexcept;
  Monitor& operator=(Monitor&&) noexcept;
  ~Monitor();

  // "power" starts the sleep watch once, which sends each announcement to the
  // owner; the answer is whether sleep is being watched. Other words: false.
  bool say(std::string_view word);

  // Lets an announced sleep go ahead; nothing when sleep is not watched.
  void allow_sleep() const;

  // How many monitors this process has started.
  static std::uint64_t started();

 private:
  struct State;
  explicit Monitor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orvel_engine::worker::network
