// Taking in pages of changes and the change applier they share with changes
// that belong to no stream.

#include "orvel_store/intake/ingest.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <unordered_map>
#include <vector>
#include <limits>

#include "orvel_source/reasons.hpp"
#include "orvel_store/arrivals.hpp"
#include "orvel_store/echo.hpp"
#include "orvel_store/imap.hpp"
#include "orvel_store/intake/body_cache.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/people.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/submission.hpp"
#include "orvel_store/table_exists.hpp"

namespace orvel_store {

namespace {

using orvel_source::Change;

constexpr std::string_view kInsertEntry =
    "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred,quote_by,"
    "quote_text,size_estimate)\n"
    "        VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12) ON CONFLICT(a,id) DO NOTHING";

constexpr std::string_view kUpsertConversation =
    "INSERT INTO conversations VALUES(?1,?2,?3,?4,?5,?6)\n"
    "                    ON CONFLICT(a,id) DO UPDATE SET "
    "title=excluded.title,last_ms=excluded.last_ms,category=excluded.category,team=excluded.team "
    "WHERE ?7 OR excluded.last_ms>=conversations.last_ms OR ((SELECT kind FROM accounts WHERE "
    "id=excluded.a)!='google' AND substr(excluded.id,length(excluded.a)+1,5)!=':gmt:')";

constexpr std::string_view kEntryProblemTable =
    "CREATE TABLE IF NOT EXISTS entry_problem(a TEXT,entry TEXT,reason TEXT NOT NULL,tries "
    "INTEGER NOT NULL DEFAULT 0,next_ms INTEGER,PRIMARY KEY(a,entry),FOREIGN KEY(a,entry) "
    "REFERENCES entries(a,id) ON DELETE CASCADE) WITHOUT ROWID";

// A page of new mail cycles through a few hundred statements: the intake's,
// the read model's and the texts of batched rows of every count. A cache
// smaller than that keeps pushing out the ones the next page needs again.
constexpr std::size_t kIntakeStatements = 512;

constexpr std::string_view kInventoryTable =
    "CREATE TABLE IF NOT EXISTS inventory_estimate(a TEXT PRIMARY KEY REFERENCES accounts(id) ON "
    "DELETE CASCADE,messages INTEGER NOT NULL)";

bool is_gmail_entry(std::string_view account, std::string_view id) {
  return id.starts_with(account) && id.substr(account.size()).starts_with(":gm:");
}

// Whether a problem of this reason is retried later on its own.
bool retried(std::string_view reason) {
  constexpr std::string_view at_imap = " at IMAP ";
  const auto cut = reason.find(at_imap);
  const bool imap = cut != std::string_view::npos;
  const std::string_view kind = imap ? reason.substr(0, cut) : reason;
  namespace reasons = orvel_source::reasons;
  if (kind == reasons::kMessageTooLarge || kind == reasons::kUnreadableMessage) return true;
  return imap && (kind == reasons::kUnreadableHeader || kind == reasons::kUnreadableStructure);
}

// Child rows of a message per statement: its recipients or its mailboxes go
// in one statement, far fewer than SQLite's bound-parameter limit.
constexpr std::size_t kChildRows = 64;

// `head` followed by `rows` rows of values: each row is parameters ?1 to
// ?shared, the ones all rows share, then `own` parameters of its own.
std::string rows_sql(std::string_view head, int shared, int own, std::size_t rows) {
  std::string sql(head);
  int p = shared + 1;
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r == 0 ? "(" : ",(";
    for (int i = 1; i <= shared + own; ++i) {
      if (i != 1) sql += ',';
      sql += '?';
      sql += std::to_string(i <= shared ? i : p++);
    }
    sql += ')';
  }
  return sql;
}

// The texts of one batched insert for every count of rows up to kChildRows,
// each made the first time it is needed: intake writes the children of every
// message it stores with one of them. One set per thread, as intake runs on
// whichever thread holds the writable store.
struct RowTexts {
  std::string_view head;
  int shared = 0;
  int own = 0;
  std::array<std::string, kChildRows + 1> texts{};
  const std::string& of(std::size_t rows) {
    std::string& text = texts[rows];
    if (text.empty()) text = rows_sql(head, shared, own, rows);
    return text;
  }
};

// The To then the Cc people of a message, each role counted from 0.
Result<void> insert_recipients(Connection& conn, std::string_view account, std::string_view entry,
                               const orvel_source::Entry& e) {
  struct Row {
    std::string_view role;
    std::int64_t ordinal;
    const orvel_source::Actor* actor;
  };
  std::vector<Row> rows;
  rows.reserve(e.to.size() + e.cc.size());
  for (std::size_t i = 0; i < e.to.size(); ++i)
    rows.push_back({"to", static_cast<std::int64_t>(i), &e.to[i]});
  for (std::size_t i = 0; i < e.cc.size(); ++i)
    rows.push_back({"cc", static_cast<std::int64_t>(i), &e.cc[i]});
  for (std::size_t at = 0; at < rows.size(); at += kChildRows) {
    const std::size_t n = std::min(kChildRows, rows.size() - at);
    thread_local RowTexts texts{.head = "INSERT INTO recipients VALUES", .shared = 2, .own = 4};
    ORVEL_TRY_ASSIGN(auto st, conn.prepare(texts.of(n)));
    ORVEL_TRY(st.bind(1, account));
    ORVEL_TRY(st.bind(2, entry));
    int p = 3;
    for (std::size_t r = at; r < at + n; ++r) {
      ORVEL_TRY(st.bind(p++, rows[r].role));
      ORVEL_TRY(st.bind(p++, rows[r].ordinal));
      ORVEL_TRY(st.bind(p++, rows[r].actor->name));
      ORVEL_TRY(st.bind(p++, rows[r].actor->address));
    }
    ORVEL_TRY(st.run());
  }
  return {};
}

// The mailboxes of a newly stored message, in their order.
Result<void> insert_memberships(Connection& conn, std::string_view account,
                                std::string_view entry, const std::vector<std::string>& boxes) {
  for (std::size_t at = 0; at < boxes.size(); at += kChildRows) {
    const std::size_t n = std::min(kChildRows, boxes.size() - at);
    thread_local RowTexts texts{.head = "INSERT INTO memberships VALUES", .shared = 2, .own = 1};
    ORVEL_TRY_ASSIGN(auto st, conn.prepare(texts.of(n)));
    ORVEL_TRY(st.bind(1, account));
    ORVEL_TRY(st.bind(2, entry));
    for (std::size_t r = 0; r < n; ++r) ORVEL_TRY(st.bind(static_cast<int>(r) + 3, boxes[at + r]));
    ORVEL_TRY(st.run());
  }
  return {};
}

// Whether any of `boxes` is a drafts collection of the account. `roles`
// holds the mailboxes' roles already read while no change alters the
// mailboxes (an empty text where there is no such mailbox), and takes in the
// ones read here.
Result<bool> any_drafts(Connection& conn, std::string_view account,
                        const std::vector<std::string>& boxes,
                        std::unordered_map<std::string, std::string>& roles) {
  for (const auto& box : boxes) {
    auto it = roles.find(box);
    if (it == roles.end()) {
      ORVEL_TRY_ASSIGN(auto role, conn.query_optional<std::optional<std::string>>(
                                      "SELECT role FROM collections WHERE a=?1 AND id=?2",
                                      account, box));
      it = roles.emplace(box, role && *role ? std::move(**role) : std::string()).first;
    }
    if (it->second == "drafts") return true;
  }
  return false;
}

Result<void> apply_conversation(Connection& conn, std::string_view account,
                                const orvel_source::Conversation& c, const Change* next,
                                std::unordered_map<std::string, std::string>& roles) {
  bool draft_next = false;
  if (next) {
    const std::vector<std::string>* boxes = nullptr;
    if (auto* e = std::get_if<Change::Entry>(&next->v)) boxes = &e->value.boxes;
    if (auto* p = std::get_if<Change::Place>(&next->v)) boxes = &p->boxes;
    if (boxes) {
      ORVEL_TRY_ASSIGN(auto d, any_drafts(conn, account, *boxes, roles));
      draft_next = d;
    }
  }
  ORVEL_TRY_ASSIGN(
      auto newest,
      conn.query_one<std::optional<std::int64_t>>(
          "SELECT max(date_ms) FROM entries e WHERE a=?1 AND conversation=?2 AND NOT EXISTS(SELECT "
          "1 "
          "FROM memberships dm CROSS JOIN collections db ON (db.a,db.id)=(dm.a,dm.box) WHERE "
          "(dm.a,dm.entry)=(e.a,e.id) AND db.role='drafts')",
          account, c.id));
  const bool has_mail = newest.has_value();
  // A draft does not retitle, re-date or re-file a conversation that has mail.
  if (draft_next && has_mail) return {};
  const bool force = !draft_next && !has_mail;
  return done(conn.execute(kUpsertConversation, account, c.id, c.title, c.last_ms, c.category,
                           c.team, force));
}

Result<void> apply_problem(Connection& conn, std::string_view account, std::string_view entry,
                           std::string_view reason) {
  ORVEL_TRY(conn.execute(kEntryProblemTable));
  ORVEL_TRY(conn.execute(
      "INSERT INTO entry_problem(a,entry,reason) SELECT a,id,?3 FROM entries WHERE a=?1 AND id=?2 "
      "ON CONFLICT(a,entry) DO UPDATE SET reason=excluded.reason",
      account, entry, reason));
  if (!retried(reason)) return {};
  return done(conn.execute(
      "UPDATE entry_problem SET next_ms=coalesce(next_ms,CAST((julianday('now')-2440587.5)*"
      "86400000 AS INTEGER)+60000) WHERE a=?1 AND entry=?2",
      account, entry));
}

Result<void> apply_entry_gone(Connection& conn, std::string_view account, std::string_view entry) {
  ORVEL_TRY_ASSIGN(auto conversation,
                   conn.query_optional<std::string>(
                       "SELECT conversation FROM entries WHERE a=?1 AND id=?2", account, entry));
  ORVEL_TRY(conn.execute("DELETE FROM entries WHERE a=?1 AND id=?2", account, entry));
  if (!conversation) return {};
  return imap::refresh_group(conn, account, *conversation);
}

// History numbers above the signed range cannot be stored; they are clamped.
std::int64_t history_number(std::uint64_t h) {
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(h > top ? top : h);
}

std::optional<std::int64_t> decimal(std::string_view text) {
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc{} || p != end || text.empty()) return std::nullopt;
  return v;
}

