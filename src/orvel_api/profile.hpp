#pragma once

// Conditions of the whole profile rather than of one account.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvel_api/accounts_directory.hpp"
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

// The latest failed sign-in is kept with the account records.
using accounts::FailedSignIn;

// Why an engine cannot start on a profile.
struct StartFailure {
  struct DiskFull {
    static constexpr std::string_view tag = "DiskFull";
    bool operator==(const DiskFull&) const = default;
  };
  // A failed repair left its marker; `kind` is the marker's word.
  struct Unrepairable {
    static constexpr std::string_view tag = "Unrepairable";
    std::string kind;
    bool operator==(const Unrepairable&) const = default;
  };
  // The database was written by a newer build that this one cannot read.
  struct NewerVersion {
    static constexpr std::string_view tag = "NewerVersion";
    std::int32_t schema = 0;
    std::int32_t supported = 0;
    bool operator==(const NewerVersion&) const = default;
  };
  struct NotAStore {
    static constexpr std::string_view tag = "NotAStore";
    bool operator==(const NotAStore&) const = default;
  };
  using Variant = std::variant<DiskFull, Unrepairable, NewerVersion, NotAStore>;
  Variant v;

  StartFailure() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> StartFailure(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const StartFailure&) const = default;
};
ORVEL_RECORD(StartFailure::Unrepairable, kind)
ORVEL_RECORD(StartFailure::NewerVersion, schema, supported)
ORVEL_SUM(StartFailure)

// What can be told about a profile without starting an engine on it.
struct ProfileFacts {
  std::optional<FailedSignIn> failed_sign_in;
  std::uint64_t accounts = 0;
  bool operator==(const ProfileFacts&) const = default;
};
ORVEL_RECORD(ProfileFacts, failed_sign_in, accounts)

}  // namespace orvel_api::profile
