// Feeding the full-text index from its queue: the texts each queued
// message gives the index, written in rising row order, a batch at a time.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_store/search/searcher.hpp"
#include "orvel_store/table_exists.hpp"
#include "orvel_store/upkeep/owner_records.hpp"

namespace orvel_store::search {

namespace {

// Rows per batch of index_some: small enough that a command arriving during
// a batch waits only briefly for the owner.
constexpr std::uint32_t kIndexBatch = 200;

// Queued rows whose texts are read by one statement: few enough that their
// texts stay small in memory.
constexpr std::size_t kReadChunk = 256;

// For the queued rows from ?1 to ?2, rising: the texts each message gives the
// index, absent when the message is gone, and the texts the index was last
// fed, absent when never. The recipients are absent when the message has none;
// the body is its readable text (plain text before other kinds, attachments
// left out), else its preview.
std::string queued_texts_sql(bool composed_subjects) {
  std::string subject = composed_subjects
                            ? "coalesce((SELECT h.subject FROM compose_headers h WHERE h.a=e.a AND "
                              "h.entry=e.id),c.title,'')"
                            : "coalesce(c.title,'')";
  return "SELECT d.row,e.row_id IS NOT NULL,trim(e.author||' '||coalesce(e.endpoint,'')),"
         "(SELECT group_concat(trim(r.name||' '||coalesce(r.endpoint,'')),' ') FROM recipients r "
         "WHERE r.a=e.a AND r.entry=e.id)," +
         subject +
         ",coalesce((SELECT substr(p.readable,1,65536) FROM parts p WHERE p.a=e.a AND "
         "p.entry=e.id AND p.readable IS NOT NULL AND p.filename IS NULL ORDER BY "
         "lower(p.mime)='text/plain' DESC,p.id LIMIT 1),e.preview),"
         "f.row IS NOT NULL,f.sender,f.recipients,f.subject,f.body "
         "FROM search_dirty d LEFT JOIN entries e ON e.row_id=d.row "
         "LEFT JOIN conversations c ON c.a=e.a AND c.id=e.conversation "
         "LEFT JOIN mail_fts_text f ON f.row=d.row "
         "WHERE d.row BETWEEN ?1 AND ?2 ORDER BY d.row";
}

struct MessageTexts {
  std::string sender;
  std::optional<std::string> recipients;
  std::string subject;
  std::string body;
};

struct QueuedRow {
  std::int64_t row;
  std::optional<MessageTexts> texts;  // what the message gives now
  std::optional<MessageTexts> fed;    // what the index was last fed
};

Result<std::vector<QueuedRow>> read_queued(Connection& conn, std::string_view sql,
                                           std::int64_t lowest, std::int64_t highest) {
  ORVEL_TRY_ASSIGN(auto st, conn.prepare(sql));
  ORVEL_TRY(st.bind_all(lowest, highest));
  std::vector<QueuedRow> out;
  for (;;) {
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) break;
    ORVEL_TRY_ASSIGN(
        auto cols,
        (st.row<std::int64_t, bool, std::optional<std::string>, std::optional<std::string>,
                std::optional<std::string>, std::optional<std::string>, bool,
                std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                std::optional<std::string>>()));
    auto& [row, present, sender, recipients, subject, body, was_fed, fed_sender, fed_recipients,
           fed_subject, fed_body] = cols;
    QueuedRow q{row, std::nullopt, std::nullopt};
    if (present)
      q.texts = MessageTexts{std::move(sender).value_or(""), std::move(recipients),
                             std::move(subject).value_or(""), std::move(body).value_or("")};
    if (was_fed)
      q.fed = MessageTexts{std::move(fed_sender).value_or(""), std::move(fed_recipients),
                           std::move(fed_subject).value_or(""), std::move(fed_body).value_or("")};
    out.push_back(std::move(q));
  }
  return out;
}

// Binds a row and texts that outlive the statement's run, without copying
// them, to a statement run before.
template <class... T>
Result<void> bind_texts(Statement& st, std::int64_t row, const T&... texts) {
  sqlite3_reset(st.get());
  return st.bind_all_in_place(row, texts...);
}

}  // namespace

Result<std::int64_t> Searcher::search_backlog() {
  Connection& conn = conn_;
  // The owner asks on every turn: the schema is looked at only when the
  // count fails, not before.
  auto count = conn.query_one<std::int64_t>("SELECT count(*) FROM search_dirty");
  if (count) return count;
  auto queued = conn.has_object("search_dirty");
  if (queued && !*queued) return std::int64_t{0};
  return count;
}

