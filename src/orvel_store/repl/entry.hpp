#pragma once

// The replicated form of one conversation of an account: its own columns and
// every message entry in it, each with its recipients, MIME parts and the side
// facts the lead keeps beside it. The lead builds this JSON in one query over
// its tables and the follower reads the same keys back inside its own SQL, so
// the key names below are binding on both. Every key is written, an absent
// value as null; readers take keys in any order and skip keys they do not know.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel_core/json/record.hpp"

namespace orvel_store::repl {

// One `recipients` row: an address of the To or Cc header.
struct Recipient {
  std::string role;  // "to" or "cc"; any word is taken
  int64_t ordinal = 0;  // position within the role, from 0
  std::string name;  // display name, may be empty
  std::optional<std::string> endpoint;
  bool operator==(const Recipient&) const = default;
};
ORVEL_RECORD(Recipient, role, ordinal, name, endpoint)

// One `mime_descriptor` row. A present descriptor with both fields empty (a
// text/html part with neither) differs from no descriptor.
struct Descriptor {
  std::optional<std::string> charset;
  std::optional<std::string> cid;
  bool operator==(const Descriptor&) const = default;
};
ORVEL_RECORD(Descriptor, charset, cid)

// One `parts` row; its bytes travel apart, as body items.
struct Part {
  std::string id;  // unique within the entry
  std::string mime;
  std::optional<std::string> filename;
  uint64_t size = 0;
  bool downloadable = false;
  bool size_estimated = false;  // a `part_size_estimate` row: size is an estimate
  bool cut = false;             // a `part_cut` row: the kept text is only the beginning
  std::optional<Descriptor> descriptor;
  bool operator==(const Part&) const = default;
};
ORVEL_RECORD(Part, id, mime, filename, size, downloadable, size_estimated, cut, descriptor)

// One `invites` row; all fields optional, and a present invitation with none
// of them differs from no invitation.
struct Invite {
  std::optional<std::string> title;
  std::optional<int64_t> start_ms;
  std::optional<int64_t> end_ms;
  std::optional<std::string> location;
  bool operator==(const Invite&) const = default;
};
ORVEL_RECORD(Invite, title, start_ms, end_ms, location)

// One `compose_headers` row: what replying and unsubscribing need. The list
// fields hold JSON array text, which the reader takes as plain strings.
struct ComposeHeaders {
  std::string mid;
  std::string refs;
  std::string reply_to;
  std::string subject;
  std::string delivery_addresses;  // "[]" when there are none
  std::optional<std::string> delivered_to;
  std::optional<std::string> unsub;
  bool unsub_post = false;
  std::optional<std::string> bcc;
  bool operator==(const ComposeHeaders&) const = default;
};
ORVEL_RECORD(ComposeHeaders, mid, refs, reply_to, subject, delivery_addresses, delivered_to, unsub, unsub_post, bcc)

// One `entry_problem` row: why reading the message failed.
struct Problem {
  std::string reason;
  bool operator==(const Problem&) const = default;
};
ORVEL_RECORD(Problem, reason)

// One `mail_verdict` row: the classifier's verdict and who gave it.
struct Verdict {
  bool important = false;
  std::string kind;
  double confidence = 0;
  std::string model;
  int64_t at_ms = 0;
  bool operator==(const Verdict&) const = default;
};
ORVEL_RECORD(Verdict, important, kind, confidence, model, at_ms)

// One `label_seen` row: when the message's labels were last observed.
struct LabelSeen {
  int64_t h = 0;  // the provider's history number then
  int64_t at_ms = 0;
  bool operator==(const LabelSeen&) const = default;
};
ORVEL_RECORD(LabelSeen, h, at_ms)

// One `label_due` row: a label change of the account's own write whose echo
// from the provider is still expected.
struct LabelDue {
  std::string label;
  int64_t j = 0;  // the write job that asked for it; later writes are higher
  bool desired = false;
  int64_t at_ms = 0;
  std::optional<bool> said;  // what the provider last reported, none until it has
  bool operator==(const LabelDue&) const = default;
};
ORVEL_RECORD(LabelDue, label, j, desired, at_ms, said)

// One `entries` row with the side tables keyed by the same entry. Lists come
// in the builder's fixed orders, so two copies of an unchanged entry compare
// equal field by field.
struct Entry {
  std::string id;
  int64_t order = 0;  // the copied ordinal when there is one, else the row id
  std::string author;
  std::optional<std::string> endpoint;
  int64_t date_ms = 0;
  std::string preview;
  bool unread = false;
  bool starred = false;
  std::optional<std::string> quote_by;
  std::optional<std::string> quote_text;
  std::optional<int64_t> size_estimate;
  std::vector<std::string> boxes;  // ascending
  std::vector<Recipient> recipients;  // by role, then ordinal
  std::vector<Part> parts;            // by part id
  std::optional<Invite> invite;
  std::optional<ComposeHeaders> headers;
  std::optional<int64_t> signals;  // the `mail_signals` bits
  std::optional<std::string> auth;  // the domain authentication confirmed
  std::optional<Problem> problem;
  std::optional<Verdict> verdict;
  bool server_attachment = false;
  std::optional<std::string> generation;
  std::optional<LabelSeen> label_seen;
  std::vector<LabelDue> label_due;  // by label, then job
  bool operator==(const Entry&) const = default;
};
ORVEL_RECORD(Entry, id, order, author, endpoint, date_ms, preview, unread, starred, quote_by, quote_text,
             size_estimate, boxes, recipients, parts, invite, headers, signals, auth, problem, verdict,
             server_attachment, generation, label_seen, label_due)

// One `conversations` row with all its entries. The id is not here: the item
// that carries the record names it.
struct Conversation {
  std::string title;
  int64_t last_ms = 0;
  std::string category;
  bool team = false;
  std::vector<std::string> aliases;  // other ids that lead here, ascending
  std::vector<Entry> entries;        // by their order, ascending
  bool operator==(const Conversation&) const = default;
};
ORVEL_RECORD(Conversation, title, last_ms, category, team, aliases, entries)

}  // namespace orvel_store::repl
