#pragma once

// The send-as form of the delivery check: real test mail sent as the Gmail
// send-as addresses of one account (or from one Gmail account to another)
// through the in-process engine, each message and a reply to it checked for
// the From the engine chose, the copies stored and where, the names that
// survived, what the arriving header says of the sending domain and the
// threading; a verdict per address is kept in the engine, and the test
// messages are trashed again.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "orvel_api/mail_outgoing.hpp"
#include "orvelctl/mail/delivery_check.hpp"

namespace orvelctl::engine::identities {

// The display name every test message is addressed with, and compared byte
// for byte with what arrives.
inline constexpr std::string_view kTestName = "Zoë Ñúñez-Łódź";

// The word after the first word equal to `name`; nothing when `name` is
// absent or the last word.
std::optional<std::string> opt(std::span<const std::string> words, std::string_view name);

// The draft of a Draft or an Attached answer; "invalid draft reply" else.
orvel_core::Result<orvel_mail::Draft, std::string> draft(orvel_api::answer::Answer answer);

// A stored message to answer: (conversation, entry).
using Target = std::pair<std::string, std::string>;

struct Sent {
  std::optional<std::string> from;  // the draft's From as the engine chose it
  orvel_api::mail::Outgoing message;
};

// Writes, sends and follows one message until the engine accepted it; the
// message's Message-ID is the one the account stores it under.
orvel_core::Result<Sent, std::string> send(delivery::Reach& r, const std::string& account,
                                           const std::optional<std::string>& from,
                                           const std::optional<std::string>& to, const std::string& subject,
                                           const std::string& body, const std::optional<Target>& reply);

// Exports one stored message into `folder`, reads what its header says of the
// domains it was sent through (against `from`) and removes the files again;
// "headers not read" when anything of that fails.
std::string facts(delivery::Reach& r, const std::string& account, const std::string& conversation,
                  const std::string& entry, const std::string& from, const std::filesystem::path& folder);

// The whole check; `words` are those after "delivery-check".
orvelctl::engine::Outcome run(delivery::Reach& r, std::span<const std::string> words);

// The engine-table handler of "delivery-check ... --identities|--from ...".
orvelctl::engine::Outcome run_call(Call& call);

}  // namespace orvelctl::engine::identities