Result<void> write_checkpoint(Connection& conn, std::string_view account, std::string_view stream,
                              const orvel_source::PageEnd& end) {
  using orvel_source::PageEnd;
  if (auto* more = std::get_if<PageEnd::More>(&end.v)) {
    return done(conn.execute(
        "INSERT INTO checkpoints(a,stream,continuation) VALUES(?1,?2,?3) ON CONFLICT(a,stream) DO "
        "UPDATE SET continuation=excluded.continuation WHERE continuation IS NOT "
        "excluded.continuation",
        account, stream, more->value));
  }
  if (auto* partial = std::get_if<PageEnd::Partial>(&end.v)) {
    return done(conn.execute(
        "INSERT INTO checkpoints VALUES(?1,?2,?3,?4) ON CONFLICT(a,stream) DO UPDATE SET "
        "checkpoint=excluded.checkpoint,continuation=excluded.continuation",
        account, stream, "partial:" + partial->value, partial->value));
  }
  if (auto* retry = std::get_if<PageEnd::Retry>(&end.v)) {
    const orvel_domain::statics::Kept reason = retry->value.reason_at();
    return done(conn.execute(
        "INSERT INTO checkpoints VALUES(?1,?2,?3,'retry') ON CONFLICT(a,stream) DO UPDATE SET "
        "checkpoint=excluded.checkpoint,continuation=coalesce(continuation,'retry')",
        account, stream, reason.view()));
  }
  const auto& complete = std::get<PageEnd::Done>(end.v);
  return done(conn.execute(
      "INSERT INTO checkpoints VALUES(?1,?2,?3,NULL) ON CONFLICT(a,stream) DO UPDATE SET "
      "checkpoint=excluded.checkpoint,continuation=NULL WHERE checkpoint IS NOT "
      "excluded.checkpoint OR continuation IS NOT NULL",
      account, stream, complete.value));
}

}  // namespace

