#include "orvel_store/draft_remote.hpp"

#include <gtest/gtest.h>

#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace draft_remote_test {

using draft_remote::DraftRemote;

TEST(DraftRemoteRead, ReadsEveryColumnAndNoRowIsNone) {
  testing::TempDir tmp;
  auto s = Store::create(tmp.path(), std::nullopt, false);
  ASSERT_TRUE(s) << s.error().message();
  auto r = s->connection().batch(R"sql(
INSERT INTO accounts VALUES('a','Account','imap','Me',NULL,0,'folders',1);
INSERT INTO draft_remote(id,a) VALUES('fresh','a');
INSERT INTO draft_remote VALUES('full','a','srv-1','e-1','<m@x>',7,1000,'conflict',2000,3,4000,'offline',1,'e-2','mk');
)sql");
  ASSERT_TRUE(r) << r.error().message();

  struct Case {
    const char* name;
    const char* id;
    std::optional<DraftRemote> want;
  };
  DraftRemote fresh;
  fresh.account = "a";
  fresh.state = "pending";  // the column defaults
  const DraftRemote full{"a", "srv-1", "e-1", "<m@x>", 7, 1000, "conflict", 2000, 3, 4000, "offline", true, "e-2",
                         "mk"};
  const std::vector<Case> cases = {
      {"a new row has the defaults", "fresh", fresh},
      {"every column in place", "full", full},
      {"no row", "missing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = s->draft_remote(c.id);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace draft_remote_test
}  // namespace orvel_store
