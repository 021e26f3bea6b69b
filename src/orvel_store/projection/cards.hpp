#pragma once

// Readers of the read model: the SQL fragments that say which message is a
// draft, which messages count and which is a conversation's newest, and the
// records the card, page and message reads return. The reads are declared
// in read_model.hpp under "cards and pages".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_api/mail.hpp"
#include "orvel_api/mail_box.hpp"
#include "orvel_api/mail_card.hpp"
#include "orvel_api/mail_header.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store::projection {

// A boolean expression: the `entries` row `alias` is in a drafts mailbox.
std::string draft(std::string_view alias);
// A boolean expression: the message counts (it is no draft, or its
// conversation holds drafts only).
std::string real(std::string_view alias);
// A scalar expression: `column` of the conversation's newest message that is
// no draft, else of its newest message; null when it has none. `conversation`
// is a row value of account and conversation id ("c.a,c.id"); `column` is
// evaluated on the picked row, aliased `e`.
std::string newest(std::string_view conversation, std::string_view column);

// The facet of a conversation in a scope; ordered field by field.
struct Facet {
  std::string kind;
  bool team = false;
  bool invite = false;
  bool unread = false;  // as the fresh set shows it
  auto operator<=>(const Facet&) const = default;
};

// One card of a page with its fresh flag, newest slot first.
using Page = std::vector<std::pair<orvel_api::mail::Card, bool>>;

// A conversation's newest message, for the checks that look at one message.
struct NewestMessage {
  std::string id;
  orvel_api::mail::Person from;
  std::string preview;
  std::optional<std::string> text;  // the main body part's readable text, cut
  std::optional<orvel_api::mail::Unsubscribe> unsubscribe;
  bool operator==(const NewestMessage&) const = default;
};

// One page of a conversation's messages, oldest first. `count` is every
// message of the conversation, drafts included.
struct MessagePage {
  std::string title;
  std::uint64_t count = 0;
  std::vector<orvel_api::mail::Header> headers;
  bool older = false;  // tail reads: messages older than the page exist
};

// What the account directory shows: the shown accounts, every box of each
// in display order, the unified boxes present, and the unified inbox (within
// the inbox window) and starred counts. Counts are conversations.
struct Catalog {
  std::vector<orvel_api::mail::AccountInfo> accounts;
  std::vector<orvel_api::mail::BoxInfo> boxes;
  std::vector<orvel_api::mail::BoxInfo> unified;
  orvel_api::mail::Count inbox;
  orvel_api::mail::Count starred;
};

// The order of a top-level box's role in the directory.
std::uint8_t role_rank(std::string_view role);

// One account's boxes (in registration order, raw names) given parents,
// leaves, depths, hidden flags and display names, in directory order.
std::vector<orvel_api::mail::BoxInfo> arrange(std::string_view kind,
                                              std::vector<orvel_api::mail::BoxInfo> boxes);

// The name people see for a stored mailbox name.
std::string display_name(std::string_view kind, std::string_view id, std::string_view name,
                         std::string_view role);

// The card columns of a read over slot alias `x`, conversation `c` and
// newest message `last`, for the unread test of the active-writes answer;
// with `fresh` the slot's `fresh` column stands after the preview.
std::string card_columns(bool active_writes, bool fresh);
// The card (and fresh flag, false without one) of a row of card_columns; the
// newest message id is carried in `arrived_at`.
Result<std::pair<orvel_api::mail::Card, bool>> card_row(const Statement& row, bool fresh);
// The common tables, each ending in ",", that give in `edge` (a, entry, box)
// the memberships of the messages of a table `d` (a, id) with the newest
// pending change of each mailbox laid over them: queued journal patches, then
// active write jobs, as many as exist.
std::string edge_tables(bool queued, bool writes);
// The shown-accounts condition on the account column `column`.
std::string shown(std::string_view column);

// The person of a row whose column 0 is the name and column 1 the address.
Result<orvel_api::mail::Person> person(const Statement& row);

// Why the message counts as coming from an automated sender: "list",
// "autoSubmitted", "bulk", "noReply", "category", or none.
Result<std::optional<orvel_domain::statics::Kept>> automated(
    Store& store, std::string_view account, std::string_view entry,
    const std::optional<std::string>& sender);

// Whether a sender address's local part names a no-reply mailbox.
bool no_reply(std::string_view address);

// The own address at which a message arrived: `own` are the account's own
// addresses, `self` the account's own address, then the message's delivery,
// `to` and `cc` addresses. Addresses compare by ASCII case-insensitive text.
std::optional<std::string> arrival(const std::vector<std::string>& own,
                                   const std::optional<std::string>& self,
                                   const std::vector<std::string>& delivery,
                                   const std::vector<std::string>& to,
                                   const std::vector<std::string>& cc);

// ReaderReads::arrived_at of each of the account's messages `entries`, the own
// addresses looked up once.
Result<std::vector<std::optional<std::string>>> arrivals(Store& store, std::string_view account,
                                                         const std::vector<std::string>& entries);

}  // namespace orvel_store::projection
