#include "orvel_store/mesh_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace mesh_records_test {

struct Profile : testing::StartedProfile {
  explicit Profile(bool read_model = false)
      : StartedProfile("INSERT INTO accounts VALUES('a','Work','imap','Me','me@x',0,'folders',1);") {
    auto mesh = s.schema_steps().init_mesh_store();
    EXPECT_TRUE(mesh) << mesh.error().message();
    if (read_model) {
      auto on = s.enable_projection(0);
      EXPECT_TRUE(on) << on.error().message();
    }
  }

  // A submission of account 'a' in `state`; its id.
  std::int64_t submission(const std::string& state) {
    run("INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,reply) VALUES('a','" + state +
        "',0,'<" + state + "@x>','{}',x'00','[\"ann@x.example\"]','me@x','Me',0)");
    return count("SELECT max(id) FROM submission");
  }
  std::string state(std::int64_t id) { return text("SELECT state FROM submission WHERE id=" + std::to_string(id)); }
};

TEST(LeadRecords, ReadTheStoredLeadAndTerm) {
  Profile p;
  auto none = led(p.s, "a");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  p.run("INSERT INTO mesh_account VALUES('a','server-2',7),('b','server-3',0)");
  struct Case {
    const char* account;
    std::optional<repl::Led> want;
  };
  for (const Case& c : {Case{"a", repl::Led{7, "server-2"}}, Case{"b", repl::Led{0, "server-3"}},
                        Case{"nobody", std::nullopt}}) {
    SCOPED_TRACE(c.account);
    auto got = led(p.s, c.account);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(LeadRecords, ANegativeTermIsNoRecord) {
  Profile p;
  p.run("INSERT INTO mesh_account VALUES('a','server-2',-1)");
  auto got = led(p.s, "a");
  ASSERT_FALSE(got);
  EXPECT_TRUE(std::holds_alternative<Error::Sql>(got.error().v)) << got.error().message();
}

// Held, claimed and already relayed sends become relayed; a send that was
// canceled or finished meanwhile, or that does not exist, keeps its state;
// with or without the read model.
TEST(RelayedSends, MarkingFollowsTheSubmissionsState) {
  struct Case {
    const char* state;
    bool marked;
  };
  for (const bool read_model : {false, true}) {
    for (const Case& c : {Case{"held", true}, Case{"submitting", true}, Case{"relayed", true},
                          Case{"canceled", false}, Case{"accepted", false}, Case{"unconfirmed", false},
                          Case{"rejected", false}}) {
      SCOPED_TRACE(std::string(c.state) + (read_model ? ", read model on" : ""));
      Profile p(read_model);
      const std::int64_t id = p.submission(c.state);
      auto r = mark_relayed(p.s, id, "lead-1");
      if (c.marked) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(p.state(id), "relayed");
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error(Error::Invalid{"send no longer held"}));
        EXPECT_EQ(p.state(id), c.state);
      }
      // Nothing is left open.
      EXPECT_TRUE(sqlite3_get_autocommit(p.c.get()));
    }
  }
  Profile p;
  auto unknown = mark_relayed(p.s, 999, "lead-1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), Error(Error::Invalid{"send no longer held"}));
}

TEST(RelayedSends, AnEmptyLeadIsRefusedBeforeAnythingIsWritten) {
  Profile p;
  const std::int64_t id = p.submission("held");
  auto r = mark_relayed(p.s, id, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error(Error::Invalid{"missing sending server"}));
  EXPECT_EQ(p.state(id), "held");
}

}  // namespace mesh_records_test
}  // namespace orvel_store
