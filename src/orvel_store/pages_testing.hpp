#pragma once

// Builders shared by the card, segment, message page and catalog tests: a
// started profile with one IMAP account and every mailbox role, the read
// model on, the clock pinned, and messages written into the base tables.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orvel_core/time.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store::testing {

inline constexpr std::int64_t kNow = 1765000000000;  // a December 2025 instant, ms
inline constexpr std::int64_t kOneDay = 86400000;

// Pins the engine's clock for one test.
struct PinnedClock {
  explicit PinnedClock(std::int64_t ms) { orvel_core::time::NOW.store(ms); }
  ~PinnedClock() { orvel_core::time::NOW.store(orvel_core::time::UNPINNED); }
};

// A message as the tests write it.
struct Mail {
  std::string id;
  std::string conversation;
  std::int64_t date = 0;
  std::vector<std::string> boxes = {"acct:inbox"};
  bool unread = false;
  bool starred = false;
  std::string author = "Ann";
  std::string endpoint = "ann@example.com";
  std::string preview = "";
  std::string account = "acct";
};

// A started profile with account "acct" (address me@example.com) holding
// inbox, drafts, sent, archive, trash, junk and all-mail boxes.
struct Pages : StartedProfile {
  PinnedClock clock{kNow};

  Pages() {
    run("INSERT INTO accounts VALUES('acct','Account','imap','Me','me@example.com',0.5,'folders',1);"
        "INSERT INTO collections VALUES('acct','acct:inbox','INBOX','inbox'),"
        "('acct','acct:drafts','Drafts','drafts'),('acct','acct:sent','Sent','sent'),"
        "('acct','acct:archive','Archive','archive'),('acct','acct:trash','Trash','trash'),"
        "('acct','acct:junk','Junk','junk'),('acct','acct:all','All','all')");
    auto r = s.enable_projection(0);
    EXPECT_TRUE(r) << r.error().message();
  }

  void conversation(const std::string& id, std::int64_t last_ms, const std::string& title = "title",
                    const std::string& account = "acct") {
    auto r = c.execute("INSERT INTO conversations VALUES(?1,?2,?3,?4,'People',0)", account, id, title,
                       last_ms);
    ASSERT_TRUE(r) << r.error().message();
  }

  void mail(const Mail& m) {
    auto r = c.execute(
        "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
        m.account, m.id, m.conversation, m.author, m.endpoint, m.date, m.preview, m.unread,
        m.starred);
    ASSERT_TRUE(r) << r.error().message();
    for (const auto& box : m.boxes) {
      auto b = c.execute("INSERT INTO memberships VALUES(?1,?2,?3)", m.account, m.id, box);
      ASSERT_TRUE(b) << b.error().message();
    }
  }

  // A conversation of one message dated `date`.
  void thread(const std::string& id, std::int64_t date, bool unread = false,
              std::vector<std::string> boxes = {"acct:inbox"}) {
    conversation(id, date);
    mail({.id = id + ".1", .conversation = id, .date = date, .boxes = std::move(boxes),
          .unread = unread});
  }

  // Leaves only a demonstration account "demo" with one unread inbox
  // conversation "d".
  void demonstration_only() {
    run("DELETE FROM collections; DELETE FROM accounts;"
        "INSERT INTO accounts VALUES('demo','Demo','synthetic','Me',NULL,0,'folders',1);"
        "INSERT INTO collections VALUES('demo','demo:inbox','Inbox','inbox')");
    conversation("d", kNow - kOneDay, "title", "demo");
    mail({.id = "d.1", .conversation = "d", .date = kNow - kOneDay, .boxes = {"demo:inbox"},
          .unread = true, .account = "demo"});
    publish();
  }

  void publish() {
    auto r = s.read_model().refresh_projection();
    ASSERT_TRUE(r) << r.error().message();
  }
};

// Every statement text `call` prepares on the store's connection.
template <class F>
std::vector<std::string> statements_of(Store& s, F&& call) {
  std::vector<std::string> seen;
  auto trace = [](unsigned, void* ctx, void* p, void*) -> int {
    auto* out = static_cast<std::vector<std::string>*>(ctx);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
    if (sql) out->emplace_back(sql);
    return 0;
  };
  sqlite3_trace_v2(s.connection().get(), SQLITE_TRACE_STMT, trace, &seen);
  call();
  sqlite3_trace_v2(s.connection().get(), 0, nullptr, nullptr);
  return seen;
}

// The plan lines of `sql` that walk a whole mail or read model table instead
// of looking rows up by a key.
inline std::vector<std::string> full_scans(Store& s, const std::string& sql) {
  std::vector<std::string> out;
  auto st = s.connection().prepare_once("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().message());
  if (!st) return out;
  bool batch = sql.starts_with("WITH batch AS MATERIALIZED");
  for (;;) {
    auto has = st->step();
    if (!has || !*has) break;
    auto detail = st->column<std::string>(3);
    if (!detail) continue;
    for (std::string_view table : {"entries", "scope_slot", "conversations", "memberships",
                                   "parts", "recipients", "write_job", "fresh_old"}) {
      const std::string bare = "SCAN " + std::string(table);
      const auto at = detail->find(bare);
      if (at == std::string::npos) continue;
      // "SCAN t" alone, or "SCAN t AS x" without an index, walks every row.
      if (detail->find("USING") == std::string::npos) out.push_back(*detail + "  <- " + sql);
    }
    // An aliased scan names the alias; catch "SCAN x" over slots and mail.
    // A page's materialized batch is read whole once, under the alias x.
    for (std::string_view alias : {"SCAN x", "SCAN c", "SCAN e", "SCAN last", "SCAN s"}) {
      if (*detail != alias) continue;
      if (alias == "SCAN x" && batch) {
        batch = false;
        continue;
      }
      out.push_back(*detail + "  <- " + sql);
    }
  }
  return out;
}

// The detail column of each line of `sql`'s query plan.
inline std::vector<std::string> plan_lines(Connection& c, const std::string& sql) {
  std::vector<std::string> out;
  auto st = c.prepare_once("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().message());
  if (!st) return out;
  for (;;) {
    auto has = st->step();
    EXPECT_TRUE(has) << sql;
    if (!has || !*has) return out;
    auto detail = st->column<std::string>(3);
    if (detail) out.push_back(std::move(*detail));
  }
}

}  // namespace orvel_store::testing
