#pragma once

// The retry schedule of messages that could not be read (Store::problems_due,
// Store::problem_postpone) works on these records.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "orvel_api/mail_box.hpp"
#include "orvel_store/store.hpp"
