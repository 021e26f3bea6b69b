#pragma once

// Builders shared by the read model tests: a profile with one account and
// every mailbox role, conversations and messages written straight into the
// base tables (so that the triggers see them), and readers of the tables.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_store::testing {


inline constexpr std::int64_t kDay = 86400000;
inline constexpr std::int64_t kT = 1765000000000;  // a December 2025 instant, ms

inline void exec(Store& s, const std::string& sql) {
  auto r = s.connection().batch(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().message();
}

// A profile holding account "acct" with inbox, drafts, sent, archive, trash,
// junk and all-mail collections.
inline Store mailbox(const TempDir& tmp) {
  Store s = profile_with_account(tmp.path());
  exec(s,
       "INSERT INTO collections VALUES('acct','acct:trash','Trash','trash'),"
       "('acct','acct:junk','Junk','junk'),('acct','acct:all','All','all')");
  return s;
}

// A new profile with the Google account tables and the outbox: the base of
// the fixtures that queue writes.
inline Store writable_profile(const TempDir& tmp) {
  auto made = Store::create(tmp.path(), std::nullopt, false);
  EXPECT_TRUE(made) << (made ? "" : made.error().message());
  Store s = std::move(*made);
  EXPECT_TRUE(s.schema_steps().init_google());
  EXPECT_TRUE(s.schema_steps().init_outbox());
  return s;
}

inline void add_conversation(Store& s, const std::string& id, std::int64_t last_ms) {
  auto r = s.connection().execute("INSERT INTO conversations VALUES('acct',?1,'title',?2,'People',0)",
                                  id, last_ms);
  ASSERT_TRUE(r) << r.error().message();
}

inline void add_message(Store& s, const std::string& id, const std::string& conversation,
                 std::int64_t date_ms, bool unread, bool starred,
                 const std::vector<std::string>& boxes) {
  auto r = s.connection().execute(
      "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) "
      "VALUES('acct',?1,?2,'Ann',?3,'',?4,?5)",
      id, conversation, date_ms, unread, starred);
  ASSERT_TRUE(r) << r.error().message();
  for (const auto& box : boxes) {
    auto m = s.connection().execute("INSERT INTO memberships VALUES('acct',?1,?2)", id, box);
    ASSERT_TRUE(m) << m.error().message();
  }
}

// c1 (m1 unread in the inbox), c2 (m2 starred in the inbox and the archive)
// and c3 (m3 unread in the trash), a day apart.
inline void three_conversations(Store& s) {
  add_conversation(s, "c1", kT);
  add_message(s, "m1", "c1", kT, true, false, {"acct:inbox"});
  add_conversation(s, "c2", kT - kDay);
  add_message(s, "m2", "c2", kT - kDay, false, true, {"acct:inbox", "acct:archive"});
  add_conversation(s, "c3", kT - 2 * kDay);
  add_message(s, "m3", "c3", kT - 2 * kDay, true, false, {"acct:trash"});
}

// One line per row of `sql`, its columns joined by blanks, in row order.
inline std::vector<std::string> rows(Store& s, const std::string& sql) {
  std::vector<std::string> out;
  auto st = s.connection().prepare_once(sql);
  EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().message());
  if (!st) return out;
  for (;;) {
    auto has = st->step();
    EXPECT_TRUE(has) << (has ? "" : has.error().message());
    if (!has || !*has) break;
    std::string line;
    for (int i = 0; i < sqlite3_column_count(st->get()); ++i) {
      if (i) line += ' ';
      const unsigned char* t = sqlite3_column_text(st->get(), i);
      line += t ? reinterpret_cast<const char*>(t) : "null";
    }
    out.push_back(line);
  }
  return out;
}

inline std::vector<std::string> slots(Store& s) {
  return rows(s, "SELECT scope,id,kind,invite,u,f,date FROM scope_slot ORDER BY scope,a,id");
}

inline std::uint64_t rev(Store& s) {
  auto v = s.read_model().version();
  EXPECT_TRUE(v) << (v ? "" : v.error().message());
  return v ? *v : 0;
}

inline void enable(Store& s, std::int32_t offset_s = 0) {
  auto r = s.enable_projection(offset_s);
  ASSERT_TRUE(r) << r.error().message();
}

inline void refresh(Store& s) {
  auto r = s.read_model().refresh_projection();
  ASSERT_TRUE(r) << r.error().message();
}

// A Google account "acct" that may change mail, with inbox, trash and sent
// labels, and the read model on: c1 (m1 unread in the inbox, m2 in the
// trash) and c2 (m3 in the inbox, starred when `m3_starred`).
inline Store google_mailbox(const TempDir& tmp, bool m3_starred = false) {
  Store s = writable_profile(tmp);
  exec(s,
       "INSERT INTO accounts VALUES('acct','Account','google','Me',NULL,0,'labels',1);"
       "INSERT INTO collections VALUES('acct','acct:g:l:INBOX','Inbox','inbox'),"
       "('acct','acct:g:l:TRASH','Trash','trash'),('acct','acct:g:l:SENT','Sent','sent');"
       "INSERT INTO google_accounts(a,config_path,credential) VALUES('acct','builtin:google','cred');"
       "INSERT INTO modify_grant(a,enabled) VALUES('acct',1);");
  enable(s);
  add_conversation(s, "c1", kT);
  add_conversation(s, "c2", kT - 1);
  add_message(s, "m1", "c1", kT, true, false, {"acct:g:l:INBOX"});
  add_message(s, "m2", "c1", kT - 5, false, false, {"acct:g:l:TRASH"});
  add_message(s, "m3", "c2", kT - 1, false, m3_starred, {"acct:g:l:INBOX"});
  refresh(s);
  return s;
}

// The tallies must always be the grouped count of the slots.
inline void expect_tallies_match(Store& s) {
  EXPECT_EQ(rows(s,
                 "SELECT scope,a,kind,team,invite,u,day,n FROM scope_tally ORDER BY "
                 "scope,a,kind,team,invite,u,day"),
            rows(s,
                 "SELECT scope,a,kind,team,invite,u,date-(((date+(SELECT offset_ms FROM "
                 "projection_zone))%86400000+86400000)%86400000) day,count(*) FROM scope_slot "
                 "GROUP BY scope,a,kind,team,invite,u,day ORDER BY scope,a,kind,team,invite,u,day"));
}

}  // namespace orvel_store::testing
