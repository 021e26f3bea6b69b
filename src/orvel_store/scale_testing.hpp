#pragma once

// A large profile for the read model's plan tests and benchmarks: one IMAP
// account whose conversations (one message each) and their slots are written
// straight into the tables in one transaction.
// No test framework here, so that the benchmarks can use it too.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store::scale {

inline constexpr std::int64_t kNewest = 1765000000000;  // a December 2025 instant, ms

struct Options {
  int conversations = 100000;
  std::int64_t newest_ms = kNewest;
  std::int64_t spacing_ms = 630720;  // 100,000 conversations over two years
};

// The id of the `n`th conversation (0 is the newest) and of its message.
inline std::string conversation_id(int n) { return "c" + std::to_string(n); }
inline std::string message_id(int n) { return "m" + std::to_string(n); }

// A new profile in `dir` with account "acct" and its inbox, archive, drafts,
// sent, trash, junk and all-mail boxes, the read model off.
inline Result<Store> profile(const std::filesystem::path& dir) {
  ORVEL_TRY_ASSIGN(Store s, Store::create(dir, std::nullopt, false));
  for (auto step :
       {&schema::Steps::init_credentials, &schema::Steps::init_google, &schema::Steps::init_outbox,
        &schema::Steps::init_submissions, &schema::Steps::init_attachments,
        &schema::Steps::init_search, &schema::Steps::init_local_journal})
    ORVEL_TRY((s.schema_steps().*step)());
  ORVEL_TRY(s.connection().batch(
      "INSERT INTO accounts VALUES('acct','Account','imap','Me','me@example.com',0.5,'folders',1);"
      "INSERT INTO collections VALUES('acct','acct:inbox','INBOX','inbox'),"
      "('acct','acct:drafts','Drafts','drafts'),('acct','acct:sent','Sent','sent'),"
      "('acct','acct:archive','Archive','archive'),('acct','acct:trash','Trash','trash'),"
      "('acct','acct:junk','Junk','junk'),('acct','acct:all','All','all')"));
  return s;
}

// Conversation n is dated newest − n × spacing, four in five are in the
// inbox and the rest archived, one in four unread, one in ten starred, and
// the categories take turns. The read model must be on: its slots are
// written here as publishing would compute them (publishing 100,000
// conversations one by one in a debug build takes long), and the dirty
// marks the triggers left are taken as published.
inline Result<void> fill(Store& s, const Options& o = {}) {
  Connection& c = s.connection();
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(c));
  // The numbers 0 .. conversations − 1, generated inside SQLite: inserts of
  // 100,000 rows take a fraction of a second each.
  ORVEL_TRY(c.execute("CREATE TEMP TABLE scale_n(n INTEGER PRIMARY KEY)"));
  ORVEL_TRY(c.execute("WITH RECURSIVE k(n) AS (SELECT 0 UNION ALL SELECT n+1 FROM k WHERE n+1<?1) "
                      "INSERT INTO scale_n SELECT n FROM k",
                      o.conversations));
  ORVEL_TRY(c.execute("INSERT INTO conversations SELECT 'acct','c'||n,'Subject c'||n,?1-n*?2,"
                      "CASE n%4 WHEN 0 THEN 'People' WHEN 1 THEN 'Updates' WHEN 2 THEN 'Promotions' "
                      "ELSE 'Social' END,0 FROM scale_n",
                      o.newest_ms, o.spacing_ms));
  ORVEL_TRY(c.execute("INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
                      "SELECT 'acct','m'||n,'c'||n,'Sender '||(n%500),'sender'||(n%500)||'@example.com',"
                      "?1-n*?2,'',n%4=0,n%10=0 FROM scale_n",
                      o.newest_ms, o.spacing_ms));
  ORVEL_TRY(c.execute("INSERT INTO memberships SELECT 'acct','m'||n,CASE WHEN n%5=4 THEN 'acct:archive' "
                      "ELSE 'acct:inbox' END FROM scale_n"));
  // The slots: the mailbox, @inboxes for inbox mail, @live, @starred.
  for (const char* scope_where :
       {"CASE WHEN n%5=4 THEN 'acct:archive' ELSE 'acct:inbox' END FROM scale_n",
        "'@inboxes' FROM scale_n WHERE n%5!=4", "'@live' FROM scale_n", "'@starred' FROM scale_n WHERE n%10=0"}) {
    const std::string where(scope_where);
    const std::size_t from = where.find(" FROM ");
    ORVEL_TRY(c.execute("INSERT INTO scope_slot SELECT " + where.substr(0, from) +
                            ",'acct','c'||n,CASE n%4 WHEN 0 THEN 'People' WHEN 1 THEN 'Updates' WHEN 2 THEN "
                            "'Promotions' ELSE 'Social' END,0,0,n%4=0,n%10=0,?1-n*?2" +
                            where.substr(from),
                        o.newest_ms, o.spacing_ms));
  }
  ORVEL_TRY(c.execute("DROP TABLE temp.scale_n"));
  ORVEL_TRY(c.execute("DELETE FROM projection_dirty"));
  ORVEL_TRY(c.execute("UPDATE projection_rev SET value=value+1"));
  return tx.commit();
}

// profile, the read model on at offset 0, and fill.
inline Result<Store> filled(const std::filesystem::path& dir, const Options& o = {}) {
  ORVEL_TRY_ASSIGN(Store s, profile(dir));
  ORVEL_TRY(s.enable_projection(0));
  ORVEL_TRY(fill(s, o));
  return s;
}

// Flips the unread flag of the messages of conversations [first, first + n)
// inside the caller's transaction; the triggers mark them dirty.
inline Result<void> flip_unread(Store& s, int first, int n) {
  Connection& c = s.connection();
  for (int k = first; k < first + n; ++k)
    ORVEL_TRY(c.execute("UPDATE entries SET unread=1-unread WHERE a='acct' AND id=?1", message_id(k)));
  return {};
}

}  // namespace orvel_store::scale
