#pragma once

// The mail words that check sending and keep the mailbox: the send check and
// the SMTP settings test, identities and the default sender, sign-in clients,
// step checks, invitations, unreadable messages, snoozes and the server
// search. Each takes the words after "mail", the word first, in a shape the
// word table has already checked.

#include "orvelctl/mail/sending.hpp"

namespace orvelctl::engine::sending {

// send checks and the SMTP settings test
Outcome send_check(Desk& desk, Words words);
Outcome smtp(Desk& desk, Words words);

// identities, invitations and mailbox upkeep
Outcome identities(Desk& desk, Words words);
Outcome identities_refresh(Desk& desk, Words words);
Outcome default_from(Desk& desk, Words words);
Outcome sign_in_clients(Desk& desk, Words words);
Outcome step_check(Desk& desk, Words words);
Outcome invitation(Desk& desk, Words words);
Outcome invitation_answer(Desk& desk, Words words);
Outcome unreadable(Desk& desk, Words words);
Outcome unreadable_retry(Desk& desk, Words words);
Outcome snoozed(Desk& desk, Words words);
Outcome snooze(Desk& desk, Words words);
Outcome unsnooze(Desk& desk, Words words);
Outcome search_server(Desk& desk, Words words);
Outcome look_up_messages(Desk& desk, Words words);

}  // namespace orvelctl::engine::sending
