#pragma once

// The mail commands that write back to the accounts and read back what the
// engine did (`mail act`, `act-keys`, `act-all`, `undo`, `receipt`, `summary`,
// `parts`), the mailbox settings (`mail rights`, `policy`, `role`,
// `sent-counts`) and the drafts list (`drafts`).

#include <optional>
#include <string_view>

#include "orvel_api/mail_action.hpp"
#include "orvelctl/engine_session.hpp"
#include "orvelctl/reading/view_commands.hpp"

namespace orvelctl::engine {

// The mail action an action word names; `box` is the one extra word, or none.
// Nothing when the word is unknown or takes a box it was not given, or the
// other way round.
std::optional<orvel_api::mail::MailAction> mail_action_of(std::string_view word,
                                                          std::optional<std::string_view> box);

// The commands, `words` holding "mail" first (or "drafts").
Outcome mail_act(Link& link, Words words);
Outcome mail_act_keys(Link& link, Words words);
Outcome mail_act_all(Link& link, Words words);
Outcome mail_undo(Link& link, Words words);
Outcome mail_receipt(Link& link, Words words);
Outcome mail_summary(Link& link, Words words);
Outcome mail_parts(Link& link, Words words);
Outcome mail_rights(Link& link, Words words);
Outcome mail_policy(Link& link, Words words);
Outcome mail_role(Link& link, Words words);
Outcome mail_sent_counts(Link& link, Words words);
Outcome drafts(Link& link, Words words);

}  // namespace orvelctl::engine
