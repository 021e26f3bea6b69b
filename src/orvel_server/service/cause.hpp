#pragma once

// Why a running service stops, the words it prints for it and the exit code
// that belongs to it.

#include <string>
#include <variant>

#include "orvel_api/fault.hpp"

namespace orvel_server::service {

struct Cause {
  struct Requested {};
  struct Signal {
    std::string name;  // "SIGTERM" or "SIGINT"
  };
  struct Stopped {};
  struct Failed {
    orvel_api::fault::Fault fault;
  };
  struct Lost {};
  struct Busy {};
  std::variant<Requested, Signal, Stopped, Failed, Lost, Busy> v;

  std::string words() const;
  int exit_code() const;
};

// Exit codes of `serve` besides 0 and 1.
inline constexpr int kExitBusy = 75;
inline constexpr int kExitLocked = 76;

}  // namespace orvel_server::service
