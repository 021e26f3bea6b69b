// The file finder on a real profile: which parts are files, what each hit
// says, the order and the cursor, the count and its cap, the messages whose
// files are not stored, the narrowing by search, scope and conversation, and
// plans that look rows up by key.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "orvel_api/files.hpp"
#include "orvel_store/pages_testing.hpp"
#include "orvel_store/safe_name.hpp"
#include "orvel_store/search.hpp"
#include "orvel_store/search/file_finder.hpp"
#include "orvel_store/search/searcher.hpp"

namespace orvel_store {
namespace file_finder_test {

using orvel_api::files::FileHit;
using orvel_api::files::FilePage;
using orvel_api::list::Key;
using testing::kNow;

TEST(SafeName, CleansNamesAndFitsTheType) {
  struct Case {
    const char* name;  // nullptr: no name
    const char* mime;
    std::string want;
  };
  const std::string long_stem(300, 'a');
  const Case cases[] = {
      {"report.pdf", "application/pdf", "report.pdf"},
      {"report", "application/pdf", "report.pdf"},
      {"report", "Application/PDF; name=x", "report.pdf"},
      {"archive.tar.gz", "application/gzip", "archive.tar.gz"},
      {"notes", "application/x-unknown", "notes"},
      {"../../etc/passwd", "text/plain", "passwd.txt"},
      {"C:\\Users\\ann\\plan.docx", "application/octet-stream", "plan.docx"},
      {"a:b*c?.txt", "text/plain", "a_b_c_.txt"},
      {" .hidden. ", "text/plain", "hidden.txt"},
      {"tab\there.txt", "text/plain", "tab_here.txt"},
      {"caf\xc3\xa9.txt", "text/plain", "caf\xc3\xa9.txt"},
      {"bad\xff.txt", "text/plain", "bad_.txt"},
      {"...", "image/png", "image-1.png"},
      {"", "message/rfc822", "message-1.eml"},
      {nullptr, "text/calendar", "invitation-1.ics"},
      {nullptr, "application/ics", "invitation-1.ics"},
      {nullptr, "application/x-thing", "attachment-1.bin"},
      {"///", "image/jpeg", "image-1.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(none)");
    std::optional<std::string_view> name;
    if (c.name) name = c.name;
    EXPECT_EQ(attach::safe_name(name, c.mime, 1), c.want);
  }
  EXPECT_EQ(attach::safe_name(std::nullopt, "image/png", 7), "image-7.png");
  // A long name keeps its extension within 255 bytes.
  const std::string cut = attach::safe_name(long_stem + ".pdf", "application/pdf", 1);
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_TRUE(cut.ends_with("a.pdf"));
  // A cut never splits a character.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xc3\xa9";
  const std::string w = attach::safe_name(wide, "application/x-none", 1);
  EXPECT_LE(w.size(), 255u);
  EXPECT_EQ(w.size() % 2, 0u);
}

// Account "acct" (me@example.com) with:
//   c1 "Report": m1 (newest) from Ann: a text part, report.pdf (part 2) and
//     "chart" (part 10, a picture too large to be inline);
//   c2 "Photos": m2 from Bob: an inline logo, a large picture with a content
//     id, two signatures and a part with an empty name;
//   c3 "Secret": m3, encrypted, with a file;
//   c4 "Mine": m4 from the person, written with other case and blanks: a
//     cached file with an estimated size;
//   c5 "Nobody": m5 without a sender address, a negative stored size.
struct Finder : testing::Pages {
  Finder() {
    conversation("c1", kNow - 10, "Report");
    mail({.id = "m1", .conversation = "c1", .date = kNow - 10, .preview = "see the report"});
    conversation("c2", kNow - 20, "Photos");
    mail({.id = "m2", .conversation = "c2", .date = kNow - 20, .boxes = {"acct:archive"}, .author = "Bob",
          .endpoint = "bob@example.com", .preview = "pictures"});
    conversation("c3", kNow - 30, "Secret");
    mail({.id = "m3", .conversation = "c3", .date = kNow - 30});
    conversation("c4", kNow - 40, "Mine");
    mail({.id = "m4", .conversation = "c4", .date = kNow - 40, .author = "Me", .endpoint = " Me@Example.COM "});
    conversation("c5", kNow - 50, "Nobody");
    mail({.id = "m5", .conversation = "c5", .date = kNow - 50, .author = "Unknown"});
    run("UPDATE entries SET endpoint=NULL WHERE id='m5';"
        "INSERT INTO parts VALUES('acct','m1','1','text/plain',NULL,9,1,NULL,'see the report'),"
        "('acct','m1','2','application/pdf','report.pdf',1000,1,NULL,NULL),"
        "('acct','m1','10','image/png','chart',30000,1,NULL,NULL),"
        "('acct','m2','2','image/png','logo.png',100,1,NULL,NULL),"
        "('acct','m2','3','image/jpeg','big.jpg',30000,1,NULL,NULL),"
        "('acct','m2','4','application/octet-stream','SMIME.P7S',10,1,NULL,NULL),"
        "('acct','m2','5','Application/PKCS7-Signature','sig.p7s',10,1,NULL,NULL),"
        "('acct','m2','6','application/pdf','',10,1,NULL,NULL),"
        "('acct','m3','2','application/pdf','secret.pdf',10,1,NULL,NULL),"
        "('acct','m4','2','application/octet-stream','notes',77,1,NULL,NULL),"
        "('acct','m5','2','application/pdf','x.pdf',-5,1,NULL,NULL);"
        "INSERT INTO mime_descriptor VALUES('acct','m2','2',NULL,'logo@x'),('acct','m2','3',NULL,'big@x');"
        "INSERT INTO entry_problem(a,entry,reason) VALUES('acct','m3','encrypted');"
        "INSERT INTO attachment_cache VALUES('acct','m4','2','f1',42,'text/plain',1);"
        "INSERT INTO part_size_estimate VALUES('acct','m4','2'),('acct','m1','2')");
    publish();
  }

