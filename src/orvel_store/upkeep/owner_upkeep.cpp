#include "orvel_store/upkeep/owner_upkeep.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "orvel_core/unicode.hpp"

namespace orvel_store {

using owner_services::GoogleBudget;

namespace {

namespace unicode = orvel_core::unicode;

// Rows per batch of index_some: small enough that a command arriving during
// a batch waits only briefly for the owner.
constexpr std::uint32_t kIndexBatch = 200;

// Idle compaction rewrites the whole database, so only a large shrink pays.
constexpr std::uint64_t kCompactMinFree = 64ull * 1024 * 1024;

bool is_symbol(char32_t c) {
  return (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2B00 && c <= 0x2BFF) ||
         (c >= 0x1F000 && c <= 0x1FAFF);
}

bool is_cjk(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3040 && c <= 0x30FF) ||
         (c >= 0x3130 && c <= 0x318F) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F);
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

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

// The Gmail client saturates a time that overflows at the largest unsigned
// value, which SQLite cannot hold; the largest integer it can hold means the
// same far future.
std::int64_t stored_time(std::uint64_t ms) {
  constexpr auto kLatest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(ms, kLatest));
}

}  // namespace

upkeep::OwnerUpkeep Store::owner_upkeep() { return upkeep::OwnerUpkeep(*this, conn_); }

Result<std::optional<std::int64_t>> upkeep::OwnerUpkeep::next_problem_due() {
  return conn_.query_one<std::optional<std::int64_t>>(
      "SELECT min(next_ms) FROM entry_problem WHERE next_ms IS NOT NULL");
}

Result<std::int64_t> Store::search_backlog() {
  Connection& conn = conn_;
  // The owner asks on every turn: the schema is looked at only when the
  // count fails, not before.
  auto count = conn.query_one<std::int64_t>("SELECT count(*) FROM search_dirty");
  if (count) return count;
  auto queued = conn.has_object("search_dirty");
  if (queued && !*queued) return std::int64_t{0};
  return count;
}

namespace owner_services {

std::string index_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    // Printable ASCII, most of a message, passes through a run at a time.
    std::size_t run = i;
    while (run < text.size() && text[run] >= 0x20 && text[run] < 0x7F) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    const auto d = unicode::decode(text, i);
    const std::string_view ch = text.substr(i, d.len);
    i += d.len;
    if (is_symbol(d.c)) {
      char hex[8];
      auto end = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(d.c), 16).ptr;
      out += " u";
      out.append(hex, end);
      out += ' ';
    } else if (is_cjk(d.c)) {
      out += ' ';
      out += ch;
      out += ' ';
    } else if (is_control(d.c)) {
      out += ' ';
    } else {
      // Bytes that are not UTF-8 pass through as they are.
      out += ch;
    }
  }
  return out;
}

}  // namespace owner_services

Result<std::uint64_t> Store::index_dirty(std::uint32_t limit) {
  Connection& conn = conn_;
  ORVEL_TRY_ASSIGN(auto queued, conn.has_object("search_dirty"));
  if (!queued) return std::uint64_t{0};
  ORVEL_TRY_ASSIGN(auto composed, conn.has_object("compose_headers"));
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
  for (std::size_t at = 0; at < rows.size(); at += kReadChunk) {
    const std::size_t end = std::min(rows.size(), at + kReadChunk);
    ORVEL_TRY_ASSIGN(auto chunk, read_queued(conn, texts_sql, rows[at], rows[end - 1]));
    for (const QueuedRow& q : chunk) {
      const std::int64_t row = q.row;
      if (q.fed) {
        const MessageTexts& f = *q.fed;
        ORVEL_TRY(conn.execute(
            "INSERT INTO mail_fts(mail_fts,rowid,sender,recipients,subject,body) "
            "VALUES('delete',?1,?2,?3,?4,?5)",
            row, f.sender, *f.recipients, f.subject, f.body));
        ORVEL_TRY(conn.execute("DELETE FROM mail_fts_text WHERE row=?1", row));
      }
      if (q.texts) {
        const MessageTexts& t = *q.texts;
        const std::string sender = owner_services::index_text(t.sender);
        const std::string recipients = owner_services::index_text(t.recipients.value_or(""));
        const std::string subject = owner_services::index_text(t.subject);
        const std::string body = owner_services::index_text(t.body);
        ORVEL_TRY(conn.execute(
            "INSERT INTO mail_fts_text(row,sender,recipients,subject,body) VALUES(?1,?2,?3,?4,?5)",
            row, sender, recipients, subject, body));
        ORVEL_TRY(conn.execute(
            "INSERT INTO mail_fts(rowid,sender,recipients,subject,body) VALUES(?1,?2,?3,?4,?5)",
            row, sender, recipients, subject, body));
      }
    }
    ORVEL_TRY(conn.execute("DELETE FROM search_dirty WHERE row BETWEEN ?1 AND ?2", rows[at],
                           rows[end - 1]));
  }

  ORVEL_TRY_ASSIGN(auto left, conn.query_one<std::int64_t>("SELECT count(*) FROM search_dirty"));
  return static_cast<std::uint64_t>(left);
}