namespace {

// What a run of new messages of a page reads once rather than per message:
// no message it stores alters it, nor does a conversation change, nor the
// changes that come with each message (its headers, its thread links, its
// location and its problem), which write none of the people index, the
// send-as addresses, the mailboxes or the arrival base. Intake drops it
// before any other kind of change.
struct EntryRun {
  people::Known people;
  // The account's arrival base (since when arrivals are noted), once read;
  // absent inside when the account has none.
  std::optional<std::optional<std::int64_t>> arrival_since;
};

// Whether a change leaves what an EntryRun holds as it stands.
bool keeps_run(const Change& c) {
  return std::holds_alternative<Change::Entry>(c.v) || std::holds_alternative<Change::Conversation>(c.v) ||
         std::holds_alternative<Change::Headers>(c.v) || std::holds_alternative<Change::Link>(c.v) ||
         std::holds_alternative<Change::Location>(c.v) || std::holds_alternative<Change::Problem>(c.v);
}

// Whether arrivals::note could note a message of this date: it notes none
// before the account has an arrival base, nor one dated well before it.
Result<bool> may_arrive(Connection& conn, std::string_view account, EntryRun& run,
                        std::int64_t date_ms) {
  if (!run.arrival_since) {
    std::optional<std::int64_t> since;
    ORVEL_TRY_ASSIGN(auto watched, table_exists(conn, "arrival_base"));
    if (watched) {
      ORVEL_TRY_ASSIGN(since, conn.query_optional<std::int64_t>(
                                  "SELECT since_ms FROM arrival_base WHERE a=?1", account));
    }
    run.arrival_since = since;
  }
  return *run.arrival_since && date_ms >= **run.arrival_since - arrivals::kBaseSlackMs;
}

// insert_entry with the account's own-address facts read beforehand, and
// within a page the run it belongs to.
Result<void> insert_entry_with(Connection& conn, std::string_view account,
                               const people::OwnFacts& own, const orvel_source::Entry& entry,
                               EntryRun* run = nullptr) {
  const std::string_view id = entry.id;
  std::optional<std::string_view> quote_by;
  std::optional<std::string_view> quote_text;
  if (entry.quote) {
    quote_by = entry.quote->first;
    quote_text = entry.quote->second;
  }
  ORVEL_TRY_ASSIGN(auto inserted,
                   conn.execute(kInsertEntry, account, id, entry.conversation, entry.author.name,
                                entry.author.address, entry.date_ms, entry.preview, entry.unread,
                                entry.starred, quote_by, quote_text, entry.size_estimate));
  const bool fresh = inserted > 0;
  if (!fresh) {
    if (!is_gmail_entry(account, id)) return {};
    ORVEL_TRY_ASSIGN(
        auto placeholder,
        conn.execute("DELETE FROM entry_problem WHERE a=?1 AND entry=?2", account, id));
    if (placeholder == 0) return {};
    // The stored row stood in for a message that could not be read: fill it
    // in, keeping the flags and memberships the person may have changed.
    ORVEL_TRY(conn.execute(
        "UPDATE entries SET author=?3,endpoint=?4,date_ms=?5,preview=?6,size_estimate=?7,"
        "quote_by=?8,quote_text=?9 WHERE a=?1 AND id=?2",
        account, id, entry.author.name, entry.author.address, entry.date_ms, entry.preview,
        entry.size_estimate, quote_by, quote_text));
    ORVEL_TRY(conn.execute("DELETE FROM recipients WHERE a=?1 AND entry=?2", account, id));
    ORVEL_TRY(conn.execute("DELETE FROM invites WHERE a=?1 AND entry=?2", account, id));
  }
  ORVEL_TRY(insert_recipients(conn, account, id, entry));
  if (entry.invite) {
    const auto& inv = *entry.invite;
    ORVEL_TRY(conn.execute("INSERT INTO invites VALUES(?1,?2,?3,?4,?5,?6)", account, id, inv.title,
                           inv.start_ms, inv.end_ms, inv.location));
  }
  for (const auto& part : entry.parts) ORVEL_TRY(write_part(conn, account, id, part));
  if (fresh) {
    ORVEL_TRY(insert_memberships(conn, account, id, entry.boxes));
    bool arriving = true;
    if (run) {
      ORVEL_TRY_ASSIGN(arriving, may_arrive(conn, account, *run, entry.date_ms));
    }
    if (arriving) ORVEL_TRY(arrivals::note(conn, account, id, entry.conversation, entry.date_ms));
  }
  if (run) return people::observe(conn, account, own, run->people, entry, fresh);
  return people::observe(conn, account, own, entry);
}

}  // namespace

