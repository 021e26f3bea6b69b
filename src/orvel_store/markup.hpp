#pragma once

// Structured markup in mail: the schema.org facts (orders, invoices,
// deliveries, reservations, view and track actions) that a message's HTML
// states in JSON-LD blocks or microdata. The stored HTML of each message is
// scanned once (markup::pass) and its facts kept in `mail_markup`;
// markup::counts sums them up for support. `facts` is pure, any thread;
// `scan` runs inside the caller's transaction.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/describe.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/sql.hpp"
#include "orvel_store/store.hpp"

namespace orvel_core::json {
class Value;
}
namespace orvel_source {
struct MailHeaders;
}

namespace orvel_store {

// What one markup pass did: messages read and facts stored.
struct MarkupPass {
  std::uint64_t read = 0;
  std::uint64_t facts = 0;
  bool operator==(const MarkupPass&) const = default;
};
ORVEL_RECORD(MarkupPass, read, facts)

// Facts of one kind, from senders of one class, whose target domain does or
// does not match the message's authenticated sender domain.
struct MarkupGroup {
  std::string kind;
  std::string sender;  // "unknown", "list", "bulk", "program" or "person"
  // "no target", "unknown" (no authenticated domain), "yes" or "no".
  std::string target_is_authenticated_domain;
  std::uint64_t n = 0;
  bool operator==(const MarkupGroup&) const = default;
};
ORVEL_RECORD(MarkupGroup, kind, sender, target_is_authenticated_domain, n)

struct MarkupCounts {
  std::uint64_t messages_read = 0;  // messages scanned
  std::uint64_t with_markup = 0;    // of them, those with at least one fact
  std::vector<MarkupGroup> groups;  // by kind, sender and answer
  bool operator==(const MarkupCounts&) const = default;
};
ORVEL_RECORD(MarkupCounts, messages_read, with_markup, groups)

namespace markup {

// At most this many facts are kept per message.
inline constexpr std::size_t kMaxFacts = 32;

// Adds the facts of one HTML text to `found` in the order they appear, each
// at most once, until `found` holds kMaxFacts.
void facts(std::string_view html, std::vector<MarkupFact>& found);

// Adds the facts of one JSON-LD tree (or an item read from microdata).
void walk(const orvel_core::json::Value& tree, std::vector<MarkupFact>& found);

// The web address a view or track action leads to (its "target", else its
// "url"), as written; empty when it names none.
std::string target(const orvel_core::json::Value& action);

// Replaces the entry's facts with those of its stored HTML parts and marks it
// scanned, inside the caller's transaction; answers the facts stored.
Result<std::uint64_t> scan(Connection& conn, std::string_view account, std::string_view entry);

// Scans up to `limit` messages whose stored HTML was never scanned, in one
// transaction; a writable store.
Result<MarkupPass> pass(Store& store, std::size_t limit);

// Messages scanned, those with facts, and the facts by kind, sender class
// and whether their target is the authenticated sender domain.
Result<MarkupCounts> counts(Store& store);

// The account's messages with markup facts and no record of their
// authenticated sender domain, by id, at most `limit`.
Result<std::vector<std::string>> without_auth(Store& store, std::string_view account, std::size_t limit);

// Stores the compose headers read again for a message and records its
// authenticated sender domain, empty when none is known, so that it is not
// asked for again; one transaction.
Result<void> refresh_headers(Store& store, std::string_view account, std::string_view entry,
                             const orvel_source::MailHeaders& headers);

}  // namespace markup

}  // namespace orvel_store
