#pragma once

// The autopilot's role: its rules, kept as JSON bodies (a deleted one keeps
// its row), the mail they may act on, and their runs with how to undo them,
// joined in firings. A Rules is a view over one Store's connection
// (Store::rules_book()); it holds no state of its own and lives no longer
// than the store. The reads run on any store, the writes on the owner's
// writable store.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_store/store.hpp"

namespace orvel_api::rules {
struct Rule;
}

namespace orvel_store {

// The runs of rules and the mail they act on (triage/autopilot.hpp).
namespace autopilot {
struct RuleMail;
struct NewRun;
struct RunRow;
struct RunGroup;
}  // namespace autopilot

namespace triage {

class Rules {
 public:
  explicit Rules(Connection& conn) noexcept : conn_(conn) {}

  // The live rules, oldest first; a body that does not read is left out.
  Result<std::vector<orvel_api::rules::Rule>> rules();
  // Writes the rule unless the stored copy has a higher revision; whether it wrote.
  Result<bool> put_rule(const orvel_api::rules::Rule& rule, std::string_view server, std::int64_t changed_ms);
  // Marks a live rule deleted; whether there was one.
  Result<bool> delete_rule(std::string_view id, std::int64_t changed_ms);
  // New inbox mail after the cursor, oldest arrival first, at most `limit`,
  // leaving out junk, trash, sent and drafts and the person's own mail; with
  // the newest arrival number. The cursor does not move here.
  Result<std::pair<std::vector<autopilot::RuleMail>, std::int64_t>> rule_arrivals(std::int64_t limit);
  // Moves the cursor forward to `seq`; it never moves back.
  Result<void> rules_seen(std::int64_t seq);
  // Whether a run of the rule on the message is recorded, undone or not.
  Result<bool> rule_ran_on(std::string_view rule, std::string_view a, std::string_view entry);
  // One message per inbox conversation (of `account`), newest first.
  Result<std::vector<autopilot::RuleMail>> rule_candidates(std::optional<std::string_view> account,
                                                           std::int64_t limit, bool with_text);
  // Records a run; its number.
  Result<std::int64_t> note_rule_run(const autopilot::NewRun& run);
  // The runs of one firing, newest first; and all runs by firing.
  Result<std::vector<autopilot::RunRow>> rule_firing(std::int64_t firing);
  Result<std::vector<autopilot::RunGroup>> rule_runs();
  Result<void> rule_row_undone(std::int64_t seq);

 private:
  Connection& conn_;
};

}  // namespace triage
}  // namespace orvel_store
