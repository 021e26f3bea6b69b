#pragma once

// Facts read from files attached to a message: an attached message's header
// and an attached calendar's first event, as the store keeps them.

#include <cstdint>
#include <optional>
#include <string>

#include "orvel_core/json/describe.hpp"

namespace orvel_mail::facts {

struct MessageFacts {
  std::string subject;  // decoded; empty when absent
  std::string from;     // decoded, as one text
  std::string date;     // the Date header as written
  std::optional<int64_t> date_ms;
  bool operator==(const MessageFacts&) const = default;
};
ORVEL_RECORD(MessageFacts, subject, from, date, date_ms)

struct CalendarFacts {
  std::string method;  // upper case; empty when absent
  std::string title;
  std::string start;  // display form
  std::string end;
  std::optional<int64_t> start_ms;  // only for dates and UTC times
  std::optional<int64_t> end_ms;
  bool all_day = false;
  std::string location;
  std::string organizer;
  std::string organizer_address;
  bool operator==(const CalendarFacts&) const = default;
};
ORVEL_RECORD(CalendarFacts, method, title, start, end, start_ms, end_ms, all_day, location, organizer,
             organizer_address)

}  // namespace orvel_mail::facts
