#include <gtest/gtest.h>

#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/body_cache.hpp"
#include "orvel_store/intake/intake.hpp"

namespace orvel_store {
namespace body_cache_batch_test {

using namespace orvel_store::testing;

using Bodies = std::vector<std::pair<std::string, FetchedPart>>;

orvel_source::Part inline_part(const std::string& id) {
  return orvel_source::Part{id, "text/plain", std::nullopt, std::nullopt, std::nullopt,
                            5, false, true};
}

// Two inbox messages of acct, with parts 1 and 2 each.
Store two_messages(const std::filesystem::path& dir) {
  Store s = profile_with_account(dir);
  std::vector<Change> changes{conversation("acct:c", "T", 1)};
  for (const char* id : {"acct:e", "acct:f"}) {
    auto e = entry(id, "acct:c", 1, {"acct:inbox"});
    e.parts = {inline_part("1"), inline_part("2")};
    changes.push_back(Change::Entry{std::move(e)});
  }
  EXPECT_TRUE(s.intake().ingest_target("acct", changes));
  return s;
}

std::string stored(Connection& c) {
  auto got = c.query_one<std::string>(
      "SELECT coalesce(group_concat(entry||'/'||id||'='||coalesce(hex(original),'-')||'/'||"
      "coalesce(readable,'-'),' '),'')||' bytes='||"
      "coalesce((SELECT bytes FROM body_cache_bytes),0) FROM (SELECT * FROM parts ORDER BY "
      "entry,id)");
  EXPECT_TRUE(got) << got.error().message();
  return got ? *got : std::string();
}

// The batch stores what one cache_body call per part stores, in the same
// order, keeps or declines each part against the budget in turn, and keeps
// the parts before one that is refused.
TEST(CacheBodies, AsOneCallPerPart) {
  const std::string big(kMaxPartBody + 1, 'x');
  struct Case {
    std::string name;
    std::int64_t used;  // what the cache already holds
    Bodies bodies;
    std::uint64_t kept;
    std::string error;  // empty when the batch succeeds
  };
  const std::vector<Case> cases = {
      {"nothing", 0, {}, 0, ""},
      {"all fit",
       0,
       {{"acct:e", {"1", "hello", "hi"}},
        {"acct:f", {"2", std::string("\0b", 2), std::nullopt}},
        {"acct:e", {"2", "", ""}}},
       3,
       ""},
      {"the budget declines one and takes a smaller one after it",
       kMaxCacheBodies - 6,
       {{"acct:e", {"1", "hello", std::nullopt}},
        {"acct:e", {"2", "world", std::nullopt}},
        {"acct:f", {"1", "x", std::nullopt}}},
       2,
       ""},
      {"a part over the limit keeps the ones before it",
       0,
       {{"acct:e", {"1", "a", std::nullopt}},
        {"acct:f", {"1", big, std::nullopt}},
        {"acct:f", {"2", "b", std::nullopt}}},
       0,
       "body too large"},
      {"a part the entry does not list keeps the ones before it",
       0,
       {{"acct:e", {"1", "a", std::nullopt}},
        {"acct:f", {"9", "b", std::nullopt}},
        {"acct:f", {"2", "c", std::nullopt}}},
       0,
       "body binding changed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir one_dir, batch_dir;
    Store one = two_messages(one_dir.path());
    Store batch = two_messages(batch_dir.path());
    for (Store* s : {&one, &batch})
      ASSERT_TRUE(s->connection().execute("UPDATE body_cache_bytes SET bytes=?1", k.used));

    std::uint64_t kept_one = 0;
    std::string error_one;
    for (const auto& [entry, part] : k.bodies) {
      std::optional<std::string_view> readable;
      if (part.readable) readable = *part.readable;
      auto r = one.intake().cache_body("acct", entry, part.id, part.original, readable);
      if (!r) {
        error_one = r.error().message();
        break;
      }
      kept_one += *r ? 1 : 0;
    }
    EXPECT_EQ(error_one, k.error);

    auto r = batch.intake().cache_bodies("acct", k.bodies);
    if (k.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, k.kept);
      EXPECT_EQ(kept_one, k.kept);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), k.error);
    }
    EXPECT_EQ(stored(batch.connection()), stored(one.connection()));
    EXPECT_TRUE(sqlite3_get_autocommit(batch.connection().get()));
  }
}

}  // namespace body_cache_batch_test
}  // namespace orvel_store
