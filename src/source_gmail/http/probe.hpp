#pragma once

// The quota probe of one account's Gmail client: how fast the account may
// call the Gmail API before Google refuses. The probe reads the newest message
// again and again at the paced rates of its steps, outside the account's
// admission and budget, counts every answer by status and notes the first
// rate or quota refusal. The operations are Api's (probe.cpp).

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "orvel_core/json/describe.hpp"

namespace orvel_api::provider {
struct ProbeReport;
}

namespace source_gmail::http {

// One pace of the probe: quota units per second, for this long.
struct ProbeStep {
  std::uint32_t rate = 0;
  std::chrono::steady_clock::duration duration{};
};

// One probe answer: its HTTP status (0 when none came; the reason is then
// "transport") and the reason word of its body, possibly empty.
struct ProbeAnswer {
  std::uint16_t status = 0;
  std::string reason;
};

// The probe's sends: (instant, units), oldest first.
struct ProbeSent {
  std::chrono::steady_clock::time_point at;
  std::uint32_t units = 0;
};
using ProbeLog = std::deque<ProbeSent>;

// At most this many probe requests are in flight at once.
inline constexpr std::size_t kProbeInFlight = 32;
// What one probe request of the newest message costs.
inline constexpr std::uint32_t kProbeUnits = 20;

// The answer of the newest-message listing.
namespace newest {
struct I {
  std::string id;
  bool operator==(const I&) const = default;
};
ORVEL_RECORD(I, id)
struct L {
  std::vector<I> messages;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"messages", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const L&) const = default;
};
ORVEL_RECORD(L, messages)
}  // namespace newest

// The reason word of a probe answer's body: the first "errors" item's
// "reason" under "error", else the "status" of "error", else empty.
std::string probe_reason(std::string_view body);

}  // namespace source_gmail::http
