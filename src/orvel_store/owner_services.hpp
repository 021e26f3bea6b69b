#pragma once

// The store services the engine's owner calls at its start and on every turn
// of its loop (declared on Store, under "the owner's services"): the records
// they take and give.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "orvel_api/mail_box.hpp"
#include "orvel_api/mail_change.hpp"
#include "orvel_source/account_records.hpp"
#include "orvel_store/store.hpp"
