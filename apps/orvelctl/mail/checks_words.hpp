#pragma once

// The mail words that prove an account can send (send-check, smtp) and those
// that look after identities, invitations and the mailbox: identities,
// default-from, sign-in-clients, step-check, invitation, invitation-answer,
// unreadable, unreadable-retry, snoozed, snooze, unsnooze, search-server and
// look-up. Each takes the words after "mail" (the word itself first), prints
// key=value lines and returns nothing or the one error the front end shows.
// The forms that take the engine client build the program's link; the others
// take a link the tests script.

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "orvel_api/reader_progress.hpp"
#include "orvelctl/accounts/account_commands.hpp"
#include "orvelctl/command_clock.hpp"
#include "orvelctl/engine_session.hpp"
#include "orvelctl/reading/view_commands.hpp"

namespace orvelctl::engine {

namespace sending {
struct Desk;
}  // namespace sending

namespace checks {

// The send-check progress the engine broadcasts: records are kept from
// subscribe() on and handed over by drain(), oldest first.
class CheckFeed {
 public:
  virtual ~CheckFeed() = default;
  virtual void subscribe() = 0;
  virtual std::vector<orvel_api::reader::CheckProgress> drain() = 0;
};

// How long send-check waits for the engine's answer.
inline constexpr std::chrono::seconds kSendCheckLimit{600};

Outcome send_check(Link& link, CheckFeed& feed, Words words);
// The same, reading the time from `clock`.
Outcome send_check(Link& link, CheckFeed& feed, WaitClock& clock, Words words);
Outcome smtp(Link& link, Words words, const ReadPassword& read);
Outcome identities(Link& link, Words words);
Outcome default_from(Link& link, Words words);
Outcome sign_in_clients(Link& link, Words words);
Outcome step_check(Link& link, Words words);
Outcome invitation(Link& link, const std::filesystem::path& profile, Words words);
Outcome invitation_answer(Link& link, const std::filesystem::path& profile, Words words);
Outcome unreadable(Link& link, Words words);
Outcome unreadable_retry(Link& link, Words words);
Outcome snoozed(Link& link, Words words);
Outcome snooze(Link& link, Words words);
Outcome unsnooze(Link& link, Words words);
Outcome search_server(Link& link, Words words);
Outcome look_up(Link& link, Words words);

// The same words as rows of the mail word table, on its desk.
Outcome send_check(sending::Desk& desk, Words words);
Outcome smtp(sending::Desk& desk, Words words);
Outcome identities(sending::Desk& desk, Words words);
Outcome default_from(sending::Desk& desk, Words words);
Outcome sign_in_clients(sending::Desk& desk, Words words);
Outcome step_check(sending::Desk& desk, Words words);
Outcome invitation(sending::Desk& desk, Words words);
Outcome invitation_answer(sending::Desk& desk, Words words);
Outcome unreadable(sending::Desk& desk, Words words);
Outcome unreadable_retry(sending::Desk& desk, Words words);
Outcome snoozed(sending::Desk& desk, Words words);
Outcome snooze(sending::Desk& desk, Words words);
Outcome unsnooze(sending::Desk& desk, Words words);
Outcome search_server(sending::Desk& desk, Words words);
Outcome look_up(sending::Desk& desk, Words words);

}  // namespace checks
}  // namespace orvelctl::engine
