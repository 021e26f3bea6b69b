// A fetched Gmail message stored in place of its placeholder part: the parts
// and bodies written, the message and whole-cache budgets, the warm cap and
// warm row of a speculative fetch, the entries that are refused, and a failing
// disk leaving the message as it was.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel_source/fetched_part.hpp"
#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/body_cache.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_testing/result.hpp"
#include "orvel_testing/sqlite_fault.hpp"

namespace orvel_store {
namespace google_manifest_test {

using namespace orvel_store::testing;
using orvel_source::FetchedPart;
using orvel_source::FetchedText;
namespace fault = orvel_testing::sqlite_fault;

std::vector<std::byte> bytes_of(const std::string& s) {
  std::vector<std::byte> out;
  out.reserve(s.size());
  for (char c : s) out.push_back(static_cast<std::byte>(c));
  return out;
}

orvel_source::Part part(const std::string& id, const std::string& mime, std::uint64_t size = 0) {
  return orvel_source::Part{id, mime, std::nullopt, std::nullopt, std::nullopt, size, false, true};
}

// A part with a decoded body and its readable text.
FetchedPart text_part(const std::string& id, const std::string& mime, const std::string& body,
                      const std::string& readable) {
  return FetchedPart{part(id, mime, body.size()), std::nullopt,
                     FetchedText{bytes_of(body), readable}};
}

// A part with raw bytes only.
FetchedPart raw_part(const std::string& id, std::size_t n) {
  return FetchedPart{part(id, "image/png", n), std::vector<std::byte>(n, std::byte{'x'}),
                     std::nullopt};
}

// A profile whose entries acct:e1..acct:e3 of conversation acct:c each hold
// the placeholder part `placeholder`.
struct Fixture {
  TempDir tmp;
  Store s;

  explicit Fixture(const std::string& placeholder = "gmail-manifest") : s(make(tmp, placeholder)) {}

  static Store make(TempDir& tmp, const std::string& placeholder) {
    Store s = profile_with_account(tmp.path());
    auto google = s.schema_steps().init_google();
    EXPECT_TRUE(google) << (google ? "" : google.error().message());
    std::vector<Change> changes = {conversation("acct:c", "T", 3)};
    for (int i = 1; i <= 3; ++i) {
      auto e = entry("acct:e" + std::to_string(i), "acct:c", i, {"acct:inbox"});
      e.parts = {part(placeholder, "application/json")};
      changes.push_back(Change::Entry{std::move(e)});
    }
    auto in = s.intake().ingest_target("acct", changes);
    EXPECT_TRUE(in) << (in ? "" : in.error().message());
    return s;
  }

  std::int64_t n(const std::string& sql) { return count(s.connection(), sql); }

