// The last failed sign-in of a profile without accounts: kept for the
// query threads and in the profile's "sign-in-failed" file, which outlives
// the process; a sign-in that connects clears both.

#include <fstream>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/worker.hpp"

namespace orvel_engine::worker {

using orvel_api::answer::Answer;

void Worker::note_sign_in(std::string_view kind, const Outcome& outcome) {
  std::optional<orvel_api::accounts::FailedSignIn> next;
  if (!outcome) {
    const Fault& fault = outcome.error();
    if (std::holds_alternative<Fault::Stale>(fault.v) || std::holds_alternative<Fault::Closed>(fault.v)) return;
    // A profile with accounts keeps no sign-in failure.
    if (!sync().runs().watches.empty()) return;
    std::string words = log::display(fault);
    for (char& c : words)
      if (c == '\r' || c == '\n') c = ' ';
    next = orvel_api::accounts::FailedSignIn{orvel_core::time::LocalClock::now().now_ms, std::string(kind),
                                             fault.code(), std::move(words)};
  } else if (!std::holds_alternative<Answer::Connected>(outcome->v) &&
             !std::holds_alternative<Answer::ConnectedReadOnly>(outcome->v)) {
    return;
  }
  const auto path = profile / "sign-in-failed";
  const bool present = read->failed_sign_in.lock()->has_value();
  if (!present && !next) return;
  // The file is a convenience for the next start; failing to write it
  // changes nothing now.
  std::error_code ignored;
  if (!next) {
    std::filesystem::remove(path, ignored);
  } else {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << next->at_ms << '\n' << next->kind << '\n' << next->fault << '\n' << next->words << '\n';
  }
  *read->failed_sign_in.lock() = std::move(next);
  if (auto r = changed({}, {}, Changed{.directory = true}); !r) log::note("change not announced", r.error());
}

}  // namespace orvel_engine::worker
