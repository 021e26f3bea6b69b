#pragma once

// Fault: the one failure that crosses subsystem borders. Its kind and value are
// all it holds; the code for programs and the message for people are derived.
// A plain value, sent freely between threads.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvel_core/json/describe.hpp"
#include "orvel_source/error.hpp"

namespace orvel_api::fault {

struct Fault {
  struct Provider {  // the provider or the engine refused for a specific reason
    static constexpr std::string_view tag = "Provider";
    orvel_source::ProviderFailure value;
    bool operator==(const Provider&) const = default;
  };
#define ORVEL_FAULT_UNIT(Name)                     \
  struct Name {                                    \
    static constexpr std::string_view tag = #Name; \
    bool operator==(const Name&) const = default;  \
  };
  ORVEL_FAULT_UNIT(Busy)           // the profile is held by another writer
  ORVEL_FAULT_UNIT(Offline)        // the mail server cannot be reached
  ORVEL_FAULT_UNIT(AuthRequired)   // the account must be signed in again
  ORVEL_FAULT_UNIT(Certificate)    // no verified TLS connection
  ORVEL_FAULT_UNIT(ServerRefused)  // the mail server refused the request
  ORVEL_FAULT_UNIT(Credentials)    // the credential store is unavailable
  struct RateLimited {             // retry later
    static constexpr std::string_view tag = "RateLimited";
    uint64_t value;  // seconds to wait
    bool operator==(const RateLimited&) const = default;
  };
  ORVEL_FAULT_UNIT(ReadOnly)  // needs write access the account lacks
  ORVEL_FAULT_UNIT(Stale)     // the mailbox changed under the request
  ORVEL_FAULT_UNIT(Invalid)   // the command or its target is invalid
  ORVEL_FAULT_UNIT(Storage)   // the local database failed
  ORVEL_FAULT_UNIT(Full)      // the engine is at capacity
  ORVEL_FAULT_UNIT(Closed)    // the engine has stopped
#undef ORVEL_FAULT_UNIT

  using Variant =
      std::variant<Provider, Busy, Offline, AuthRequired, Certificate, ServerRefused, Credentials,
                   RateLimited, ReadOnly, Stale, Invalid, Storage, Full, Closed>;
  Variant v;

  // The first kind; readers build a value in place before they know its kind.
  Fault() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> Fault(A&& a) : v(std::forward<A>(a)) {}

  // The fault of a mail source failure. Never fails.
  static Fault from(const orvel_source::SourceError& error);

  // The stable code programs compare and store: the provider failure's reason,
  // or the kind's name with a lower-case first letter ("authRequired").
  std::string code() const;

  // The message for people. Storage's depends on the disk-full flag at the
  // moment it is rendered.
  std::string message() const;

  bool operator==(const Fault&) const = default;
};
ORVEL_SUM(Fault)

// Writes the message for people.
std::ostream& operator<<(std::ostream& os, const Fault& f);

}  // namespace orvel_api::fault
