#pragma once

// The retry schedule of messages that could not be read: which are due, and
// putting one off. (Their earliest retry time is an owner service.)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "orvel_api/mail_box.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

// The rows due at `now_ms`, earliest first, at most `limit`.
Result<std::vector<orvel_api::mail::Problem>> problems_due(Store& store, std::int64_t now_ms, std::size_t limit);
// Moves a row that has a retry time to five minutes after `now_ms`.
Result<void> problem_postpone(Store& store, std::string_view account, std::string_view entry, std::int64_t now_ms);

}  // namespace orvel_store
