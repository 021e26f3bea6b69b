#pragma once

// The mail words that send drafts, schedule, hold, undo and force sending,
// and follow one outgoing message through its delivery. Each takes the words
// after "mail", the word first, in a shape the word table has already checked.

#include "orvelctl/mail/sending.hpp"

namespace orvelctl::engine::sending {

Outcome submit(Desk& desk, Words words);
Outcome send_later(Desk& desk, Words words);
Outcome reschedule(Desk& desk, Words words);
Outcome later_now(Desk& desk, Words words);
Outcome outgoing_word(Desk& desk, Words words);
Outcome outgoing_list(Desk& desk, Words words);
Outcome undo_send(Desk& desk, Words words);
Outcome cancel_send(Desk& desk, Words words);
Outcome discard_send(Desk& desk, Words words);
Outcome send_anyway(Desk& desk, Words words);
Outcome retry_send(Desk& desk, Words words);
Outcome release(Desk& desk, Words words);
Outcome send_watch(Desk& desk, Words words);
Outcome send_follow(Desk& desk, Words words);

}  // namespace orvelctl::engine::sending
