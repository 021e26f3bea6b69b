#include "orvel_store/intake/body_cache.hpp"

#include <gtest/gtest.h>

#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/cli_queries.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_testing/result.hpp"

namespace orvel_store {
namespace body_cache_test {

using namespace orvel_store::testing;

using Pairs = std::vector<std::pair<std::string, std::string>>;

orvel_source::Part body(const std::string& id, std::uint64_t size,
                        std::optional<std::string> filename = std::nullopt,
                        bool downloadable = true) {
  return orvel_source::Part{id, "text/plain", std::nullopt, std::nullopt, std::move(filename),
                            size, false, downloadable};
}

// Message `id` dated `date_ms` with `parts`, in `boxes`.
Change message(const std::string& id, std::int64_t date_ms, std::vector<orvel_source::Part> parts,
               std::vector<std::string> boxes = {"acct:inbox"}) {
  auto e = entry(id, "acct:c", date_ms, std::move(boxes));
  e.parts = std::move(parts);
  return Change::Entry{std::move(e)};
}

TEST(WarmParts, OnlyUnfetchedInlineBodiesOfRecentInboxMail) {
  TempDir tmp;
  Store s = profile_with_account(tmp.path());
  auto& c = s.connection();
  ASSERT_TRUE(s.intake().ingest_target(
      "acct", {conversation("acct:c", "T", 1),
               message("acct:new", 300,
                       {body("1", 8388608), body("2", 8388609), body("3", 10, "a.pdf"),
                        body("4", 10, std::nullopt, false)}),
               message("acct:mid", 200, {body("1", 5), body("2", 5)}),
               message("acct:old", 50, {body("1", 5)}),
               message("acct:archived", 250, {body("1", 5)}, {"acct:archive"})}));
  ASSERT_TRUE(c.execute("UPDATE parts SET original=x'00' WHERE entry='acct:mid' AND id='2'"));
  auto got = s.intake().warm_parts("acct", 100);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Pairs{{"acct:new", "1"}, {"acct:mid", "1"}}));
  auto other = s.intake().warm_parts("nobody", 0);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

TEST(WarmParts, QueuedLocalChangesCount) {
  struct Case {
    std::string name;
    std::string box;  // the box the queued op patches
    int desired;
    Pairs want;
  };
  const std::vector<Case> cases = {
      {"moved into the inbox", "acct:inbox", 1, {{"acct:arc", "1"}, {"acct:in", "1"}}},
      {"taken out of the inbox", "acct:inbox", 0, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    Store s = profile_with_account(tmp.path());
    auto& c = s.connection();
    ASSERT_TRUE(s.intake().ingest_target(
        "acct", {conversation("acct:c", "T", 1), message("acct:in", 100, {body("1", 5)}),
                 message("acct:arc", 200, {body("1", 5)}, {"acct:archive"})}));
    ASSERT_TRUE(c.execute(
        "INSERT INTO ops VALUES(1,'acct','acct:c',?1,'queued',NULL)", k.desired ? "restore" : "archive"));
    const std::string entry = k.desired ? "acct:arc" : "acct:in";
    ASSERT_TRUE(c.execute("INSERT INTO patches VALUES('acct',1,?1,?2,?3,?4)", entry, k.box,
                          1 - k.desired, k.desired));
    auto got = s.intake().warm_parts("acct", 0);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, k.want);
  }
}

TEST(WarmParts, AtMostTwoHundredByPartId) {
  TempDir tmp;
  Store s = profile_with_account(tmp.path());
  std::vector<orvel_source::Part> parts;
  for (int i = 0; i < 210; ++i) {
    char id[12];
    std::snprintf(id, sizeof id, "%03d", i);
    parts.push_back(body(id, 1));
  }
  ASSERT_TRUE(s.intake().ingest_target(
      "acct", {conversation("acct:c", "T", 1), message("acct:big", 500, parts),
               message("acct:older", 400, {body("1", 1)})}));
  auto got = s.intake().warm_parts("acct", 0);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 200u);
  EXPECT_EQ(got->front(), (std::pair<std::string, std::string>{"acct:big", "000"}));
  EXPECT_EQ(got->back(), (std::pair<std::string, std::string>{"acct:big", "199"}));
}

TEST(CacheBody, StoresTheBodiesOfTheStoredPart) {
  struct Case {
    std::string name;
    std::optional<std::string_view> readable;
    std::string want_readable;
  };
  const std::vector<Case> cases = {
      {"with readable text", std::string_view("Hello"), "Hello"},
      {"without readable text", std::nullopt, "NULL"},
      {"with empty readable text", std::string_view(""), ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    Store s = profile_with_account(tmp.path());
    auto& c = s.connection();
    ASSERT_TRUE(s.intake().ingest_target(
        "acct",
        {conversation("acct:c", "T", 1), message("acct:e", 1, {body("1", 5), body("2", 5)})}));
    auto stored =
        s.intake().cache_body("acct", "acct:e", "1", std::string_view("\x00\x01hi", 4), k.readable);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_TRUE(*stored);
    auto got = c.query_one<std::string>(
        "SELECT hex(original)||'|'||coalesce(readable,'NULL') FROM parts WHERE id='1'");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "00016869|" + k.want_readable);
    EXPECT_EQ(count(c, "SELECT count(*) FROM parts WHERE original IS NULL"), 1);
    EXPECT_EQ(count(c, "SELECT count(*) FROM parts"), 2);
  }
}

