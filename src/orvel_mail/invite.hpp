#pragma once

// A calendar invitation as read from a message: the event, its people, how it
// repeats, and what it is for the person.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_core/json/describe.hpp"

namespace orvel_mail::invite {

#define ORVEL_INVITE_UNIT(Name)                    \
  struct Name {                                    \
    static constexpr std::string_view tag = #Name; \
    bool operator==(const Name&) const = default;  \
  };

// The iTIP method of the calendar object. `Other` holds the upper-cased value.
struct Method {
  ORVEL_INVITE_UNIT(Request)
  ORVEL_INVITE_UNIT(Reply)
  ORVEL_INVITE_UNIT(Cancel)
  ORVEL_INVITE_UNIT(Publish)
  ORVEL_INVITE_UNIT(Counter)
  ORVEL_INVITE_UNIT(DeclineCounter)
  ORVEL_INVITE_UNIT(Refresh)
  ORVEL_INVITE_UNIT(Add)
  struct Other {
    static constexpr std::string_view tag = "Other";
    std::string value;
    bool operator==(const Other&) const = default;
  };
  using Variant =
      std::variant<Request, Reply, Cancel, Publish, Counter, DeclineCounter, Refresh, Add, Other>;
  Variant v;

  Method() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> Method(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const Method&) const = default;
};
ORVEL_SUM(Method)

// What the invitation is for the person.
struct Kind {
  ORVEL_INVITE_UNIT(New)
  ORVEL_INVITE_UNIT(Update)
  ORVEL_INVITE_UNIT(Cancellation)
  ORVEL_INVITE_UNIT(Reply)
  ORVEL_INVITE_UNIT(Other)
  using Variant = std::variant<New, Update, Cancellation, Reply, Other>;
  Variant v;

  Kind() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> Kind(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const Kind&) const = default;
};
ORVEL_SUM(Kind)

// An attendee's participation status. `Other` holds the upper-cased value.
struct Partstat {
  ORVEL_INVITE_UNIT(NeedsAction)
  ORVEL_INVITE_UNIT(Accepted)
  ORVEL_INVITE_UNIT(Tentative)
  ORVEL_INVITE_UNIT(Declined)
  ORVEL_INVITE_UNIT(Delegated)
  struct Other {
    static constexpr std::string_view tag = "Other";
    std::string value;
    bool operator==(const Other&) const = default;
  };
  using Variant = std::variant<NeedsAction, Accepted, Tentative, Declined, Delegated, Other>;
  Variant v;

  Partstat() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> Partstat(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const Partstat&) const = default;

  // A PARTSTAT parameter value: trimmed and upper-cased; empty is NeedsAction.
  static Partstat parse(std::string_view value);
};
ORVEL_SUM(Partstat)

#undef ORVEL_INVITE_UNIT

// A moment of the event as it states it.
struct When {
  int64_t utc_ms = 0;
  std::optional<std::string> zone;  // "UTC" or a TZID; none for floating times and dates
  std::string wall;                 // YYYY-MM-DD, YYYY-MM-DDTHH:MM or with :SS
  bool floating = false;
  bool date_only = false;
  bool operator==(const When&) const = default;
};
ORVEL_RECORD(When, utc_ms, zone, wall, floating, date_only)

struct Person {
  std::string name;     // may be empty
  std::string address;  // without "mailto:"
  bool operator==(const Person&) const = default;
};
ORVEL_RECORD(Person, name, address)

struct Attendee {
  std::string name;
  std::string address;
  std::string role;  // upper case; "REQ-PARTICIPANT" when none is given
  Partstat partstat;
  bool rsvp = false;
  bool operator==(const Attendee&) const = default;
};
ORVEL_RECORD(Attendee, name, address, role, partstat, rsvp)

struct Recurrence {
  std::string rule;                  // the first RRULE value
  std::optional<std::string> words;  // the rule in English
  uint64_t exceptions = 0;           // excluded dates
  bool operator==(const Recurrence&) const = default;
};
ORVEL_RECORD(Recurrence, rule, words, exceptions)

struct Invitation {
  std::optional<Method> method;
  std::string uid;
  int64_t sequence = 0;
  Kind kind;
  std::string summary;
  std::string location;
  std::string description;
  std::optional<When> start;
  std::optional<When> end;
  bool all_day = false;
  std::optional<Person> organizer;
  std::vector<Attendee> attendees;
  std::optional<Recurrence> recurrence;
  std::optional<When> recurrence_id;
  std::optional<std::string> status;
  std::optional<std::string> url;
  std::vector<std::string> vtimezones;  // whole VTIMEZONE components
  bool operator==(const Invitation&) const = default;
};
ORVEL_RECORD(Invitation, method, uid, sequence, kind, summary, location, description, start, end,
             all_day, organizer, attendees, recurrence, recurrence_id, status, url, vtimezones)

}  // namespace orvel_mail::invite
