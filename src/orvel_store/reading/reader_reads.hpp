#pragma once

// The reader's role (ReaderReads, Store::reader_reads()) and its records:
// what the conversation reader reads of one message beyond its header (the
// markup facts found in its HTML, its cut text, the domain that
// authenticated it, its extra headers, its parts and files) and of a
// conversation (how many of its messages are ready, which message a Gmail
// conversation opens on), the accounts and own addresses lists show, and
// what a timed open, a body fetch and an export read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_core/json/describe.hpp"
#include "orvel_store/reading/stored_messages.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

// One structured-markup fact of a message, in the order the scan found it.
struct MarkupFact {
  std::string kind;  // the schema.org type
  std::optional<std::string> name;
  std::optional<std::string> target;  // view and track actions only
  std::optional<std::string> domain;  // of `target`
  bool operator==(const MarkupFact&) const = default;
};
ORVEL_RECORD(MarkupFact, kind, name, target, domain)

// The message a conversation opens on, and an older message to read from so
// that some context shows above it.
struct Focus {
  std::string message;
  std::optional<std::string> boundary;
  bool operator==(const Focus&) const = default;
};
ORVEL_RECORD(Focus, message, boundary)

// What html_bundle adds to the HTML text.
struct HtmlOptions {
  bool inline_images = false;  // the stored pictures the HTML shows by content id
};

}  // namespace orvel_store

namespace orvel_api::reader {
struct TextCut;
struct MessageHeaders;
}  // namespace orvel_api::reader
namespace orvel_api::mail {
struct HtmlBody;
struct PartMeta;
}  // namespace orvel_api::mail

namespace orvel_store {
struct InlineCandidate;  // body_reads.hpp
namespace attach {
struct PartFacts;  // attachment_cache.hpp
}
}  // namespace orvel_store

namespace orvel_store::reading {

// The reader's role: what the conversation reader, a timed open, a body
// fetch and an export read of messages and conversations. A ReaderReads is a
// view over one Store's connection (Store::reader_reads()); it holds no
// state of its own and lives no longer than the store. Reads run on any
// store, the body fetch's records (defer_warm_size, mark_cut) on the owner's
// writable store.
class ReaderReads {
 public:
  // `store` reaches the operations of the store's other roles.
  ReaderReads(Store& store, Connection& conn) noexcept : store_(store), conn_(conn) {}

  // ---- the reader's facts of messages and conversations (reader_reads.cpp,
  // html_bundle.cpp, lookups.cpp, identities.cpp, part_reads.cpp) ----
  // How many of the conversation's messages have no downloadable part left
  // to fetch.
  Result<std::uint64_t> reader_ready(std::string_view account, std::string_view conversation);
  // The message a Gmail conversation opens on (the newest unread, else the
  // newest) and the 16th older one; none for an empty conversation.
  Result<std::optional<Focus>> google_focus(std::string_view account,
                                            std::string_view conversation);
  // The message's part whose readable text was stored cut short, or none.
  Result<std::optional<orvel_api::reader::TextCut>> text_cut(std::string_view account,
                                                             std::string_view entry);
  // The non-empty domain that authenticated the message's sender, or none.
  Result<std::optional<std::string>> authenticated_domain(std::string_view account,
                                                          std::string_view entry);
  // The message's markup facts in stored order.
  Result<std::vector<MarkupFact>> markup(std::string_view account, std::string_view entry);
  // The message's Message-ID, Reply-To, List-Unsubscribe and Delivered-To;
  // Invalid "invalid header list" when a stored list does not read.
  Result<orvel_api::reader::MessageHeaders> message_headers(std::string_view account,
                                                            std::string_view entry);
  // The account's address; fails when the account has no row.
  Result<std::optional<std::string>> own_address(std::string_view account);
  // The reader's HTML of a message of the conversation, with up to 32 stored
  // inline images when asked; none without a stored HTML body part.
  Result<std::optional<orvel_api::mail::HtmlBody>> html_bundle(std::string_view account,
                                                               std::string_view conversation,
                                                               std::string_view entry,
                                                               const HtmlOptions& options);
  // The accounts lists show: all but the demonstration ones, or only those
  // while no other exists; in insertion order.
  Result<std::vector<orvel_api::mail::AccountInfo>> shown_accounts();
  // The size estimate of a message; none when unknown.
  Result<std::optional<std::uint32_t>> message_size(std::string_view account,
                                                    std::string_view entry);
  // The ids of the message's body parts not stored yet, plain text first,
  // then by section number, at most 32; Invalid "message not in
  // conversation".
  Result<std::vector<std::string>> missing_parts(std::string_view account,
                                                 std::string_view conversation,
                                                 std::string_view entry);
  // How many of the conversation's messages lack a stored body part.
  Result<std::int64_t> missing_in_conversation(std::string_view account,
                                               std::string_view conversation);
  // The person's own addresses for the account: send-as identities, the
  // account address, an IMAP user name that holds "@".
  Result<std::vector<std::string>> own_addresses(std::string_view account);
  // The account's owner name and address; Invalid "account address required".
  Result<std::pair<std::string, std::string>> identity(std::string_view account);
  // The own address the message arrived at, or none: arrived_at_with the
  // account's own addresses and, when it has one, its address.
  Result<std::optional<std::string>> arrived_at(std::string_view account, std::string_view entry);
  // The own address among `own` the message arrived at, `self` the account's
  // address; none for an unknown message and for one its author sent from an
  // own address.
  Result<std::optional<std::string>> arrived_at_with(std::string_view account, std::string_view entry,
                                                     const std::vector<std::string>& own,
                                                     const std::optional<std::string>& self);