Result<void> write_part(Connection& conn, std::string_view account, std::string_view entry,
                        const orvel_source::Part& part) {
  ORVEL_TRY(conn.execute(
      "INSERT INTO parts(a,entry,id,mime,filename,size,downloadable) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(a,entry,id) DO UPDATE SET "
      "mime=excluded.mime,filename=excluded.filename,size=excluded.size,downloadable=excluded."
      "downloadable",
      account, entry, part.id, part.mime, part.filename, part.size, part.downloadable));
  ORVEL_TRY(body::descriptor(conn, account, entry, part));
  if (part.estimated) {
    ORVEL_TRY(conn.execute("INSERT OR IGNORE INTO part_size_estimate VALUES(?1,?2,?3)", account,
                           entry, part.id));
  }
  return {};
}

Result<void> insert_entry(Connection& conn, std::string_view account,
                          const orvel_source::Entry& entry) {
  ORVEL_TRY_ASSIGN(auto own, people::own_facts(conn, account));
  return insert_entry_with(conn, account, own, entry);
}

Result<std::vector<std::string>> intake::Intake::apply_changes(std::string_view account,
                                                               const std::vector<Change>& changes) {
  std::vector<std::string> relabelled;
  Connection& conn = conn_;
  if (conn.cache_capacity() < kIntakeStatements) conn.set_cache_capacity(kIntakeStatements);
  // Read at the first message: no change of the list alters them.
  std::optional<people::OwnFacts> own;
  std::optional<EntryRun> run;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change* next = i + 1 < changes.size() ? &changes[i + 1] : nullptr;
    if (!keeps_run(changes[i])) run.reset();
    ORVEL_TRY(std::visit(
        [&](const auto& c) -> Result<void> {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, Change::Counts>) {
            return done(conn.execute(
                "INSERT INTO provider_count VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(a,box) DO UPDATE "
                "SET total=excluded.total,unread=excluded.unread,conversations=excluded."
                "conversations,at_ms=excluded.at_ms WHERE (total,unread,conversations) IS NOT "
                "(excluded.total,excluded.unread,excluded.conversations)",
                account, c.box, c.total, c.unread, c.conversations, echo::now_ms()));
          } else if constexpr (std::is_same_v<T, Change::Headers>) {
            ORVEL_TRY(submission::headers(conn, account, c.entry, c.headers));
            return submission::reconcile_copy(conn, account, c.entry, c.headers.mid);
          } else if constexpr (std::is_same_v<T, Change::SizeEstimate>) {
            return done(conn.execute(
                "UPDATE entries SET size_estimate=?3 WHERE a=?1 AND id=?2 AND size_estimate IS NULL",
                account, c.entry, c.size));
          } else if constexpr (std::is_same_v<T, Change::Collection>) {
            return done(conn.execute(
                "INSERT INTO collections VALUES(?1,?2,?3,?4) ON CONFLICT(a,id) DO NOTHING", account,
                c.value.id, c.value.name, orvel_source::role_word(c.value.role)));
          } else if constexpr (std::is_same_v<T, Change::Conversation>) {
            // The mailboxes' roles are the run's, which the messages that
            // follow read again.
            if (!run) run.emplace();
            return apply_conversation(conn, account, c.value, next, run->people.roles);
          } else if constexpr (std::is_same_v<T, Change::Entry>) {
            if (!own) {
              ORVEL_TRY_ASSIGN(auto facts, people::own_facts(conn, account));
              own = std::move(facts);
            }
            if (!run) run.emplace();
            return insert_entry_with(conn, account, *own, c.value, &*run);
          } else if constexpr (std::is_same_v<T, Change::Flags>) {
            return done(conn.execute("UPDATE entries SET unread=?3,starred=?4 WHERE a=?1 AND id=?2",
                                     account, c.entry, c.unread, c.starred));
          } else if constexpr (std::is_same_v<T, Change::Place>) {
            return done(echo::place(conn, account, c.entry, c.boxes,
                                    {.unread = c.unread, .starred = c.starred}));
          } else if constexpr (std::is_same_v<T, Change::Labels>) {
            ORVEL_TRY_ASSIGN(auto changed,
                             echo::labels(conn, account, c.entry, c.labels,
                                          {.flags = {.unread = c.unread, .starred = c.starred},
                                           .drop = c.listed,
                                           .history = history_number(c.history)},
                                          c.events));
            if (changed) relabelled.push_back(c.entry);
            return {};
          } else if constexpr (std::is_same_v<T, Change::Seen>) {
            return done(conn.execute(
                "INSERT INTO google_seen VALUES(?1,?2,?3) ON CONFLICT(a,entry) DO UPDATE SET "
                "generation=excluded.generation",
                account, c.entry, c.generation));
          } else if constexpr (std::is_same_v<T, Change::Link>) {
            // The IMAP source names the conversation it stored the message
            // under, and the message's thread aliases.
            return imap::link(conn, account, c.entry, c.keys);
          } else if constexpr (std::is_same_v<T, Change::Location>) {
            ORVEL_TRY(conn.execute(
                "INSERT INTO imap_location VALUES(?1,?2,?3,?4) ON CONFLICT(a,location) DO UPDATE "
                "SET entry=excluded.entry WHERE entry!=excluded.entry",
                account, c.location, c.entry, c.folder));
            return imap::fold_legacy_location(conn, account, c.location, c.entry);
          } else if constexpr (std::is_same_v<T, Change::RemoveLocation>) {
            return done(conn.execute("DELETE FROM imap_location WHERE a=?1 AND location=?2",
                                     account, c.location));
          } else if constexpr (std::is_same_v<T, Change::RemoveEntry>) {
            return apply_entry_gone(conn, account, c.entry);
          } else if constexpr (std::is_same_v<T, Change::RemoveConversation>) {
            return done(conn.execute("DELETE FROM conversations WHERE a=?1 AND id=?2", account,
                                     c.conversation));
          } else if constexpr (std::is_same_v<T, Change::Problem>) {
            return apply_problem(conn, account, c.entry, c.reason);
          } else {
            static_assert(std::is_same_v<T, Change::InventoryEstimate>);
            ORVEL_TRY(conn.execute(kInventoryTable));
            return done(conn.execute(
                "INSERT INTO inventory_estimate VALUES(?1,?2) ON CONFLICT(a) DO UPDATE SET "
                "messages=excluded.messages WHERE messages!=excluded.messages",
                account, c.messages));
          }
        },
        changes[i].v));
  }
  return relabelled;
}