  FilePage page(std::string_view text, files::FilesQuery q) {
    q.now_ms = kNow;
    auto r = s.searcher().files_page(search::parse(text, kNow, 0), q);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : FilePage{};
  }
  std::vector<std::string> parts(const FilePage& p) {
    std::vector<std::string> out;
    for (const auto& f : p.files) out.push_back(f.message + "/" + f.part);
    return out;
  }
};

FileHit hit(std::string conversation, std::string message, std::string part, std::string name,
            std::optional<std::string> original, std::string mime, std::uint64_t size, std::int64_t date,
            std::string from, std::optional<std::string> address, std::string subject) {
  FileHit h;
  h.key = Key("acct", std::move(conversation));
  h.message = std::move(message);
  h.part = std::move(part);
  h.name = std::move(name);
  h.original_name = std::move(original);
  h.mime = std::move(mime);
  h.size = size;
  h.date_ms = date;
  h.from = std::move(from);
  h.address = std::move(address);
  h.subject = std::move(subject);
  return h;
}

TEST(FileFinder, WhatCountsAsAFileAndWhatEachHitSays) {
  Finder p;
  const FilePage got = p.page("", {.limit = 200, .count = true});
  std::vector<FileHit> want;
  // Part ids in text order: "10" before "2". The pdf's estimate stands.
  want.push_back(hit("c1", "m1", "10", "chart.png", "chart", "image/png", 30000, kNow - 10, "Ann",
                     "ann@example.com", "Report"));
  want.push_back(hit("c1", "m1", "2", "report.pdf", std::nullopt, "application/pdf", 1000, kNow - 10, "Ann",
                     "ann@example.com", "Report"));
  want.back().size_estimated = true;
  want.push_back(hit("c2", "m2", "3", "big.jpg", std::nullopt, "image/jpeg", 30000, kNow - 20, "Bob",
                     "bob@example.com", "Photos"));
  // Cached: the cache's byte count and type, and no estimate; the sender is
  // the person.
  FileHit mine = hit("c4", "m4", "2", "notes.txt", "notes", "application/octet-stream", 42, kNow - 40, "Me",
                     " Me@Example.COM ", "Mine");
  mine.cached = true;
  mine.detected = "text/plain";
  mine.from_me = true;
  want.push_back(mine);
  want.push_back(hit("c5", "m5", "2", "x.pdf", std::nullopt, "application/pdf", 0, kNow - 50, "Unknown",
                     std::nullopt, "Nobody"));
  EXPECT_EQ(got.files, want);
  EXPECT_EQ(got.next, std::nullopt);
  EXPECT_EQ(got.total, 5u);
  EXPECT_FALSE(got.capped);
  EXPECT_TRUE(got.unlisted.empty());
}

TEST(FileFinder, PagesFollowTheCursorStrictly) {
  Finder p;
  struct Case {
    std::uint32_t limit;
    std::vector<std::vector<std::string>> pages;
  };
  const Case cases[] = {
      {2, {{"m1/10", "m1/2"}, {"m2/3", "m4/2"}, {"m5/2"}}},
      {5, {{"m1/10", "m1/2", "m2/3", "m4/2", "m5/2"}}},
      {4, {{"m1/10", "m1/2", "m2/3", "m4/2"}, {"m5/2"}}},
      {1, {{"m1/10"}, {"m1/2"}, {"m2/3"}, {"m4/2"}, {"m5/2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    std::optional<std::string> after;
    std::vector<std::vector<std::string>> pages;
    for (int guard = 0; guard < 10; ++guard) {
      std::optional<std::string_view> a;
      if (after) a = *after;
      const FilePage got = p.page("", {.after = a, .limit = c.limit, .count = !after});
      pages.push_back(p.parts(got));
      if (after) {
        // A page behind a cursor is never counted.
        EXPECT_EQ(got.total, 0u);
        EXPECT_FALSE(got.capped);
        EXPECT_TRUE(got.unlisted.empty());
      } else {
        EXPECT_EQ(got.total, 5u);
      }
      if (!got.next) break;
      const auto& last = got.files.back();
      EXPECT_EQ(*got.next, files::cursor(last.date_ms, last.key.account, last.message, last.part));
      after = got.next;
    }
    EXPECT_EQ(pages, c.pages);
  }
  EXPECT_EQ(files::cursor(-3, "a\"b", "m", "1"), R"([-3,"a\"b","m","1"])");
}

TEST(FileFinder, ACursorThatDoesNotReadIsRefused) {
  Finder p;
  for (std::string_view bad : {"", "x", R"([1,"acct","m1"])", R"([1,"acct","m1","2",3])", R"([1.5,"a","m","p"])",
                               R"({"a":1})", R"(["1","a","m","p"])", R"([1,"a","m",2])"}) {
    SCOPED_TRACE(bad);
    auto r = p.s.searcher().files_page(search::parse("", kNow, 0), {.after = bad, .limit = 2, .now_ms = kNow});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error(Error::Invalid{"filesCursor"}));
    EXPECT_TRUE(std::holds_alternative<orvel_api::fault::Fault::Invalid>(to_fault(r.error()).v));
  }
}

TEST(FileFinder, TheSearchScopeAndConversationNarrowTheFiles) {
  Finder p;
  auto index = [&] {
    for (;;) {
      auto left = p.s.searcher().index_dirty(1000);
      ASSERT_TRUE(left) << left.error().message();
      if (*left == 0) break;
    }
  };
  index();
  struct Case {
    std::string_view text;
    std::string_view scope;
    std::optional<Key> conversation;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"from:bob", "", std::nullopt, {"m2/3"}},
      {"", "acct:archive", std::nullopt, {"m2/3"}},
      {"", "acct:inbox", std::nullopt, {"m1/10", "m1/2", "m4/2", "m5/2"}},
      {"", "", Key("acct", "c1"), {"m1/10", "m1/2"}},
      {"", "acct:archive", Key("acct", "c1"), {}},
      {"", "", Key("acct", "c3"), {}},
      {"", "", Key("other", "c1"), {}},
      {"report", "", std::nullopt, {"m1/10", "m1/2"}},
      {"pictures", "@live", std::nullopt, {"m2/3"}},
      {"filename:notes", "", std::nullopt, {"m4/2"}},
      {"older_than:1y", "", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " in " + std::string(c.scope));
    const FilePage got = p.page(c.text, {.scope = c.scope, .conversation = c.conversation, .limit = 50, .count = true});
    EXPECT_EQ(p.parts(got), c.want);
    EXPECT_EQ(got.total, c.want.size());
  }
}

TEST(FileFinder, TheCountStopsAtFiveThousand) {
  for (int files : {5000, 5001, 5100}) {
    SCOPED_TRACE(files);
    testing::Pages p;
    p.conversation("c", kNow, "Many");
    p.mail({.id = "m", .conversation = "c", .date = kNow});
    p.run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(files) +
          ") INSERT INTO parts SELECT 'acct','m',printf('%05d',i),'application/pdf','f'||i||'.pdf',10,1,NULL,NULL "
          "FROM n");
    auto r = p.s.searcher().files_page(search::parse("", kNow, 0), {.limit = 2, .now_ms = kNow, .count = true});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->total, 5000u);
    EXPECT_EQ(r->capped, files > 5000);
    ASSERT_EQ(r->files.size(), 2u);
    EXPECT_EQ(r->files[0].part, "00001");
    EXPECT_TRUE(r->next);
  }
}