Result<std::uint64_t> Searcher::index_dirty(std::uint32_t limit) {
  Connection& conn = conn_;
  // Asked for every page the owner stores: SQLite's copy of the schema
  // answers without a statement.
  ORVEL_TRY_ASSIGN(auto queued, table_exists(conn, "search_dirty"));
  if (!queued) return std::uint64_t{0};
  ORVEL_TRY_ASSIGN(auto composed, table_exists(conn, "compose_headers"));
  const std::string texts_sql = queued_texts_sql(composed);

  std::vector<std::int64_t> rows;
  {
    ORVEL_TRY_ASSIGN(auto st,
                     conn.prepare("SELECT row FROM search_dirty ORDER BY row DESC LIMIT ?1"));
    ORVEL_TRY(st.bind_all(limit));
    for (;;) {
      ORVEL_TRY_ASSIGN(auto has, st.step());
      if (!has) break;
      ORVEL_TRY_ASSIGN(auto row, st.column<std::int64_t>(0));
      rows.push_back(row);
    }
  }

  // The batch is the highest rows, taken in rising order: the full-text table
  // writes its pending words out as a new segment whenever a row id comes
  // below the last one, and whenever a trigger writes it (the statement
  // savepoint), so the index is written directly, one row per statement.
  // The batch is every queued row from its lowest up, so each chunk of it is
  // the queued rows between the chunk's ends, read before any is written.
  std::reverse(rows.begin(), rows.end());
  // Each prepared once for the batch rather than looked up for every row.
  std::optional<Statement> unindex, unfeed, feed, index;
  for (std::size_t at = 0; at < rows.size(); at += kReadChunk) {
    const std::size_t end = std::min(rows.size(), at + kReadChunk);
    ORVEL_TRY_ASSIGN(auto chunk, read_queued(conn, texts_sql, rows[at], rows[end - 1]));
    for (const QueuedRow& q : chunk) {
      const std::int64_t row = q.row;
      if (q.fed) {
        const MessageTexts& f = *q.fed;
        if (!unindex) {
          ORVEL_TRY_ASSIGN(auto st, conn.prepare("INSERT INTO mail_fts(mail_fts,rowid,sender,recipients,subject,body) "
                                                 "VALUES('delete',?1,?2,?3,?4,?5)"));
          unindex.emplace(std::move(st));
          ORVEL_TRY_ASSIGN(auto gone, conn.prepare("DELETE FROM mail_fts_text WHERE row=?1"));
          unfeed.emplace(std::move(gone));
        }
        ORVEL_TRY(bind_texts(*unindex, row, f.sender, *f.recipients, f.subject, f.body));
        ORVEL_TRY(unindex->run());
        ORVEL_TRY(bind_texts(*unfeed, row));
        ORVEL_TRY(unfeed->run());
      }
      if (q.texts) {
        const MessageTexts& t = *q.texts;
        const std::string sender = owner_services::index_text(t.sender);
        const std::string recipients = owner_services::index_text(t.recipients.value_or(""));
        const std::string subject = owner_services::index_text(t.subject);
        const std::string body = owner_services::index_text(t.body);
        if (!feed) {
          ORVEL_TRY_ASSIGN(auto st, conn.prepare("INSERT INTO mail_fts_text(row,sender,recipients,subject,body) "
                                                 "VALUES(?1,?2,?3,?4,?5)"));
          feed.emplace(std::move(st));
          ORVEL_TRY_ASSIGN(auto words, conn.prepare("INSERT INTO mail_fts(rowid,sender,recipients,subject,body) "
                                                    "VALUES(?1,?2,?3,?4,?5)"));
          index.emplace(std::move(words));
        }
        ORVEL_TRY(bind_texts(*feed, row, sender, recipients, subject, body));
        ORVEL_TRY(feed->run());
        ORVEL_TRY(bind_texts(*index, row, sender, recipients, subject, body));
        ORVEL_TRY(index->run());
      }
    }
    ORVEL_TRY(conn.execute("DELETE FROM search_dirty WHERE row BETWEEN ?1 AND ?2", rows[at],
                           rows[end - 1]));
  }

  ORVEL_TRY_ASSIGN(auto left, conn.query_one<std::int64_t>("SELECT count(*) FROM search_dirty"));
  return static_cast<std::uint64_t>(left);
}

Result<void> Searcher::index_some() {
  ORVEL_TRY(index_batch(kIndexBatch));
  return {};
}

Result<std::uint64_t> Searcher::index_batch(std::uint32_t limit) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto left, index_dirty(limit));
  ORVEL_TRY(tx.commit());
  return left;
}

}  // namespace orvel_store::search
