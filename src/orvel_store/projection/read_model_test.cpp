#include <gtest/gtest.h>

#include <string>

#include "orvel_store/pages_testing.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {
namespace read_model_test {

using testing::Pages;

bool archive_colored(Store& s) {
  auto c = s.read_model().catalog();
  EXPECT_TRUE(c) << c.error().message();
  if (!c) return false;
  for (const auto& b : c->boxes)
    if (b.id == "acct:archive") return b.color.has_value();
  ADD_FAILURE() << "no archive box";
  return false;
}

// The catalog reads box colours only where their table exists. The stores
// learn which tables exist when they open; a table made or dropped later, on
// the store's own connection or on another, is seen at the next read.
TEST(ReadModelSchemaFacts, FollowTablesMadeOrDroppedAfterOpen) {
  Pages p;
  p.run("DROP TABLE IF EXISTS label_color");
  auto reader = Store::open(p.tmp.path(), false);
  ASSERT_TRUE(reader) << reader.error().message();

  struct Case {
    const char* name;
    std::string sql;
    bool colored;
  };
  const Case cases[] = {
      {"no table at open", "", false},
      {"table made after open",
       "CREATE TABLE label_color(a TEXT NOT NULL,id TEXT NOT NULL,bg TEXT NOT NULL,fg TEXT NOT "
       "NULL,PRIMARY KEY(a,id)) WITHOUT ROWID;"
       "INSERT INTO label_color VALUES('acct','acct:archive','#000','#fff')",
       true},
      {"table dropped again", "DROP TABLE label_color", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.sql.empty()) p.run(c.sql);
    EXPECT_EQ(archive_colored(p.s), c.colored);
    EXPECT_EQ(archive_colored(*reader), c.colored);
  }
}

}  // namespace read_model_test
}  // namespace orvel_store
