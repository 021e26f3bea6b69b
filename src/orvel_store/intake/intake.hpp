#pragma once

// The intake role: taking pulled pages of changes and changes of no stream
// into the profile, the streams' checkpoints, registering discovered
// accounts, the body cache and a fetched Gmail message in place of its
// placeholder, the attachment cache, the Gmail attachment scan, the scale
// fixture's account and the previews of IMAP messages. An Intake is a view
// over one Store's connection (Store::intake()); it holds no state of its own
// and lives no longer than the store. The writes run on the owner's writable
// store; the reads on any store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_store/intake/attachment_cache.hpp"
#include "orvel_store/intake/body_cache.hpp"
#include "orvel_store/intake/ingest.hpp"
#include "orvel_store/intake/snippets.hpp"
#include "orvel_store/store.hpp"

namespace orvel_source {
struct FetchedPart;
struct WritableFolder;
}  // namespace orvel_source
namespace orvel_store::imap {
struct ImapAccount;  // accounts/account_keys.hpp
}

namespace orvel_store::intake {

class Intake {
 public:
  // `store` reaches the operations of the store's other roles.
  Intake(Store& store, Connection& conn) noexcept : store_(store), conn_(conn) {}

  // ---- taking in pages of changes, registering accounts (ingest.cpp, accounts.cpp) ----
  // One pulled page of `stream` and its checkpoint, in one transaction.
  Result<Ingested> ingest_page(std::string_view account, std::string_view stream,
                               const orvel_source::ChangePage& page);
  // ingest_page without the relabelled entries: whether the pass ended.
  Result<bool> ingest(std::string_view account, std::string_view stream,
                      const orvel_source::ChangePage& page);
  // Changes that belong to no stream, in one transaction, with no checkpoint.
  Result<void> ingest_target(std::string_view account,
                             const std::vector<orvel_source::Change>& changes);
  // The stream's stored checkpoint and continuation.
  Result<Progress> progress(std::string_view account, std::string_view stream);
  // The change applier, inside the caller's transaction: the entries whose
  // labels or flags changed, in change order. The first failure stops it.
  Result<std::vector<std::string>> apply_changes(std::string_view account,
                                                 const std::vector<orvel_source::Change>& changes);
  // Records a discovered account with its label colours and collections, in
  // one transaction (the name `register` is a C++ keyword).
  Result<void> register_discovery(const orvel_source::Discovery& discovery);

  // ---- the body cache (body_cache.cpp, google_manifest.cpp) ----
  // The inline body parts, not yet fetched, of the account's inbox messages
  // dated `since_ms` or later: (entry, part) pairs, newest first, at most 200.
  Result<std::vector<std::pair<std::string, std::string>>> warm_parts(std::string_view account,
                                                                      std::int64_t since_ms);
  // Stores one fetched part through the body cache; false when it declined.
  Result<bool> cache_body(std::string_view account, std::string_view entry, std::string_view part,
                          std::string_view original, std::optional<std::string_view> readable);
  // Fills the bodies of `fetched` parts of a stored entry, in one
  // transaction. With a `structure` (the message's part list as the server
  // re-read it) the entry's stored parts are replaced by it first; without
  // one its stored part list is kept; published, with the search index fed,
  // when the read model is on. False, writing nothing, when the bodies
  // exceed the body cache budget; Invalid "body too large" for one part over
  // the part limit, "body binding changed" for a body whose part the entry
  // does not list.
  Result<bool> cache_message_parts(std::string_view account, std::string_view entry,
                                   const std::optional<std::vector<orvel_source::Part>>& structure,
                                   const std::vector<FetchedPart>& fetched);
  // Batched forms for a pass that nobody reads during (the one-shot sync).
  // Stores (entry, part) bodies of one account as cache_body would one by one,
  // each kept or declined against the budget in turn, but in one transaction;
  // the number kept. A part over the part limit ends it with Invalid after the
  // parts before it are stored.
  Result<std::uint64_t> cache_bodies(
      std::string_view account, const std::vector<std::pair<std::string, FetchedPart>>& bodies);
  // Stores a fetched Gmail message in place of its placeholder part: one
  // parts row per fetched part, in one transaction, published when the read
  // model is on. Invalid "manifest already resolved or entry gone" when the
  // entry has no single placeholder (an entry with a stored HTML part of the
  // older form, without its descriptor, is stored again in full); "body
  // cache budget exceeded" over the message or whole-cache budget; with a
  // warm note, "speculative byte cap" when the account's warm bytes would
  // pass its cap, otherwise the message's warm row is recorded.
  Result<void> google_manifest(std::string_view account, std::string_view entry,
                               std::vector<orvel_source::FetchedPart> parts,
                               std::optional<WarmNote> warm);