TEST(CacheBody, BudgetLimits) {
  TempDir tmp;
  Store s = profile_with_account(tmp.path());
  ASSERT_TRUE(s.intake().ingest_target(
      "acct", {conversation("acct:c", "T", 1),
               message("acct:e", 1, {body("1", 5), body("2", 5), body("3", 5)})}));
  const std::string big(kMaxPartBody, 'x');
  auto at_limit = s.intake().cache_body("acct", "acct:e", "1", big, std::nullopt);
  ASSERT_TRUE(at_limit);
  EXPECT_TRUE(*at_limit);
  auto too_big = s.intake().cache_body("acct", "acct:e", "2", big + "x", std::nullopt);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "body too large");
  // Two parts at the part limit are still within one message's budget; three are not.
  std::vector<FetchedPart> two = {{"2", big, std::nullopt}, {"3", big, std::nullopt}};
  auto ok = s.intake().cache_message_parts("acct", "acct:e", std::nullopt, two);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  two.push_back({"1", "y", std::nullopt});
  auto declined = s.intake().cache_message_parts("acct", "acct:e", std::nullopt, two);
  ASSERT_TRUE(declined);
  EXPECT_FALSE(*declined);
  EXPECT_EQ(count(s.connection(), "SELECT length(original) FROM parts WHERE id='1'"), kMaxPartBody);
}

// The whole cache's budget counts what the counter row holds, readable texts
// included, without summing the parts.
TEST(CacheBody, WholeCacheBudgetReadsTheCounter) {
  TempDir tmp;
  Store s = profile_with_account(tmp.path());
  ASSERT_TRUE(s.intake().ingest_target(
      "acct",
      {conversation("acct:c", "T", 1), message("acct:e", 1, {body("1", 5), body("2", 5)})}));
  auto first = s.intake().cache_body("acct", "acct:e", "1", "hello", std::string("hi"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_EQ(count(s.connection(), "SELECT bytes FROM body_cache_bytes"), 7);
  ASSERT_TRUE(s.connection().execute("UPDATE body_cache_bytes SET bytes=?1", kMaxCacheBodies - 4));
  auto over = s.intake().cache_body("acct", "acct:e", "2", "world", std::nullopt);
  ASSERT_TRUE(over);
  EXPECT_FALSE(*over);
  auto fits = s.intake().cache_body("acct", "acct:e", "2", "four", std::nullopt);
  ASSERT_TRUE(fits);
  EXPECT_TRUE(*fits);
  EXPECT_EQ(count(s.connection(), "SELECT bytes FROM body_cache_bytes"), kMaxCacheBodies);
}

// Every stored part row of acct:e with its descriptor and marks, in id order:
// "id mime filename size downloadable body readable charset cid estimated cut".
std::string part_rows(Connection& c) {
  auto got = c.query_one<std::string>(
      "SELECT coalesce(group_concat(row,' | '),'') FROM (SELECT p.id||' '||p.mime||' '||"
      "coalesce(p.filename,'-')||' '||p.size||' '||p.downloadable||' '||coalesce(p.original,'-')||"
      "' '||coalesce(p.readable,'-')||' '||coalesce(d.charset,'-')||' '||coalesce(d.cid,'-')||' '||"
      "EXISTS(SELECT 1 FROM part_size_estimate z WHERE (z.a,z.entry,z.part)=(p.a,p.entry,p.id))||' '||"
      "EXISTS(SELECT 1 FROM part_cut k WHERE (k.a,k.entry,k.part)=(p.a,p.entry,p.id)) AS row "
      "FROM parts p LEFT JOIN mime_descriptor d ON (d.a,d.entry,d.part)=(p.a,p.entry,p.id) "
      "WHERE p.a='acct' AND p.entry='acct:e' ORDER BY p.id)");
  EXPECT_TRUE(got) << got.error().message();
  return got ? *got : std::string();
}

// A message stored in the older form: an HTML body without its descriptor,
// already fetched, with a cut mark, beside an attachment.
Store legacy_message(const std::filesystem::path& dir) {
  Store s = profile_with_account(dir);
  auto html = body("1", 9);
  html.mime = "text/html";
  EXPECT_TRUE(s.intake().ingest_target(
      "acct",
      {conversation("acct:c", "T", 1), message("acct:e", 1, {html, body("2", 40, "a.pdf")})}));
  auto& c = s.connection();
  EXPECT_TRUE(c.execute("DELETE FROM mime_descriptor"));
  EXPECT_TRUE(c.execute("UPDATE parts SET original='old body' WHERE id='1'"));
  EXPECT_TRUE(c.execute("INSERT INTO part_cut VALUES('acct','acct:e','1')"));
  return s;
}

// The server's re-read part list takes the place of the stored one, with the
// descriptors and marks it brings; without one the stored list is kept. A
// write that cannot be kept whole leaves the stored message as it was.
// A body fetched while the engine runs is in the search index and the read
// model's revision as soon as it is stored, not at some later publish.
TEST(CacheMessageParts, AStoredBodyIsSearchableAtOnceWhenTheReadModelIsOn) {
  TempDir tmp;
  Store s = profile_with_account(tmp.path());
  ASSERT_TRUE(s.schema_steps().init_search());
  ASSERT_TRUE(s.intake().ingest_target(
      "acct", {conversation("acct:c", "T", 1), message("acct:e", 1, {body("1", 5)})}));
  ORVEL_ASSERT_OK(s.enable_projection(0));
  ORVEL_ASSERT_OK(s.read_model().bump());
  ORVEL_ASSERT_OK_AND_ASSIGN(auto before, s.read_model().version());
  ORVEL_ASSERT_OK_AND_ASSIGN(auto none, s.searcher().search("quokkaword", 10));
  EXPECT_TRUE(none.empty());
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto kept, s.intake().cache_message_parts("acct", "acct:e", std::nullopt,
                                                {{"1", "the quokkaword body", "the quokkaword body"}}));
  EXPECT_TRUE(kept);
  ORVEL_ASSERT_OK_AND_ASSIGN(auto found, s.searcher().search("quokkaword", 10));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.front().id, "acct:c");
  ORVEL_ASSERT_OK_AND_ASSIGN(auto after, s.read_model().version());
  EXPECT_GT(after, before);
}

