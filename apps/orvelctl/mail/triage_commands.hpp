#pragma once

// The triage commands: the sender groups, the screener's held senders, the
// screener switch, a choice about one sender, and unsubscribing from a list.

#include "orvelctl/engine_session.hpp"
#include "orvelctl/reading/view_commands.hpp"

namespace orvelctl::engine {

// `words` holding the command word first.
Outcome senders(Link& link, Words words);
Outcome screened(Link& link, Words words);
Outcome screener(Link& link, Words words);
Outcome sender(Link& link, Words words);
Outcome unsubscribe(Link& link, Words words);

}  // namespace orvelctl::engine