  // ---- the attachment cache (attachment_cache.cpp); owner's writable store ----
  // The part of the conversation's message that can be saved as a file;
  // Invalid "not an attachment" otherwise.
  Result<AttachmentPart> attachment_part(std::string_view account, std::string_view conversation,
                                         std::string_view entry, std::string_view part);
  // The part's cached copy, marked as just used; a record whose file is
  // missing or of another size is dropped and none.
  Result<std::optional<CachedFile>> cached_attachment(const std::filesystem::path& profile,
                                                      std::string_view account,
                                                      std::string_view entry,
                                                      std::string_view part);
  // Records the part's cached `file` (replacing an earlier one), then trims
  // the cache to its budget, least recently used first, files included.
  Result<void> remember_attachment(const std::filesystem::path& profile, std::string_view account,
                                   std::string_view entry, std::string_view part,
                                   std::string_view file, std::uint64_t bytes,
                                   const std::optional<std::string>& detected);

  // Keeps what a saved attachment says of itself: the header facts of a
  // message file (type message/rfc822, or a name ending in ".eml") or the
  // first event of a calendar file (text/calendar, application/ics, or
  // ".ics"), read from the first MiB of `file`. `type` is the detected
  // type, else the declared one; the name is the part's. Nothing is written
  // for other files or when the file says nothing; an unreadable file is a
  // storage error.
  Result<void> remember_file_facts(std::string_view account, std::string_view entry, std::string_view part,
                                   std::string_view type, const std::filesystem::path& file);

  // ---- the Gmail attachment scan (server_attachments.cpp) ----
  // Whether the account is a Google account whose scan was never stored.
  Result<bool> attachment_scan_due(std::string_view account);
  // Replaces the account's messages with attachments on the server (an entry
  // given twice is kept once) and records the scan at `now_ms`.
  Result<void> save_server_attachments(std::string_view account,
                                       const std::vector<std::string>& entries,
                                       std::int64_t now_ms);

  // ---- the scale fixture's account (scale_fixture.cpp); writable store ----
  // Registers the IMAP account `account` with its discovery (folders and
  // labels), then its write policy: the archive and trash folders and the
  // folders that take read and star changes, in one transaction.
  Result<void> add_scale_account(const imap::ImapAccount& account,
                                 const orvel_source::Discovery& discovery, std::string_view archive,
                                 std::string_view trash,
                                 const std::vector<orvel_source::WritableFolder>& folders);

  // ---- IMAP previews (snippets.cpp) ----
  // Keeps `text` as the preview of an entry without one; the account keeps
  // its newest 1000.
  Result<void> save_snippet(std::string_view account, std::string_view entry,
                            std::string_view text);
  // (stored previews, bytes of their texts) of the account.
  Result<std::pair<std::uint64_t, std::uint64_t>> snippet_usage(std::string_view account);
  // The newest message of each of the 20 newest conversations of `scope`.
  Result<std::vector<SnippetTarget>> snippet_targets(std::string_view account,
                                                     std::string_view scope);
  // The newest message of each of the first 200 conversations, in order.
  Result<std::vector<SnippetTarget>> snippet_targets_in(
      std::string_view account, const std::vector<std::string>& conversations);

 private:
  Store& store_;
  Connection& conn_;
};

}  // namespace orvel_store::intake
