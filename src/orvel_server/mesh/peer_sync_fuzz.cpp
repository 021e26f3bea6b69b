// Fuzzes the readers of what a follower sends to the sync routes: the
// queries of the change and body routes, the handed jobs and the relayed
// send, and the checks behind them, on any bytes. Never crash; what reads
// obeys its rules, and a body that reads writes back to one that reads as
// the same record. Inputs are cut at 64 KiB so one run stays short.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_server/http/query.hpp"
#include "orvel_server/mesh/peer_sync.hpp"
#include "orvel_text/utf8.hpp"

namespace {

namespace routes = orvel_server::mesh::routes;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "peer_sync_fuzz: %s\n", what);
  std::abort();
}

void require(bool ok, const char* what) {
  if (!ok) die(what);
}

constexpr std::size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), std::min(size, kMaxInput));
  const std::vector<std::string> known = {"acc", "acc:work", "other"};

  if (auto n = routes::decimal(in)) {
    const auto digits = in.starts_with('+') ? in.substr(1) : in;
    require(!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }),
            "a number read from no decimal");
  }

  if (auto query = orvel_server::http::query("/mesh/v1/changes?" + std::string(in))) {
    auto read = routes::changes_query(*query);
    if (const auto* asked = std::get_if<routes::ChangesQuery>(&read)) {
      require(routes::account_text(asked->account), "a change query of an account of no form");
      require(!asked->seed || routes::seed_text(*asked->seed), "a change query of a seed of no form");
    } else {
      const auto status = std::get<unsigned>(read);
      require(status == 400 || status == 404, "a change query refused otherwise");
    }
    if (auto body = routes::body_query(*query)) {
      require(body->opened <= 1, "an opened flag of neither value");
      if (routes::body_fits(known, *body))
        require(routes::belongs(known, body->account, body->entry), "a body of an entry of another account");
    }
  }

  if (auto jobs = routes::read_jobs(in)) {
    require(orvel_text::valid_utf8(in), "jobs read from bytes that are no UTF-8");
    const std::string out = orvel_core::json::to_text(*jobs);
    auto back = routes::read_jobs(out);
    require(back && *back == *jobs, "jobs that do not read back as themselves");
    for (const auto& job : jobs->jobs)
      if (routes::job_fits(known, jobs->account, job))
        require(job.j > 0 && job.term <= routes::kLargestTerm, "a job that fits against its rules");
  }

  if (auto send = routes::read_send(in)) {
    require(orvel_text::valid_utf8(in), "a send read from bytes that are no UTF-8");
    const std::string out = orvel_core::json::to_text(*send);
    auto back = routes::read_send(out);
    require(back && *back == *send, "a send that does not read back as itself");
    if (auto ready = routes::send_fits(*send)) {
      require(ready->draft.account == ready->account && !ready->raw.empty(), "a send that fits against its rules");
      for (const auto& a : ready->draft.attachments)
        require(a.blob.empty() && !a.source, "a send that keeps a blob");
    }
  }
  return 0;
}
