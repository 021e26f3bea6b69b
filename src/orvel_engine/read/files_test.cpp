// The file finder's arm, through the dispatch inside a snapshot as the query
// threads call it: the text's bound, the clamp of the limit, the pages and
// their cursor, and a cursor that does not read.

#include "orvel_engine/read/files.hpp"

#include <gtest/gtest.h>

#include <string>

#include "orvel_api/files.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/read/testing.hpp"
#include "orvel_store/pages_testing.hpp"
#include "orvel_store/search/searcher.hpp"

namespace orvel_engine::read {
namespace files_test {

using orvel_api::answer::Answer;
using orvel_api::fault::Fault;
using orvel_store::testing::kNow;
using testing::parse;

// Conversation "c" of one message holding `files` pdf files, parts "1", "2" ...
struct Rig {
  orvel_store::testing::Pages p;
  Meta meta{std::make_shared<ReadFlags>()};
  ThreadState own;

  explicit Rig(int files) {
    p.thread("c", kNow - 1000);
    p.run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(files) +
          ") INSERT INTO parts SELECT 'acct','c.1',i,'application/pdf','f'||i||'.pdf',10,1,NULL,NULL FROM n");
    p.publish();
    for (;;) {
      auto left = p.s.searcher().index_dirty(1000);
      EXPECT_TRUE(left) << left.error().message();
      if (!left || *left == 0) break;
    }
  }

  Answered ask(const std::string& text) {
    auto command = parse(text);
    Context context{meta, false, own};
    return p.s.snapshot(
        [&](orvel_store::Store& s, std::uint64_t revision) { return dispatch(command, s, revision, context); });
  }

  orvel_api::files::FilePage page(std::string_view text, std::string after, std::uint64_t limit) {
    std::string command = R"({"Files":{"text":)";
    orvel_core::json::append_quoted(command, text);
    command += R"(,"scope":"","conversation":null,"after":)";
    if (after.empty()) {
      command += "null";
    } else {
      orvel_core::json::append_quoted(command, after);
    }
    command += R"(,"limit":)" + std::to_string(limit) + "}}";
    auto r = ask(command);
    EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error().message());
    if (!r) return {};
    const auto* got = std::get_if<Answer::FilePage>(&r->v);
    EXPECT_TRUE(got);
    return got ? got->value : orvel_api::files::FilePage{};
  }
};

TEST(FilesArm, TheLimitIsKeptWithinOneToTwoHundred) {
  struct Case {
    std::uint64_t limit;
    std::uint64_t asked;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{17, 17}, Case{200, 200}, Case{201, 200}, Case{500, 200}}) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(store_limit(parse(R"({"Files":{"text":"","scope":"","conversation":null,"after":null,"limit":)" +
                                std::to_string(c.limit) + "}}")),
              c.asked);
  }
  Rig rig(201);
  struct Page {
    std::uint64_t limit;
    std::size_t files;
  };
  for (const Page c : {Page{500, 200}, Page{0, 1}, Page{201, 200}, Page{3, 3}}) {
    SCOPED_TRACE(c.limit);
    const auto got = rig.page("", "", c.limit);
    EXPECT_EQ(got.files.size(), c.files);
    EXPECT_TRUE(got.next);
    EXPECT_EQ(got.total, 201u);
  }
}

TEST(FilesArm, PagesAfterTheFirstAreNotCounted) {
  Rig rig(3);
  const auto first = rig.page("", "", 2);
  ASSERT_EQ(first.files.size(), 2u);
  // Part ids in text order.
  EXPECT_EQ(first.files[0].part, "1");
  EXPECT_EQ(first.files[1].part, "2");
  EXPECT_EQ(first.total, 3u);
  ASSERT_TRUE(first.next);
  EXPECT_EQ(*first.next, R"([)" + std::to_string(kNow - 1000) + R"(,"acct","c.1","2"])");
  const auto second = rig.page("", *first.next, 2);
  ASSERT_EQ(second.files.size(), 1u);
  EXPECT_EQ(second.files[0].part, "3");
  EXPECT_FALSE(second.next);
  EXPECT_EQ(second.total, 0u);
  EXPECT_FALSE(second.capped);
  // Two files and a page of two: no following page.
  Rig two(2);
  const auto whole = two.page("", "", 2);
  EXPECT_EQ(whole.files.size(), 2u);
  EXPECT_FALSE(whole.next);
}

TEST(FilesArm, TheTextIsParsedAndBounded) {
  Rig rig(1);
  struct Case {
    std::string text;
    std::size_t files;
  };
  // Ages count from the engine's clock: the message is a second old.
  const Case cases[] = {
      {"", 1}, {"from:ann", 1}, {"from:bob", 0}, {"newer_than:1d", 1}, {"older_than:1d", 0},
      {std::string(1024, 'a'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(rig.page(c.text, "", 10).files.size(), c.files);
  }
  for (const std::string& refused :
       {R"({"Files":{"text":")" + std::string(1025, 'a') + R"(","scope":"","conversation":null,"after":null,"limit":5}})",
        std::string(R"({"Files":{"text":"","scope":"","conversation":null,"after":"[1,2]","limit":5}})"),
        std::string(R"({"Files":{"text":"","scope":"","conversation":null,"after":"","limit":5}})")}) {
    SCOPED_TRACE(refused.substr(0, 60));
    auto r = rig.ask(refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Fault(Fault::Invalid{}));
  }
}

}  // namespace files_test
}  // namespace orvel_engine::read
