#pragma once

// The Gmail quota probe: how fast an account may really be read before
// Google refuses. It requests the newest message's metadata again and again
// at rising rates, outside the account's own admission budget, until a rate
// or quota refusal comes or the phases are over, and reports what it sent
// and what came back. One task on the runtime; its requests run inside it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/fault.hpp"
#include "orvel_api/provider.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "source_gmail/http/probe.hpp"

namespace source_gmail::http {
class Api;
}

namespace orvel_engine::worker {

using ProbeClock = std::chrono::steady_clock;

// One pace of the probe: quota units per second, for this long.
struct ProbePhase {
  std::uint32_t rate = 0;
  ProbeClock::duration duration{};
};

// The phases the probe runs for `max_units_per_s`: those of 100, 150, 250
// (30 s each) and 400 (20 s) units per second that do not exceed it.
std::vector<ProbePhase> probe_phases(std::uint32_t max_units_per_s);

// One probe answer, and the probe's sends as the account's client counts
// them (Api::probe_seen).
using source_gmail::http::ProbeAnswer;
using ProbeWindow = source_gmail::http::ProbeLog;

// The account's Gmail calls the probe makes. The account's Gmail API client
// provides them (api_probe); tests give their own.
class ProbeGmail {
 public:
  virtual ~ProbeGmail() = default;
  // The id of the newest message, through the account's request pipeline;
  // none for an empty mailbox.
  virtual boost::asio::awaitable<orvel_core::Result<std::optional<std::string>, Fault>> newest() = 0;
  // The address of the message's metadata request, on the client's own
  // origin and path.
  virtual orvel_core::Result<std::string, Fault> target(std::string_view id) = 0;
  virtual boost::asio::awaitable<orvel_core::Result<orvel_core::SecretText, Fault>> token() = 0;
  // One request of `target` with the token as bearer, on the client's
  // connection pool and outside its admission budget.
  virtual boost::asio::awaitable<ProbeAnswer> get(std::string target, orvel_core::SecretText token) = 0;
};

// The probe's calls on the account's shared Gmail API client.
std::shared_ptr<ProbeGmail> api_probe(std::shared_ptr<source_gmail::http::Api> api);

// The probe job, answering `request` with Answer::QuotaProbed.
boost::asio::awaitable<Done> gmail_probe_job(std::vector<ProbePhase> phases, std::shared_ptr<ProbeGmail> gmail,
                                             std::uint64_t request);

}  // namespace orvel_engine::worker
