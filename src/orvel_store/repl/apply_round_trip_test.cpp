#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "orvel_store/outbox.hpp"
#include "orvel_store/repl/lead_testing.hpp"
#include "orvel_store/repl/replication.hpp"
#include "orvel_store/repl/steps.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store::repl {
namespace apply_round_trip_test {
namespace {

using lead_testing::Lead;

// A server that holds nothing of the lead's account yet, with the read
// model on as on a running engine.
struct Follower : testing::StartedProfile {
  Follower() {
    auto projection = s.enable_projection(0);
    EXPECT_TRUE(projection) << projection.error().message();
  }

  // Asks for pages from where the copy stands, as the follower's engine
  // does, and applies each after it went through its packed form, until
  // the copy is at the lead's head. The number of pages it took.
  int follow(Lead& lead, std::size_t max_bytes) {
    for (int pages = 1; pages <= 40; ++pages) {
      auto position = s.repl().position("g");
      EXPECT_TRUE(position) << position.error().message();
      if (!position) return -1;
      const std::uint64_t after = *position ? (*position)->seq : 0;
      const std::optional<std::string> resume = *position ? (*position)->seed : std::nullopt;
      const Page built = lead.must(after, resume, max_bytes);
      auto packed = built.pack();
      EXPECT_TRUE(packed) << packed.error().message();
      if (!packed) return -1;
      auto page = Page::unpack(*packed, std::uint64_t{1} << 24);
      EXPECT_TRUE(page) << page.error().message();
      if (!page) return -1;
      auto applied = s.repl().apply("g", "follower", "lead", std::move(*page));
      EXPECT_TRUE(applied) << applied.error().message();
      if (!applied) return -1;
      auto now = s.repl().position("g");
      if (now && *now && !(*now)->seed && (*now)->seq == built.head) return pages;
    }
    ADD_FAILURE() << "the copy did not reach the lead's head";
    return -1;
  }
  Item snapshot(std::string_view id) {
    auto st = c.prepare(conversation_sql());
    EXPECT_TRUE(st) << st.error().message();
    if (!st) return {};
    auto item = conversation(*st, "g", id);
    EXPECT_TRUE(item) << item.error().message();
    return item ? std::move(*item) : Item{};
  }
};

// The stored bodies, part by part.
constexpr std::string_view kBodies =
    "SELECT group_concat(r,' ') FROM (SELECT "
    "entry||'/'||id||'='||coalesce(hex(original),'-')||'+'||"
    "coalesce(readable,'-') AS r FROM parts WHERE a='g' ORDER BY entry,id)";

void expect_same_copy(Lead& lead, Follower& f) {
  for (const char* id : {"c1", "c2", "c3"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(f.snapshot(id), lead.snapshot(id));
  }
  EXPECT_EQ(f.text(kBodies), lead.text(kBodies));
  EXPECT_EQ(f.text("SELECT name||' '||kind FROM accounts WHERE id='g'"), "G gmail");
}

// A new copy taken from a lead page by page, then a change the lead makes
// taken through its feed.
TEST(ApplyRoundTrip, AFollowerCopiesTheLeadAndFollowsItsFeed) {
  for (const std::size_t max_bytes : {std::size_t{1}, std::size_t{1} << 20}) {
    SCOPED_TRACE(max_bytes);
    Lead lead;
    {
      auto projection = lead.s.enable_projection(0);
      ASSERT_TRUE(projection) << projection.error().message();
    }
    Follower f;
    const int pages = f.follow(lead, max_bytes);
    if (max_bytes == 1) {
      EXPECT_GT(pages, 3);  // the seed took several pages
    } else {
      EXPECT_EQ(pages, 1);
    }
    expect_same_copy(lead, f);

    // The lead renames m1, reads m2 and drops c3.
    {
      auto tx = Transaction::begin(lead.c);
      ASSERT_TRUE(tx);
      ASSERT_TRUE(outbox::rebind(lead.c, "g", "m1", "n1"));
      ASSERT_TRUE(tx->commit());
    }
    lead.run(
        "UPDATE entries SET unread=0 WHERE a='g' AND id='m2';DELETE FROM conversations WHERE a='g' "
        "AND id='c3'");
    EXPECT_EQ(f.follow(lead, max_bytes) > 0, true);
    expect_same_copy(lead, f);
    EXPECT_EQ(
        f.text("SELECT group_concat(id) FROM (SELECT id FROM entries WHERE a='g' ORDER BY id)"),
        "m2,n1");
  }
}

}  // namespace
}  // namespace apply_round_trip_test
}  // namespace orvel_store::repl