  // ---- stored messages a delivery check looks for (stored_messages.cpp) ----
  // The account's messages whose Message-ID is `mid` (blanks, angle brackets
  // and ASCII case aside), oldest first; only messages with stored headers.
  Result<std::vector<identity::StoredByMid>> by_mid(std::string_view account, std::string_view mid);
  // The message with that entry id and its Message-ID as stored (empty
  // without stored headers); none for an unknown message.
  Result<std::optional<std::pair<identity::StoredByMid, std::string>>> by_entry(std::string_view account,
                                                                               std::string_view entry);
  // Each row with its To recipients and mailbox roles, in the rows' order.
  Result<std::vector<identity::StoredByMid>> stored_rows(std::string_view account,
                                                         const std::vector<identity::StoredRow>& rows);
  // The account's messages with stored headers whose subject holds `text`
  // (case-sensitive), oldest first.
  Result<std::vector<identity::SubjectRow>> find_by_subject(std::string_view account, std::string_view text);
  // The roles of the mailboxes the message is in, in no set order.
  Result<std::vector<std::string>> entry_roles(std::string_view account, std::string_view entry);
  // The message's (unread, starred); the no-row error for an unknown message.
  Result<std::pair<bool, bool>> entry_flags(std::string_view account, std::string_view entry);
  // The message's conversation; none for an unknown message.
  Result<std::optional<std::string>> entry_conversation(std::string_view account, std::string_view entry);
  // The message's parts in part id order.
  Result<std::vector<orvel_api::mail::PartMeta>> part_metadata(std::string_view account,
                                                               std::string_view entry);
  // The message's files (parts with a file name or a content id), at most
  // 512, in part id order, each with its facts (attachment_cache.hpp).
  Result<std::vector<std::pair<std::string, attach::PartFacts>>> part_facts(std::string_view account,
                                                                           std::string_view entry);
  // Whether remote images show for mail from `sender` (or its domain).
  Result<bool> images_allowed(const std::optional<std::string>& sender);
  // Local compose drafts per account.
  Result<std::vector<std::pair<std::string, std::uint64_t>>> local_draft_counts();

  // ---- the conversation a timed open reads (reading_target.cpp) ----
  // The account's inbox conversation with the most unread, then the newest,
  // then the lowest id; with `only_unfetched`, only among those with a
  // downloadable part not stored yet. None when there is no such conversation.
  Result<std::optional<std::string>> reading_target(std::string_view account, bool only_unfetched);

  // ---- a body fetch's reads and records of a message (body_reads.hpp;
  // body_reads.cpp); owner's writable store ----
  // Whether the message has a stored text/html body part without its MIME
  // descriptor: the older storage form, fetched again as a whole.
  Result<bool> legacy_html(std::string_view account, std::string_view message);
  // The message's parts with a content id, by part id, at most 512.
  Result<std::vector<InlineCandidate>> inline_candidates(std::string_view account, std::string_view message);
  // Warming passes over the message until it may fetch more than `cap` bytes.
  Result<void> defer_warm_size(std::string_view account, std::string_view message, std::string_view conversation,
                               std::uint64_t cap);
  // The message's parts whose readable text was cut short are exactly `cut`,
  // in one transaction.
  Result<void> mark_cut(std::string_view account, std::string_view message, const std::vector<std::string>& cut);

  // ---- messages of a conversation for an export (message_export.cpp) ----
  // The conversation's message ids, by date and then id.
  Result<std::vector<std::string>> member_ids(std::string_view account, std::string_view conversation);
  // The conversation's title; none for an unknown conversation.
  Result<std::optional<std::string>> conversation_title(std::string_view account, std::string_view conversation);
  // The message's date in ms; none for an unknown message.
  Result<std::optional<std::int64_t>> entry_date(std::string_view account, std::string_view entry);

 private:
  Store& store_;
  Connection& conn_;
};

}  // namespace orvel_store::reading
