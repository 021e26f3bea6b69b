#pragma once

// The correspondents index: per account, every address the person exchanged
// mail with, its name to show, when it was last seen, whether the person wrote
// to it, the messages sent to it per day and its search terms. Writers run on
// the writable connection inside the caller's transaction, so index rows
// commit or roll back with the message that caused them.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvel_source/records.hpp"
#include "orvel_store/sql.hpp"

namespace orvel_api::mail {
struct PersonHit;
}

namespace orvel_core::json {
class Value;
}

namespace orvel_store::people {

// Indexes one address seen at `t_ms` (written: the person wrote to it).
// Addresses that are no person's (malformed, robots and lists, the person's
// own) are passed over without a failure.
Result<void> index(Connection& conn, std::string_view account, std::string_view name,
                   std::string_view address, std::int64_t t_ms, bool written);

// What tells the person's own addresses of an account apart. Nothing a page
// of changes applies alters it, so intake reads it once per page.
struct OwnFacts {
  std::optional<std::string> endpoint;  // the account's address
  std::optional<std::string> username;  // the IMAP user name
  bool send_as = false;                 // the send-as table exists
  bool google = false;
  bool account = false;                 // the account row exists
};
Result<OwnFacts> own_facts(Connection& conn, std::string_view account);

// Indexes the sender and the To and Cc people of a message being stored;
// recipients count as written to when the person sent it (and it is no draft).
Result<void> observe(Connection& conn, std::string_view account, const orvel_source::Entry& entry);
// The same with the account's facts read beforehand.
Result<void> observe(Connection& conn, std::string_view account, const OwnFacts& own,
                     const orvel_source::Entry& entry);

// What observing the messages of a page learned, so that an address or a
// mailbox seen again is not read again: the index rows as they now stand, the
// send-as answers and the mailboxes' roles. It holds while only observe writes
// the index and nothing alters the send-as addresses or the mailboxes; intake
// drops it before any other kind of change.
struct Known {
  struct Row {
    std::string name;
    std::int64_t last_ms = 0;
    bool written = false;
  };
  std::unordered_map<std::string, std::optional<Row>> rows;  // by normalised address
  std::unordered_map<std::string, bool> send_as;
  std::unordered_map<std::string, std::string> roles;  // by mailbox; empty when none
};

// observe within a page. A `fresh` message was just stored with its
// mailboxes `entry.boxes`, so its roles come from them, not from the table.
Result<void> observe(Connection& conn, std::string_view account, const OwnFacts& own,
                     Known& known, const orvel_source::Entry& entry, bool fresh);

// Indexes every recipient with an address of a stored message that has just
// become one the person sent, as written to at `t_ms` (the message's date).
Result<void> sent(Connection& conn, std::string_view account, std::string_view entry,
                  std::int64_t t_ms);

// Indexes the Bcc mailbox texts of a message the person sent, as written to
// at `t_ms`; texts that do not read as a mailbox are passed over.
Result<void> blind(Connection& conn, std::string_view account, const std::vector<std::string>& texts,
                   std::int64_t t_ms);

// Whether `address` is one of the person's own addresses of the account
// (its address, its IMAP user name, a send-as address), ignoring ASCII case.
Result<bool> own(Connection& conn, std::string_view account, std::string_view address);

// The search terms of a name and an address. Pure.
std::set<std::string> terms(std::string_view name, std::string_view address);

// Lower-cases `text` and strips the accents of Latin letters. Pure.
std::string fold(std::string_view text);

// Full Unicode lower-casing. Pure.
std::string lower(std::string_view text);

// Whether the address's local part (up to a "+") is a role mailbox such as
// info or support, ASCII case ignored. Pure.
bool role_box(std::string_view address);

// Builds the whole index from the stored mail and the accepted sends, into
// tables just created; `send_as`: the send-as table exists.
Result<void> build(Connection& conn, bool send_as);

// Mends an index of version 2, which counted drafts as mail sent: an address
// whose only sending fell on days with drafts to it, and that no real sending
// or Bcc reached, is no longer written to and loses its counts.
Result<void> repair(Connection& conn, bool send_as);

// During the repair: notes that mail really went to the mailbox `text` (a Bcc
// text) when drafts went to it too.
Result<void> mark_went(Connection& conn, std::string_view account, std::string_view text);

// Column `column` of the current row when it is TEXT holding UTF-8; none for
// NULL, numbers, blobs and text that is not UTF-8.
std::optional<std::string> text(const Statement& row, int column);

// The string elements of a JSON array, in order; empty for anything else.
std::vector<std::string> json_strings(const orvel_core::json::Value& value);

// A candidate row of the people search: name, address, written, last_ms and
// the messages sent in the window (NULL or unreadable counts 0).
Result<orvel_api::mail::PersonHit> hit(const Statement& row);

}  // namespace orvel_store::people
