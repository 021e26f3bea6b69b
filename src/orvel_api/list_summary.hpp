#pragma once

// A conversation as one row of a list, with the people shown for it and the
// sign-in facts of its newest mail.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel_api/list.hpp"
#include "orvel_api/mail_card.hpp"
#include "orvel_api/reader_notes.hpp"
#include "orvel_core/json/describe.hpp"

namespace orvel_api::list {

// One person shown for a conversation.
struct Participant {
  std::string name;  // best display name
  std::optional<std::string> address;
  bool me = false;      // one of the account's own addresses
  bool sender = false;  // an author rather than a recipient
  bool operator==(const Participant&) const = default;
};
ORVEL_RECORD(Participant, name, address, me, sender)

// The link and expiry a sign-in mail carries; never both none when built.
struct SignInFacts {
  std::optional<std::string> link;
  std::optional<int64_t> expires;  // ms since the epoch
  bool operator==(const SignInFacts&) const = default;
};
ORVEL_RECORD(SignInFacts, link, expires)

struct Summary {
  Key key;
  mail::Card facts;
  std::string participants;  // `people` as one line
  std::vector<Participant> people;
  std::string lead;  // the name the row leads with
  std::vector<std::string> mailboxes;
  bool fresh = false;  // shown as unread
  std::optional<reader::Impostor> impostor;
  std::optional<SignInFacts> signin;
  // The array form may stop after `fresh`.
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"impostor", {}, orvel_core::json::Presence::Defaulted},
      {"signin", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const Summary&) const = default;
};
ORVEL_RECORD(Summary, key, facts, participants, people, lead, mailboxes, fresh, impostor, signin)

}  // namespace orvel_api::list
