#include "orvel_engine/worker/jobs/done.hpp"

#include "orvel_api/command/variant_members.hpp"

// The copies, the moves and the end of a job's value, each one switch over its kinds
// (variant_members.hpp says why not the variant's own).

namespace orvel_engine::worker {

namespace members = orvel_api::variant_members;

Done::Done() : v(LaunchCheck{}) {}

Done::Done(std::optional<std::uint64_t> request, Outcome outcome)
    : v(Answered{request.value_or(0), std::move(outcome)}) {}

Done::Done(orvel_api::PayloadRef payload) : v(LaunchCheck{}) { members::put(v, payload); }

Done::Done(const Done& o) : v(LaunchCheck{}) { members::copy_into(v, o.v); }

// Copied aside first, so that a copy that throws leaves this value as it was.
Done& Done::operator=(const Done& o) {
  if (this != &o) *this = Done(o);
  return *this;
}

Done::Done(Done&& o) noexcept : v(LaunchCheck{}) { members::move_into(v, o.v); }

Done& Done::operator=(Done&& o) noexcept {
  members::move_into(v, o.v);
  return *this;
}

Done::~Done() = default;

}  // namespace orvel_engine::worker