Result<void> Store::index_some() {
  ORVEL_TRY(index_batch(kIndexBatch));
  return {};
}

Result<std::uint64_t> Store::index_batch(std::uint32_t limit) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto left, index_dirty(limit));
  ORVEL_TRY(tx.commit());
  return left;
}

Result<GoogleBudget> upkeep::OwnerUpkeep::claim_google_budget(std::string_view account) {
  Connection& conn = conn_;
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn));
  GoogleBudget budget{0, 0, 0};
  {
    ORVEL_TRY_ASSIGN(auto st,
                     conn.prepare("SELECT until_ms,units,full_ms FROM google_budget WHERE a=?1"));
    ORVEL_TRY(st.bind_all(account));
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (has) {
      ORVEL_TRY_ASSIGN(
          auto row,
          (st.row<std::optional<std::uint64_t>, std::uint32_t, std::optional<std::uint64_t>>()));
      auto& [until_ms, units, full_ms] = row;
      budget = GoogleBudget{until_ms, units, full_ms};
    }
  }
  ORVEL_TRY(conn.execute(
      "INSERT INTO google_budget VALUES(?1,NULL,100,NULL) ON CONFLICT(a) DO UPDATE SET "
      "until_ms=NULL,units=100,full_ms=NULL",
      account));
  ORVEL_TRY(tx.commit());
  return budget;
}

Result<void> upkeep::OwnerUpkeep::release_google_budget(std::string_view account, std::uint64_t until_ms,
                                          std::uint32_t units, std::uint64_t full_ms) {
  ORVEL_TRY(
      conn_.execute("INSERT INTO google_budget VALUES(?1,?2,?3,?4) ON CONFLICT(a) DO UPDATE SET "
                    "until_ms=excluded.until_ms,units=excluded.units,full_ms=excluded.full_ms",
                    account, stored_time(until_ms), units, stored_time(full_ms)));
  return {};
}

Result<void> upkeep::OwnerUpkeep::requeue_send(std::int64_t submission, std::int64_t due_ms) {
  ORVEL_TRY(
      conn_.execute("UPDATE submission SET state='held',due=?2 WHERE id=?1 AND state IN "
                    "('submitting','uncertain','unconfirmed')",
                    submission, due_ms));
  return {};
}

Result<void> upkeep::OwnerUpkeep::interrupt_submission(std::string_view account) {
  Connection& conn = conn_;
  ORVEL_TRY(
      conn.execute("UPDATE submission SET state='uncertain' WHERE a=?1 AND "
                   "state='submitting'",
                   account));
  ORVEL_TRY(
      conn.execute("UPDATE submission SET filing='uncertain' WHERE a=?1 AND "
                   "filing='filing'",
                   account));
  return {};
}

namespace owner_services {

bool compaction_worthwhile(const FreeSpace& space) noexcept {
  if (space.free_bytes < kCompactMinFree) return false;
  if (space.free_bytes > std::numeric_limits<std::uint64_t>::max() / 5) return true;
  return space.free_bytes * 5 >= space.total_bytes;
}

}  // namespace owner_services

}  // namespace orvel_store