  // The entry's parts, by id: id:mime:filename:size:downloadable:original:readable.
  std::string parts(const std::string& entry) {
    auto v = s.connection().query_one<std::string>(
        "SELECT coalesce(group_concat(row,'|'),'') FROM (SELECT "
        "id||':'||mime||':'||coalesce(filename,'-')||':'||"
        "size||':'||downloadable||':'||coalesce(cast(original AS "
        "TEXT),'-')||':'||coalesce(readable,'-') row "
        "FROM parts WHERE a='acct' AND entry=?1 ORDER BY id)",
        entry);
    return v ? *v : v.error().message();
  }
};

TEST(GoogleManifest, StoresTheFetchedPartsInPlaceOfThePlaceholder) {
  Fixture f;
  auto plain = text_part("1", "text/plain", "hello", "hello!");
  plain.part.charset = "utf-8";
  auto html = text_part("2", "text/html", "<p>hi</p>", "hi");
  auto image = raw_part("3", 4);
  image.part.cid = "logo@x";
  // Raw bytes beside a decoded body: the decoded body is stored.
  auto both = text_part("4", "text/plain", "abc", "abc");
  both.bytes = bytes_of("=61=62=63");
  FetchedPart file{part("5", "application/pdf", 900), std::nullopt, std::nullopt};
  file.part.filename = "a.pdf";

  ORVEL_ASSERT_OK(f.s.intake().google_manifest("acct", "acct:e1", {plain, html, image, both, file},
                                               std::nullopt));
  EXPECT_EQ(
      f.parts("acct:e1"),
      "1:text/plain:-:5:1:hello:hello!|2:text/html:-:9:1:<p>hi</p>:hi|3:image/png:-:4:1:xxxx:-|"
      "4:text/plain:-:3:1:abc:abc|5:application/pdf:a.pdf:900:1:-:-");
  auto& c = f.s.connection();
  auto descriptors = c.query_one<std::string>(
      "SELECT group_concat(part||':'||coalesce(charset,'-')||':'||coalesce(cid,'-'),'|') FROM "
      "(SELECT * FROM "
      "mime_descriptor WHERE a='acct' AND entry='acct:e1' ORDER BY part)");
  ASSERT_TRUE(descriptors);
  EXPECT_EQ(*descriptors, "1:utf-8:-|2:-:-|3:-:logo@x");
  // Stored on request: nothing counts against the warm cap.
  EXPECT_EQ(f.n("SELECT count(*) FROM google_warm"), 0);
  // The counter holds what is stored: 5+6, 9+2, 4, 3+3.
  EXPECT_EQ(f.n("SELECT bytes FROM body_cache_bytes"), 32);
  // The other entries keep their placeholders.
  EXPECT_EQ(f.parts("acct:e2"), "gmail-manifest:application/json:-:0:1:-:-");
}

TEST(GoogleManifest, RawBytesCountEvenWhereTheDecodedBodyIsStored) {
  Fixture f;
  auto both = text_part("1", "text/plain", "abc", "abcd");
  both.bytes = bytes_of("=61=62=63");
  ORVEL_ASSERT_OK(f.s.intake().google_manifest("acct", "acct:e1", {both, raw_part("2", 10)},
                                               WarmNote{"acct:c", "gmail-manifest", 100}));
  EXPECT_EQ(f.n("SELECT bytes FROM google_warm WHERE entry='acct:e1'"), 9 + 3 + 4 + 10);
}

TEST(GoogleManifest, EveryPlaceholderKindIsReplaced) {
  for (const char* id :
       {"gmail-manifest", "gmail-root-plain", "gmail-root-html", "gmail-complex"}) {
    SCOPED_TRACE(id);
    Fixture f(id);
    ORVEL_ASSERT_OK(f.s.intake().google_manifest(
        "acct", "acct:e1", {text_part("1", "text/plain", "a", "a")}, std::nullopt));
    EXPECT_EQ(f.parts("acct:e1"), "1:text/plain:-:1:1:a:a");
  }
}

// The message budget and the whole-cache budget, at their edges.
TEST(GoogleManifest, BodyCacheBudget) {
  struct Case {
    const char* name;
    std::int64_t stored;  // the counter row before
    std::size_t message;  // the message's raw bytes
    bool fits;
  };
  const Case cases[] = {
      {"message at its limit", 0, static_cast<std::size_t>(kMaxMessageBodies), true},
      {"message one over", 0, static_cast<std::size_t>(kMaxMessageBodies) + 1, false},
      {"cache reaches its limit", kMaxCacheBodies - 10, 10, true},
      {"cache one over", kMaxCacheBodies - 10, 11, false},
      {"cache already full", kMaxCacheBodies, 1, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    ORVEL_ASSERT_OK(f.s.connection().execute("UPDATE body_cache_bytes SET bytes=?1", k.stored));
    auto r =
        f.s.intake().google_manifest("acct", "acct:e1", {raw_part("1", k.message)}, std::nullopt);
    if (k.fits) {
      ORVEL_EXPECT_OK(r);
      EXPECT_EQ(f.n("SELECT length(original) FROM parts WHERE entry='acct:e1' AND id='1'"),
                static_cast<std::int64_t>(k.message));
      EXPECT_EQ(f.n("SELECT bytes FROM body_cache_bytes"),
                k.stored + static_cast<std::int64_t>(k.message));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "body cache budget exceeded");
      EXPECT_EQ(f.parts("acct:e1"), "gmail-manifest:application/json:-:0:1:-:-");
      EXPECT_EQ(f.n("SELECT bytes FROM body_cache_bytes"), k.stored);
    }
  }
}

TEST(GoogleManifest, WarmNoteRecordsTheMessageUpToTheCap) {
  Fixture f;
  ORVEL_ASSERT_OK(f.s.intake().google_manifest("acct", "acct:e1", {raw_part("1", 60)},
                                               WarmNote{"acct:c", "gmail-root-html", 100}));
  auto row = f.s.connection().query_one<std::string>(
      "SELECT a||'/'||entry||'/'||thread||'/'||hint||'/'||bytes FROM google_warm");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, "acct/acct:e1/acct:c/gmail-root-html/60");

