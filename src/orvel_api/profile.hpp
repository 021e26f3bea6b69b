#pragma once

// Conditions of the whole profile rather than of one account.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvel_api/mail_box.hpp"
#include "orvel_core/json/describe.hpp"

namespace orvel_api::profile {

// One step of an in-place repair of a damaged profile database; broadcast to
// every client while the repair runs. Only ever written as JSON.
struct RepairProgress {
  struct Repairing {
    static constexpr std::string_view tag = "Repairing";
    bool operator==(const Repairing&) const = default;
  };
  // The repair succeeded; the report says what was done.
  struct Repaired {
    static constexpr std::string_view tag = "Repaired";
    mail::Repair value;
    bool operator==(const Repaired&) const = default;
  };
  // The repair failed or was refused: "sqlite", "check" or "io".
  struct Refused {
    static constexpr std::string_view tag = "Refused";
    std::string kind;
    bool operator==(const Refused&) const = default;
  };
  using Variant = std::variant<Repairing, Repaired, Refused>;
  Variant v;

  RepairProgress() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> RepairProgress(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const RepairProgress&) const = default;
};
ORVEL_RECORD(RepairProgress::Refused, kind)
ORVEL_SUM(RepairProgress)

}  // namespace orvel_api::profile