TEST(CacheMessageParts, AReReadStructureReplacesTheStoredParts) {
  const std::string legacy =
      "1 text/html - 9 1 old body - - - 0 1 | 2 text/plain a.pdf 40 1 - - - - 0 0";
  orvel_source::Part html{"1.2", "text/html", "utf-8", std::nullopt, std::nullopt, 12, false, true};
  orvel_source::Part picture{"1.3", "image/png", std::nullopt, "pic@x", std::nullopt, 4, true, true};
  orvel_source::Part attachment{"2", "application/pdf", std::nullopt, std::nullopt, "a.pdf", 40, false,
                                true};
  const std::vector<orvel_source::Part> structure = {html, picture, attachment};
  struct Case {
    std::string name;
    std::optional<std::vector<orvel_source::Part>> structure;
    std::vector<FetchedPart> fetched;
    std::int64_t used;        // what the rest of the cache already holds
    std::string error;        // empty when the call answers
    bool stored;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the structure and its bodies",
       structure,
       {{"1.2", "<p>hi</p>", "hi"}, {"1.3", "png!", std::nullopt}},
       0,
       "",
       true,
       "1.2 text/html - 12 1 <p>hi</p> hi utf-8 - 0 0 | 1.3 image/png - 4 1 png! - - pic@x 1 0 | "
       "2 application/pdf a.pdf 40 1 - - - - 0 0"},
      {"the structure alone", structure, {}, 0, "", true,
       "1.2 text/html - 12 1 - - utf-8 - 0 0 | 1.3 image/png - 4 1 - - - pic@x 1 0 | "
       "2 application/pdf a.pdf 40 1 - - - - 0 0"},
      {"an empty structure", std::vector<orvel_source::Part>{}, {}, 0, "", true, ""},
      {"no structure keeps the stored list", std::nullopt, {{"1", "new body", std::nullopt}}, 0, "",
       true, "1 text/html - 9 1 new body - - - 0 1 | 2 text/plain a.pdf 40 1 - - - - 0 0"},
      {"a body of a part the structure does not list", structure, {{"1", "x", std::nullopt}}, 0,
       "body binding changed", false, legacy},
      {"a body of a part the stored list does not list", std::nullopt, {{"1.2", "x", std::nullopt}},
       0, "body binding changed", false, legacy},
      {"over the cache budget", structure, {{"1.2", "<p>hi</p>", "hi"}},
       kMaxCacheBodies - 8, "", false, legacy},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    Store s = legacy_message(tmp.path());
    auto& c = s.connection();
    if (k.used) { ASSERT_TRUE(c.execute("UPDATE body_cache_bytes SET bytes=bytes+?1", k.used)); }
    auto r = s.intake().cache_message_parts("acct", "acct:e", k.structure, k.fetched);
    if (k.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, k.stored);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), k.error);
    }
    EXPECT_EQ(part_rows(c), k.want);
    // The counter still holds exactly what the parts hold.
    EXPECT_EQ(count(c, "SELECT bytes FROM body_cache_bytes") - k.used,
              count(c, "SELECT coalesce(sum(length(original)+coalesce(length(readable),0)),0) "
                       "FROM parts"));
    EXPECT_TRUE(sqlite3_get_autocommit(c.get()));
  }
}

}  // namespace body_cache_test
}  // namespace orvel_store