  // 60 warm and 41 more would pass a cap of 100: refused, nothing written.
  auto over = f.s.intake().google_manifest("acct", "acct:e2", {raw_part("1", 41)},
                                           WarmNote{"acct:c", "gmail-manifest", 100});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "speculative byte cap");
  EXPECT_EQ(f.parts("acct:e2"), "gmail-manifest:application/json:-:0:1:-:-");
  EXPECT_EQ(f.n("SELECT count(*) FROM google_warm"), 1);

  // Exactly the cap passes.
  ORVEL_ASSERT_OK(f.s.intake().google_manifest("acct", "acct:e2", {raw_part("1", 40)},
                                               WarmNote{"acct:c", "gmail-manifest", 100}));
  EXPECT_EQ(f.n("SELECT sum(bytes) FROM google_warm WHERE a='acct'"), 100);

  // A fetch on request is not held to the cap and writes no warm row.
  ORVEL_ASSERT_OK(
      f.s.intake().google_manifest("acct", "acct:e3", {raw_part("1", 500)}, std::nullopt));
  EXPECT_EQ(f.n("SELECT count(*) FROM google_warm"), 2);
}

TEST(GoogleManifest, EmptyMessageStillDropsThePlaceholderAndRecordsItsWarmth) {
  Fixture f;
  ORVEL_ASSERT_OK(
      f.s.intake().google_manifest("acct", "acct:e1", {}, WarmNote{"acct:c", "gmail-manifest", 0}));
  EXPECT_EQ(f.parts("acct:e1"), "");
  EXPECT_EQ(f.n("SELECT bytes FROM google_warm WHERE entry='acct:e1'"), 0);
}

TEST(GoogleManifest, StoringTheMessageEndsItsSizeDeferral) {
  Fixture f;
  ORVEL_ASSERT_OK(f.s.connection().execute(
      "INSERT INTO google_warm_skip "
      "VALUES('acct','acct:e1','acct:c',10),('acct','acct:e2','acct:c',10)"));
  ORVEL_ASSERT_OK(
      f.s.intake().google_manifest("acct", "acct:e1", {raw_part("1", 20)}, std::nullopt));
  EXPECT_EQ(f.n("SELECT count(*) FROM google_warm_skip WHERE entry='acct:e1'"), 0);
  EXPECT_EQ(f.n("SELECT count(*) FROM google_warm_skip WHERE entry='acct:e2'"), 1);
}

TEST(GoogleManifest, AResolvedEntryIsRefusedAndKeepsItsParts) {
  Fixture f;
  ORVEL_ASSERT_OK(f.s.intake().google_manifest(
      "acct", "acct:e1", {text_part("1", "text/plain", "a", "a")}, std::nullopt));
  auto again = f.s.intake().google_manifest("acct", "acct:e1",
                                            {text_part("1", "text/plain", "b", "b")}, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "manifest already resolved or entry gone");
  EXPECT_EQ(f.parts("acct:e1"), "1:text/plain:-:1:1:a:a");

  auto gone = f.s.intake().google_manifest("acct", "acct:nobody", {}, std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "manifest already resolved or entry gone");
}

TEST(GoogleManifest, TwoPlaceholdersAreRefusedAndBothStay) {
  Fixture f;
  ORVEL_ASSERT_OK(f.s.connection().execute(
      "INSERT INTO parts "
      "VALUES('acct','acct:e1','gmail-complex','message/rfc822',NULL,0,1,NULL,NULL)"));
  auto r = f.s.intake().google_manifest("acct", "acct:e1", {raw_part("1", 3)}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "manifest already resolved or entry gone");
  EXPECT_EQ(f.parts("acct:e1"),
            "gmail-complex:message/rfc822:-:0:1:-:-|gmail-manifest:application/json:-:0:1:-:-");
}

// HTML stored without its descriptor row is the older form: the message is
// stored again in full, old parts and all replaced.
TEST(GoogleManifest, OlderStoredHtmlIsReplacedInFull) {
  Fixture f;
  auto& c = f.s.connection();
  ORVEL_ASSERT_OK(c.execute("DELETE FROM parts WHERE entry='acct:e1'"));
  ORVEL_ASSERT_OK(
      c.execute("INSERT INTO parts VALUES('acct','acct:e1','1','text/html',NULL,3,1,CAST('old' AS "
                "BLOB),'old'),"
                "('acct','acct:e1','9','text/plain',NULL,3,1,CAST('odd' AS BLOB),NULL)"));
  ORVEL_ASSERT_OK(f.s.intake().google_manifest(
      "acct", "acct:e1", {text_part("1", "text/html", "<b>new</b>", "new")}, std::nullopt));
  EXPECT_EQ(f.parts("acct:e1"), "1:text/html:-:10:1:<b>new</b>:new");
  EXPECT_EQ(f.n("SELECT count(*) FROM mime_descriptor WHERE entry='acct:e1' AND part='1'"), 1);
  EXPECT_EQ(f.n("SELECT bytes FROM body_cache_bytes"), 13);
}

