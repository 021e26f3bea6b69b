#pragma once

// The end-to-end delivery check: real test messages sent between two of the
// person's accounts (or from one to itself) through the in-process engine,
// looked for again in the database once sync brought them in, checked, and
// trashed. Also the steps it shares with the other checks that send test
// mail: how a test message goes out, where it is stored, waiting for it, and
// trashing test messages of this and earlier checks. The database is only
// ever opened for reading; every change goes through engine commands.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/mail_outgoing.hpp"
#include "orvel_mail/draft.hpp"
#include "orvel_store/sending/submissions.hpp"
#include "orvel_store/reading/stored_messages.hpp"
#include "orvelctl/command_clock.hpp"
#include "orvelctl/engine_session.hpp"
#include "orvelctl/reading/view_commands.hpp"

namespace orvelctl::engine {

class Client;

namespace delivery {

// What the checks reach: the engine, the profile folder and the clock.
struct Reach {
  Link& link;
  std::filesystem::path profile;
  WaitClock& clock;
};

// One test message that went out.
struct Sent {
  std::string kind;
  std::string account;
  std::string to_account;  // filled in by the caller
  std::string subject;
  std::string first_line;
  std::string mid;  // as stored_mid reports it
  std::string from;
  std::optional<std::string> to_name;
  std::optional<std::pair<std::string, std::string>> file;  // name, SHA-256 in hex
  std::optional<std::string> remote_entry;
};

// The first line of `body`, without its line feed or a carriage return
// before it.
std::string first_line(std::string_view body);

// The draft of a Draft or an Attached answer; "invalid draft reply" else.
orvel_core::Result<orvel_mail::Draft, std::string> draft(orvel_api::answer::Answer answer);

// Whether the account with exactly this id is a Gmail account.
orvel_core::Result<bool, std::string> gmail(const std::filesystem::path& profile, std::string_view account);

// Follows a submission until the engine reports it accepted: a hold is
// waited out (11 s at most at a time), every other state driven on at once;
// "not sent (state ..., ...)" when it is refused or 180 s have passed.
orvel_core::Result<orvel_api::mail::Outgoing, std::string> accepted(Reach& r, orvel_api::mail::Outgoing message);

// Composes, sends and waits until the provider accepted one test message.
orvel_core::Result<Sent, std::string> send(Reach& r, std::string_view kind, const std::string& account,
                                           const std::string& address, const std::optional<std::string>& name,
                                           const std::string& subject, const std::string& body,
                                           const std::optional<std::pair<std::string, std::string>>& file,
                                           const std::optional<std::pair<std::string, std::string>>& parent,
                                           const std::filesystem::path& folder);

// ---- steps shared by the checks ----

// The arguments that are no option: "--to" and "--from" drop the word after
// them too.
std::vector<std::string> accounts_named(std::span<const std::string> arguments);

// The Message-ID the test message is stored under.
orvel_core::Result<std::string, std::string> stored_mid(Reach& r, const std::string& account,
                                                        const orvel_api::mail::Outgoing& message);

// Waits until copies of `mid` are in the account (in the Inbox when
// `inbox`), at most `seconds`; the copies found.
orvel_core::Result<std::vector<orvel_store::identity::StoredByMid>, std::string> arrive(
    Reach& r, const std::string& account, const std::string& mid, const std::vector<std::string>& extra,
    bool inbox, std::string_view label, std::int64_t seconds);

struct Arrival {
  std::string entry;
  std::string conversation;
  std::string sender;
  std::string mid;
  std::string refs;
  std::string subject;
};

// arrive() with the Inbox required for 180 s, the copies from `sender`.
orvel_core::Result<std::vector<Arrival>, std::string> arrived(Reach& r, const std::string& account,
                                                               const std::string& sender, const std::string& mid,
                                                               const std::vector<std::string>& extra,
                                                               std::string_view label);

// A test message to trash: account, Message-ID, provider entry, marker.
struct TestMessage {
  std::string account;
  std::string mid;
  std::optional<std::string> entry;
  std::string marker;
};

struct Trashed {
  std::uint64_t trashed = 0;
  std::uint64_t already = 0;
  std::vector<std::string> left;
};

orvel_core::Result<Trashed, std::string> trash_check_messages(Reach& r, const std::vector<std::string>& accounts,
                                                              std::vector<TestMessage> messages);

// The accepted submissions that are test messages, in their order: those
// whose subject carries a check's tag, each with the tag it carries.
std::vector<TestMessage> earlier_test_messages(const std::vector<orvel_store::submissions::CheckSent>& rows);

// The messages the plain check sent, as test messages with its tag.
std::vector<TestMessage> sent_test_messages(const std::vector<Sent>& sent, const std::string& tag);

// Of the roles of all copies of one message: (how many are "inbox", how
// many "sent"), spelled exactly so.
std::pair<std::size_t, std::size_t> copy_roles(const std::vector<std::string>& roles);

// How many of the copies are in Sent and come from `address` (letter case
// aside).
std::size_t sent_copies_from(const std::vector<orvel_store::identity::StoredByMid>& copies,
                             std::string_view address);

// The copies that come from `sender` (letter case aside), in their order,
// as arrivals of `mid`.
std::vector<Arrival> from_sender(const std::vector<orvel_store::identity::StoredByMid>& copies,
                                 std::string_view sender, const std::string& mid);

// Trashes the test messages earlier checks sent; (trashed, texts left).
orvel_core::Result<std::pair<std::uint64_t, std::uint64_t>, std::string> cleanup(
    Reach& r, const std::vector<std::string>& accounts, bool quiet);

// ---- the delivery check ----

// The plain form of a Message-ID: trimmed, without angle brackets, lower case.
std::string bare(std::string_view mid);

// The 200,000 bytes of the "file" attachment of direction `index`.
std::string file_bytes(std::size_t index);

// The mark of a run: the low 32 bits of the wall clock in milliseconds, as
// 8 lower-case hexadecimal digits.
std::string token(std::int64_t wall_ms);

// The whole check; its report goes to the link's output.
Outcome run(Reach& r, const std::string& from, const std::string& to, bool allow_send);

// The engine-table handler of "delivery-check FROM TO [--allow-send]".
Outcome delivery_check_call(Call& call);

// "delivery-check [ACCOUNT ...] --cleanup": trashes the test messages of
// earlier checks in the named accounts (in all of them when none is named).
// `words` are those after "delivery-check".
Outcome cleanup_words(Reach& r, std::span<const std::string> words);

// The engine-table handler of the cleanup form.
Outcome cleanup_call(Call& call);

}  // namespace delivery
}  // namespace orvelctl::engine
