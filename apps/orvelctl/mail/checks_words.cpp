#include "orvelctl/mail/checks_words.hpp"

namespace orvelctl::engine::sending {

namespace {

// These words are not carried out yet: they end as an unknown word does.
Outcome not_built() {
  return fail(std::string(kUnsupported));
}

}  // namespace

Outcome send_check(Desk&, Words) { return not_built(); }
Outcome smtp(Desk&, Words) { return not_built(); }
Outcome identities(Desk&, Words) { return not_built(); }
Outcome identities_refresh(Desk&, Words) { return not_built(); }
Outcome default_from(Desk&, Words) { return not_built(); }
Outcome sign_in_clients(Desk&, Words) { return not_built(); }
Outcome step_check(Desk&, Words) { return not_built(); }
Outcome invitation(Desk&, Words) { return not_built(); }
Outcome invitation_answer(Desk&, Words) { return not_built(); }
Outcome unreadable(Desk&, Words) { return not_built(); }
Outcome unreadable_retry(Desk&, Words) { return not_built(); }
Outcome snoozed(Desk&, Words) { return not_built(); }
Outcome snooze(Desk&, Words) { return not_built(); }
Outcome unsnooze(Desk&, Words) { return not_built(); }
Outcome search_server(Desk&, Words) { return not_built(); }
Outcome look_up_messages(Desk&, Words) { return not_built(); }

}  // namespace orvelctl::engine::sending