TEST(GoogleManifest, PublishesWhenTheReadModelIsOn) {
  Fixture f;
  ORVEL_ASSERT_OK(f.s.enable_projection(0));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto before, f.s.read_model().version());
  ORVEL_ASSERT_OK(
      f.s.intake().google_manifest("acct", "acct:e1", {raw_part("1", 3)}, std::nullopt));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto after, f.s.read_model().version());
  EXPECT_GT(after, before);
}

// A negative stored warm total is no count: the operation fails, writing nothing.
TEST(GoogleManifest, NegativeWarmBytesAreAnError) {
  Fixture f;
  ORVEL_ASSERT_OK(f.s.connection().execute(
      "INSERT INTO google_warm VALUES('acct','acct:e2','acct:c','gmail-manifest',-5)"));
  auto r = f.s.intake().google_manifest("acct", "acct:e1", {raw_part("1", 3)},
                                        WarmNote{"acct:c", "gmail-manifest", 100});
  ASSERT_FALSE(r);
  EXPECT_EQ(f.parts("acct:e1"), "gmail-manifest:application/json:-:0:1:-:-");
}

// The disk fails while the message is written: the store error comes back and
// the message keeps its placeholder, with no part, descriptor or warm row.
TEST(GoogleManifest, FailingWriteLeavesNothing) {
  fault::AsDefault guard;
  Fixture f;
  auto image = raw_part("1", 5000);
  image.part.cid = "c@x";
  fault::arm({fault::Call::Write, "", SQLITE_FULL, 1, true});
  auto r = f.s.intake().google_manifest("acct", "acct:e1",
                                        {image, text_part("2", "text/html", "<p>x</p>", "x")},
                                        WarmNote{"acct:c", "gmail-manifest", 1u << 20});
  fault::disarm();
  EXPECT_GE(fault::counts().failed, 1u);
  ASSERT_FALSE(r);
  EXPECT_EQ(f.parts("acct:e1"), "gmail-manifest:application/json:-:0:1:-:-");
  EXPECT_EQ(f.n("SELECT count(*) FROM mime_descriptor WHERE entry='acct:e1'"), 0);
  EXPECT_EQ(f.n("SELECT count(*) FROM google_warm"), 0);
  EXPECT_EQ(f.n("SELECT bytes FROM body_cache_bytes"), 0);
  // Once the disk is sound again the message goes in whole.
  ORVEL_ASSERT_OK(f.s.intake().google_manifest("acct", "acct:e1", {image},
                                               WarmNote{"acct:c", "gmail-manifest", 1u << 20}));
  EXPECT_EQ(f.n("SELECT count(*) FROM google_warm"), 1);
}

// The message's stored HTML is read for structured markup as it goes in.
TEST(GoogleManifest, StoredHtmlIsScannedForMarkup) {
  Fixture f;
  const std::string html =
      R"(<script type="application/ld+json">{"@context":"http://schema.org","@type":"EmailMessage",)"
      R"("potentialAction":{"@type":"ViewAction","target":"https://shop.example/o/1","name":"Track"}}</script>)";
  ORVEL_ASSERT_OK(f.s.intake().google_manifest("acct", "acct:e1", {text_part("1", "text/html", html, "x")},
                                               std::nullopt));
  EXPECT_EQ(f.n("SELECT count(*) FROM markup_scan WHERE a='acct' AND entry='acct:e1'"), 1);
  EXPECT_EQ(f.n("SELECT count(*) FROM mail_markup WHERE a='acct' AND entry='acct:e1'"), 1);
  // A message without HTML is marked scanned with no facts.
  ORVEL_ASSERT_OK(f.s.intake().google_manifest("acct", "acct:e2", {raw_part("1", 3)}, std::nullopt));
  EXPECT_EQ(f.n("SELECT count(*) FROM markup_scan WHERE a='acct' AND entry='acct:e2'"), 1);
  EXPECT_EQ(f.n("SELECT count(*) FROM mail_markup WHERE a='acct' AND entry='acct:e2'"), 0);
}

}  // namespace google_manifest_test
}  // namespace orvel_store
