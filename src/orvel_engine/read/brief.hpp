#pragma once

// The morning briefing and the doubt about a sender that keeps suspect mail
// out of it: both sit between the store and the impostor check. Any thread,
// each call with its own store.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_api/know.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/time.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::knowing {

// The own addresses of each account, read at most once per briefing (or per
// prefetching round); private to its caller.
using OwnAddresses = std::map<std::string, std::vector<std::string>, std::less<>>;

// The briefing since `since_ms` on the local day of `clock`, without the
// messages `doubted` holds suspect. Fails only when the store does.
orvel_core::Result<orvel_api::know::KnowAnswer, orvel_api::fault::Fault> morning(
    orvel_store::Store& store, std::int64_t since_ms, const orvel_core::time::LocalClock& clock);

// Whether the message would be shown with an impostor warning, from the few
// facts a list has of it. Never fails: failed lookups count as nothing known.
bool doubted(orvel_store::Store& store, OwnAddresses& own, std::string_view account, std::string_view message,
             std::string_view name, std::optional<std::string_view> address, std::string_view preview);

}  // namespace orvel_engine::knowing
