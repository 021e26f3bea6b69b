#pragma once

// Records of messages shown to people: how a person can unsubscribe from the
// list that sent a message, and whether they already did.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel_core/json/describe.hpp"

namespace orvel_api::mail {

// One mail target of a "mailto:" unsubscribe link.
struct UnsubscribeMail {
  std::string to;       // the address the unsubscribe mail goes to
  std::string subject;  // decoded; empty when the link gives none
  std::string body;     // decoded; empty when the link gives none
  bool operator==(const UnsubscribeMail&) const = default;
};
ORVEL_RECORD(UnsubscribeMail, to, subject, body)

// The unsubscribe means of one message, from its List-Unsubscribe and
// List-Unsubscribe-Post headers. Made only when the message offers at least one
// web link or mail target.
struct Unsubscribe {
  std::vector<std::string> https;       // web links, in header order
  std::vector<UnsubscribeMail> mailto;  // mail targets, in header order
  bool one_click = false;               // a List-Unsubscribe-Post header and a web link
  std::optional<int64_t> done_ms;       // when the person unsubscribed from this list
  std::optional<std::string> done_how;  // "oneClick", "mail" or "agent"
  bool operator==(const Unsubscribe&) const = default;
};
ORVEL_RECORD(Unsubscribe, https, mailto, one_click, done_ms, done_how)

}  // namespace orvel_api::mail