Result<Ingested> intake::Intake::ingest_page(std::string_view account, std::string_view stream,
                                             const orvel_source::ChangePage& page) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  // Any failure below drops the transaction, which rolls the page back.
  ORVEL_TRY_ASSIGN(auto relabelled, apply_changes(account, page.changes));
  ORVEL_TRY(write_checkpoint(conn_, account, stream, page.end));
  if (stream == kGmailHistoryStream) {
    if (auto* complete = std::get_if<orvel_source::PageEnd::Done>(&page.end.v)) {
      ORVEL_TRY(echo::settle(conn_, account, decimal(complete->value)));
    }
  }
  // The read model commits with the page.
  if (store_.projection()) {
    ORVEL_TRY(store_.read_model().publish_inner({.index = true}));
  }
  ORVEL_TRY(tx.commit());
  const bool ended = !std::holds_alternative<orvel_source::PageEnd::More>(page.end.v);
  return Ingested{ended, std::move(relabelled)};
}

Result<bool> intake::Intake::ingest(std::string_view account, std::string_view stream,
                                    const orvel_source::ChangePage& page) {
  ORVEL_TRY_ASSIGN(auto r, ingest_page(account, stream, page));
  return r.ended;
}

Result<void> intake::Intake::ingest_target(std::string_view account,
                                           const std::vector<orvel_source::Change>& changes) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(apply_changes(account, changes));
  // These changes come from no sync step, so clients are told even when no
  // slot moved.
  if (store_.projection()) {
    ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  }
  return tx.commit();
}

Result<Progress> intake::Intake::progress(std::string_view account, std::string_view stream) {
  ORVEL_TRY_ASSIGN(
      auto st,
      conn_.prepare("SELECT checkpoint,continuation FROM checkpoints WHERE a=?1 AND stream=?2"));
  ORVEL_TRY(st.bind_all(account, stream));
  ORVEL_TRY_ASSIGN(auto has, st.step());
  if (!has) return Progress{};
  ORVEL_TRY_ASSIGN(auto row, (st.row<std::optional<std::string>, std::optional<std::string>>()));
  return Progress{std::move(std::get<0>(row)), std::move(std::get<1>(row))};
}

}  // namespace orvel_store
