#pragma once

// What the owner keeps of send checks while they wait: the BeginSendCheck
// requests whose sending account's send-as list is being refreshed first,
// with what the check was asked for. Owner thread only.

#include <cstdint>
#include <map>
#include <string>

namespace orvel_engine::worker {

namespace send_checks {
struct BeginWait {
  std::string from;
  std::string to;
  bool reply = false;
};
}  // namespace send_checks

struct SendChecks {
  std::map<std::uint64_t, send_checks::BeginWait> begin_waits;  // by request id
};

}  // namespace orvel_engine::worker
