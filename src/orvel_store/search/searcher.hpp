#pragma once

// The search role: the searches of a scope (plain, or ranked with the name
// and entity cache), the match context of a found conversation, the index's
// vocabulary, finds inside a conversation's messages and pages of matching
// messages, the file finder, the people search and the command line's
// search, and the feeding of the full-text index from its queue. A Searcher
// is a view over one Store's connection (Store::searcher()); it holds no
// state of its own and lives no longer than the store. The searches read on
// any store; the index is fed on the owner's writable store.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_store/store.hpp"

namespace orvel_api::files {
struct FilePage;
}
namespace orvel_api::list {
struct MessageMatch;
}
namespace orvel_api::mail {
struct PersonHit;
}
namespace orvel_store::files {
struct FilesQuery;  // file_finder.hpp
}
namespace orvel_store::intent {
class Cache;
}
namespace orvel_store::query {
struct Row;  // cli_queries.hpp
}

namespace orvel_store::search {

// Records of the searches' requests and results (search.hpp,
// search_context.hpp, search_match.hpp).
struct Parsed;
struct Request;
struct Found;
struct MatchContext;
struct MessageQuery;
struct MessagePage;
enum class Variant : std::uint8_t;
using Variants = std::vector<std::pair<std::string, Variant>>;

class Searcher {
 public:
  // `store` reaches the operations of the store's other roles; `facts` are
  // the store's schema facts, read again here when the schema changed.
  Searcher(Store& store, Connection& conn, SchemaFacts& facts) noexcept
      : store_(store), conn_(conn), facts_(facts) {}

  // ---- searches of a scope (search_store.cpp) ----
  // The conversations of `request.scope` whose messages match the parsed
  // search, best first: by the best full-text score of their matching
  // messages, damped by age, or newest first when the search has no text.
  // The hits after `request.offset`, at most `request.limit`; with
  // `request.with_total`, the number of all hits (at most 1000, `more` when
  // there are others). Rejected terms: the parser's, then unknown mailboxes.
  Result<Found> search_query(const Parsed& parsed, const Request& request);
  // The first 1000 hits of a search in `scope`, `more` when there are others.
  Result<Found> search_all(const Parsed& parsed, std::string_view scope, std::int64_t now_ms);
  // At most min(limit, 100) conversations of the live mail matching `query`
  // (at most 1024 bytes), in rank order; "empty search query" and "search
  // query too long" are Invalid.
  Result<std::vector<query::Row>> search(std::string_view query, std::size_t limit);

  // ---- searches that rank with the name and entity cache, the match
  // context of a found conversation and the person's own words
  // (search_store.cpp, search_context.cpp) ----
  // search_all ranked by relevance, the people the person is close to first,
  // when the search has words that do not just name the person and it is
  // not one short unfinished word; otherwise search_all.
  Result<Found> search_all_with(const Parsed& parsed, std::string_view scope, std::int64_t now_ms,
                                const intent::Cache& cache);
  // At most `count` hits after `offset` of the same search.
  Result<Found> search_page_with(const Parsed& parsed, std::string_view scope, std::uint64_t offset,
                                 std::uint64_t count, std::int64_t now_ms, const intent::Cache& cache);
  // Whether the search's words, with no from:, to: or subject: values, all
  // name the person: own addresses, account and send-as names.
  Result<bool> names_the_person(const Parsed& parsed);
  // The conversation's addresses that `address_terms` occur in (own ones
  // left out, at most 8, senders first) and an excerpt of its newest
  // message text holding `body_terms`.
  Result<MatchContext> match_context(std::string_view account, std::string_view conversation,
                                     const std::vector<std::string>& address_terms,
                                     const std::vector<std::string>& body_terms,
                                     const std::set<std::string, std::less<>>& own);
  // The person's own addresses over all accounts (send-as addresses, account
  // addresses, IMAP user names that hold "@"), trimmed and lowercased.
  Result<std::set<std::string, std::less<>>> every_own_address();

  // ---- the index's vocabulary (search_vocab.cpp) ----
  // At most 8 index terms that widen a search word of more than 3 characters
  // after folding: those of the same stem, and when the word is in at most 2
  // indexed messages, near spellings (1 edit up to 7 characters, 2 beyond; a
  // word still being typed, `prefix`, against the terms' beginnings). Empty
  // without the full-text table.
  Result<Variants> term_variants(std::string_view word, bool prefix);

  // ---- where a search matched inside messages (search_match.cpp) ----
  // The conversation's messages, oldest first (at most 20000), that meet
  // every group of the parsed find, with the phrase spans in their author
  // names and readable texts (the preview stands in for a text never
  // fetched; `loaded` false then and no text spans).
  Result<std::vector<orvel_api::list::MessageMatch>> conversation_find(std::string_view account,
                                                                       std::string_view conversation,
                                                                       const Parsed& parsed);
  // One page of the messages matching the parsed search in `query.scope`,
  // newest first (date, then account and message id descending), after
  // `query.after`, at most `query.limit`; `total` counts every hit.
  Result<MessagePage> message_hits(const Parsed& parsed, const MessageQuery& query);

  // ---- the file finder (file_finder.hpp, file_finder.cpp) ----
  // One page of the files of the messages the parsed search, the scope and
  // the conversation select, newest first, after the cursor; counted and
  // with the unlisted messages when the query asks. A cursor that does not
  // read back fails with the invalid error "filesCursor".
  Result<orvel_api::files::FilePage> files_page(const Parsed& parsed, const files::FilesQuery& query);

  // ---- feeding the full-text index (search_index.cpp) ----
  // Indexes up to `limit` waiting rows, highest row first, inside the caller's
  // transaction: each message's sender, recipients, subject and body replace
  // its old index row, and the row leaves the queue. A queued row whose message
  // no longer exists just leaves the queue and the index. The rows still
  // waiting; 0 when the queue table does not exist. The first failing
  // statement ends it.
  Result<std::uint64_t> index_dirty(std::uint32_t limit);
  // One batch of index_dirty in its own transaction; a failure rolls the whole
  // batch back, so the queue stays as it was.
  Result<void> index_some();
  // One batch of index_dirty in its own transaction; the rows still waiting.
  Result<std::uint64_t> index_batch(std::uint32_t limit);
  // The rows of messages that wait to be indexed; 0 when the queue table does
  // not exist.
  Result<std::int64_t> search_backlog();

  // ---- the people search (people_search.cpp) ----
  // At most 32 correspondents whose name or address has a word that begins
  // with `query`, best first; Invalid "recipient query too long" at 513
  // bytes. Without an account it reads every account that is not synthetic,
  // or every account when all are.
  Result<std::vector<orvel_api::mail::PersonHit>> people(std::optional<std::string_view> account,
                                                         std::string_view query, std::uint64_t limit);

 private:
  // The schema facts, read again when the schema cookie moved since.
  Result<const SchemaFacts*> facts();

  Store& store_;
  Connection& conn_;
  SchemaFacts& facts_;
};

}  // namespace orvel_store::search
