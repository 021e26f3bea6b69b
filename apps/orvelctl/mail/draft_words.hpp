#pragma once

// The mail words that write, show and follow drafts and their attachments.
// Each takes the words after "mail", the word first, in a shape the word
// table has already checked.

#include <string>
#include <string_view>

#include "orvelctl/mail/sending.hpp"

namespace orvelctl::engine::sending {

Outcome compose(Desk& desk, Words words);
Outcome draft_save(Desk& desk, Words words);
Outcome draft_show(Desk& desk, Words words);
Outcome draft_list(Desk& desk, Words words);
Outcome draft_rows(Desk& desk, Words words);
Outcome draft_discard(Desk& desk, Words words);
Outcome draft_undo_discard(Desk& desk, Words words);
Outcome draft_continue(Desk& desk, Words words);
Outcome draft_flush(Desk& desk, Words words);
Outcome draft_resolve(Desk& desk, Words words);
Outcome draft_cleanup(Desk& desk, Words words);
Outcome draft_follow(Desk& desk, Words words);
Outcome draft_type(Desk& desk, Words words);
Outcome attach(Desk& desk, Words words);
Outcome attach_part(Desk& desk, Words words);
Outcome detach(Desk& desk, Words words);

// The body the person wrote: the stored body without the quote kept after it
// behind a blank line.
std::string_view authored_body(const orvel_mail::Draft& d);

}  // namespace orvelctl::engine::sending
