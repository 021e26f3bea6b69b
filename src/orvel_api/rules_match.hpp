#pragma once

// Whether a mail meets a rule's conditions, the kind of mail a filing
// bundle stands for, and what keeps a rule from being saved on. Pure
// functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/rules.hpp"

namespace orvel_core::time {
class LocalClock;
}

namespace orvel_api::rules {

// What the store tells of one message a rule may act on.
struct Facts {
  std::string name;     // the sender's display name, or empty
  std::string address;  // the sender's address, or empty
  std::vector<std::string> recipients;  // To and Cc, in stored order
  std::string subject;
  std::string text;  // at most 2000 characters of readable text
  bool list = false;
  bool attachment = false;
  MailKind kind = MailKind::Person;
};

// The kind of the mail of a filing bundle; any other name is a person's mail.
MailKind from_bundle(std::string_view bundle);

// Whether `s` holds `value` (trimmed, without leading "@"), in any letter
// case; an empty value is held by nothing.
bool has(std::string_view s, std::string_view value);

// True when `when` is not empty and every condition holds for the mail.
bool matches(const std::vector<Condition>& when, const Facts& mail);

// What keeps a rule from being on: 0 no condition, 1 no action, 2 an empty
// text value, 3 a reminder time `clock` cannot read; none when nothing does.
std::optional<std::uint8_t> problem(const Rule& rule, const orvel_core::time::LocalClock& clock);

}  // namespace orvel_api::rules