TEST(FileFinder, MessagesSaidToCarryFilesThatAreNotStored) {
  Finder p;
  // u1 multipart/mixed without files, u2 listed by the server's scan, u3
  // both, u4 mixed but with a stored file (listed as a file instead), u5 a
  // plain message; u6 mixed and encrypted.
  int n = 0;
  for (std::string id : {"u1", "u2", "u3", "u4", "u5", "u6"}) {
    ++n;
    p.conversation("k" + id, kNow - 100 - n, "Later");
    p.mail({.id = id, .conversation = "k" + id, .date = kNow - 100 - n});
  }
  p.run("INSERT INTO mail_signals VALUES('acct','u1',129),('acct','u3',128),('acct','u4',128),('acct','u5',1),"
        "('acct','u6',128);"
        "INSERT INTO server_attachment VALUES('acct','u2'),('acct','u3');"
        "INSERT INTO parts VALUES('acct','u4','2','application/pdf','got.pdf',10,1,NULL,NULL);"
        "INSERT INTO entry_problem(a,entry,reason) VALUES('acct','u6','encrypted')");
  p.publish();
  using Pair = std::pair<Key, std::string>;
  struct Case {
    std::optional<Key> conversation;
    std::string_view scope;
    std::vector<Pair> want;
  };
  const Case cases[] = {
      {std::nullopt, "", {{Key("acct", "ku1"), "u1"}, {Key("acct", "ku2"), "u2"}, {Key("acct", "ku3"), "u3"}}},
      {Key("acct", "ku2"), "", {{Key("acct", "ku2"), "u2"}}},
      {Key("acct", "ku4"), "", {}},
      {std::nullopt, "acct:archive", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conversation ? c.conversation->id : std::string(c.scope));
    EXPECT_EQ(p.page("", {.scope = c.scope, .conversation = c.conversation, .limit = 1, .count = true}).unlisted,
              c.want);
  }
  // Only pages without a cursor name them; at most 50, newest first.
  EXPECT_TRUE(p.page("", {.after = R"([0,"acct","m1","2"])", .limit = 1}).unlisted.empty());
  for (int i = 0; i < 60; ++i) {
    const std::string id = "w" + std::to_string(100 + i);
    p.conversation("k" + id, kNow - 1000 - i, "More");
    p.mail({.id = id, .conversation = "k" + id, .date = kNow - 1000 - i});
    p.run("INSERT INTO server_attachment VALUES('acct','" + id + "')");
  }
  const auto many = p.page("", {.limit = 1, .count = true}).unlisted;
  ASSERT_EQ(many.size(), 50u);
  EXPECT_EQ(many[0].second, "u1");
  EXPECT_EQ(many[49].second, "w146");
}

