#pragma once

// Reads of the read model that the list groups and stacks are built from: a
// scope's day bins (corrected to count what a segment lists), the heads and
// distinct senders of a stack, and the addresses an account sends from. Reads
// only, any store; run them inside the caller's read snapshot.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/mail_box.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/projection.hpp"

namespace orvel_store::projection {

// The conversations of one facet on one local day.
struct Bin {
  Facet facet;
  std::int64_t day = 0;  // the UTC instant of the local midnight that begins the day
  orvel_api::mail::Count count;  // unread equals total when the facet is unread, else 0
  bool operator==(const Bin&) const = default;
};

// One of the newest conversations of a stack.
struct StackHead {
  std::string author;                   // of the conversation's newest message
  std::optional<std::string> endpoint;  // that author's address
  std::int64_t date = 0;                // the slot's date
  bool operator==(const StackHead&) const = default;
};

// The reads over these records are ReadModel members (read_model.hpp).

}  // namespace orvel_store::projection
