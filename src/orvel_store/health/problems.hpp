#pragma once

// The list and retry schedule of messages that could not be read
// (Checkup::problems, problems_due_now, problems_due and problem_postpone in
// checkup.hpp) work on these records.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "orvel_api/mail_box.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store::problems {

// A retry of the row's message failed again for `reason`: one more try
// counted and the next one spaced out (10 minutes, 1 hour, 6 hours, then a
// day after `now_ms`). A row without a retry time is left alone.
Result<void> retry_failed(Connection& conn, std::string_view account, std::string_view entry,
                          std::string_view reason, std::int64_t now_ms);

}  // namespace orvel_store::problems