TEST(FileFinder, DemonstrationFilesOnlyWhileNoOtherAccountExists) {
  Finder p;
  p.run("INSERT INTO accounts VALUES('demo','Demo','synthetic','Me',NULL,0,'folders',1);"
        "INSERT INTO conversations VALUES('demo','d','Demo files',1,'People',0);"
        "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) VALUES"
        "('demo','d.1','d','Dee','dee@demo.test'," + std::to_string(kNow) + ",'',0,0);"
        "INSERT INTO parts VALUES('demo','d.1','2','application/pdf','demo.pdf',5,1,NULL,NULL)");
  EXPECT_EQ(p.parts(p.page("", {.limit = 1, .count = true})), std::vector<std::string>{"m1/10"});
  EXPECT_EQ(p.page("", {.limit = 1, .count = true}).total, 5u);
  p.run("DELETE FROM entries WHERE a='acct'; DELETE FROM conversations WHERE a='acct';"
        "DELETE FROM collections WHERE a='acct'; DELETE FROM accounts WHERE id='acct'");
  EXPECT_EQ(p.parts(p.page("", {.limit = 5, .count = true})), std::vector<std::string>{"d.1/2"});
}

TEST(FileFinder, StatementsLookRowsUpByKey) {
  Finder p;
  p.run("INSERT INTO mail_signals VALUES('acct','m1',128);INSERT INTO server_attachment VALUES('acct','m2')");
  ASSERT_TRUE(*p.c.has_object("mixed_mail"));
  struct Case {
    std::string_view text;
    std::string_view scope;
    std::optional<Key> conversation;
    bool cursor;
  };
  const Case cases[] = {
      {"", "", std::nullopt, false},       {"", "@live", std::nullopt, false},
      {"", "acct:inbox", std::nullopt, true}, {"report from:ann", "", std::nullopt, false},
      {"", "", Key("acct", "c1"), false},  {"has:attachment", "@inboxes", Key("acct", "c1"), true},
  };
  const std::vector<std::string> tables = {"entries", "parts", "conversations", "memberships", "scope_slot",
                                           "mail_signals", "server_attachment", "attachment_cache",
                                           "mime_descriptor", "entry_problem", "part_size_estimate"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " in " + std::string(c.scope));
    std::optional<std::string_view> after;
    if (c.cursor) after = R"([1,"acct","m1","2"])";
    const auto statements = testing::statements_of(p.s, [&] {
      auto r = p.s.searcher().files_page(search::parse(c.text, kNow, 0),
                              {.scope = c.scope, .conversation = c.conversation, .after = after, .limit = 2,
                               .now_ms = kNow, .count = !c.cursor});
      EXPECT_TRUE(r) << r.error().message();
    });
    int checked = 0;
    for (const auto& sql : statements) {
      if (!sql.starts_with("SELECT") || sql.starts_with("SELECT EXISTS(SELECT 1 FROM accounts")) continue;
      if (sql.find(" parts p") == std::string::npos && sql.find("entries e") == std::string::npos) continue;
      ++checked;
      auto st = p.c.prepare_once("EXPLAIN QUERY PLAN " + sql);
      ASSERT_TRUE(st) << sql;
      for (;;) {
        auto has = st->step();
        ASSERT_TRUE(has);
        if (!*has) break;
        const auto detail = *st->column<std::string>(3);
        for (const auto& t : tables) {
          // A table is walked when its plan line scans it, by name or alias.
          EXPECT_FALSE(detail.starts_with("SCAN " + t)) << detail << "  <- " << sql;
        }
        for (std::string_view alias : {"SCAN e", "SCAN p", "SCAN c", "SCAN s", "SCAN g", "SCAN v", "SCAN k"}) {
          EXPECT_FALSE(detail == alias || detail.starts_with(std::string(alias) + " "))
              << detail << "  <- " << sql;
        }
      }
    }
    EXPECT_EQ(checked, c.cursor ? 1 : 3);
  }
}

}  // namespace file_finder_test
}  // namespace orvel_store
