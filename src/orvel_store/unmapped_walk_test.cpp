#include "orvel_store/unmapped_walk.hpp"

#include <gtest/gtest.h>

#include <string>

#include "orvel_testing/temp_dir.hpp"

namespace orvel_store {
namespace unmapped_walk_test {

std::int64_t pragma(Connection& c, const std::string& name) {
  auto v = c.query_one<std::int64_t>("PRAGMA " + name);
  EXPECT_TRUE(v);
  return v ? *v : -1;
}

struct Files {
  orvel_testing::TempDir dir;
  std::string path = (dir.path() / "walk.db").string();
  Files() {
    auto w = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(w);
    EXPECT_TRUE(
        w->batch("CREATE TABLE t(v); WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v+1 FROM n "
                 "WHERE v<2000) INSERT INTO t SELECT v FROM n"));
  }
  Connection reader() {
    auto r = Connection::open(path, SQLITE_OPEN_READONLY);
    EXPECT_TRUE(r);
    return std::move(*r);
  }
};

TEST(UnmappedWalk, ReadsWithoutTheMappingInASmallCacheAndSetsBothBack) {
  struct Case {
    std::int64_t mmap;
    std::string cache;        // as set before the walk
    std::int64_t cache_read;  // as PRAGMA cache_size reads it
    std::int64_t during;      // the cache size during the walk
  };
  const Case cases[] = {
      {268435456, "-32768", -32768, -UnmappedWalk::kWalkCacheKiB},
      {0, "-32768", -32768, -UnmappedWalk::kWalkCacheKiB},
      // A cache no larger than the walk's, or counted in pages, stays.
      {268435456, "-1024", -1024, -1024},
      {268435456, "100", 100, 100},
  };
  Files files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cache);
    Connection r = files.reader();
    ASSERT_TRUE(
        r.batch("PRAGMA mmap_size=" + std::to_string(c.mmap) + "; PRAGMA cache_size=" + c.cache));
    {
      UnmappedWalk walk(r);
      EXPECT_EQ(pragma(r, "mmap_size"), 0);
      EXPECT_EQ(pragma(r, "cache_size"), c.during);
      EXPECT_EQ(*r.query_one<std::int64_t>("SELECT sum(v) FROM t"), 2001000);
    }
    EXPECT_EQ(pragma(r, "mmap_size"), c.mmap);
    EXPECT_EQ(pragma(r, "cache_size"), c.cache_read);
    EXPECT_EQ(*r.query_one<std::int64_t>("SELECT count(*) FROM t"), 2000);
  }
}

}  // namespace unmapped_walk_test
}  // namespace orvel_store
