#pragma once

// How a person can leave the mailing list that sent a message: the targets of
// its List-Unsubscribe header and whether this sender and list were left
// already. Pure helpers here; the store's reads are MailFacts::unsubscribe and
// MailFacts::unsubscribed (facts/mail_facts.hpp).

#include <optional>
#include <string>
#include <string_view>

#include "orvel_api/mail.hpp"

namespace orvel_store::unsubscribe {

// The web and mail targets of a List-Unsubscribe value; `post` is the
// message's one-click flag. None when no target is usable. Never a done state.
std::optional<orvel_api::mail::Unsubscribe> parse(std::string_view header, bool post);

// Percent-decodes one part of a mail target; "+" stays "+", text that is not
// UTF-8 afterwards gets U+FFFD.
std::string pct(std::string_view text);

// The key of the list a record belongs to: the first mail target's address,
// else the first web target's authority, lower-cased; empty otherwise.
std::string list_key(const orvel_api::mail::Unsubscribe& record);

}  // namespace orvel_store::unsubscribe
