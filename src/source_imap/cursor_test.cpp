#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "source_imap/cursor.hpp"

namespace source_imap {
namespace {

using orvel_source::SourceError;

TEST(Cursor, ContinuationsParseOrAreInvalid) {
  struct Case {
    std::string text;
    std::optional<Cursor> cursor;  // none: InvalidCheckpoint
  };
  const std::vector<Case> cases = {
      {"7:100:40", Cursor{7, 100, 40, 0, 0}},
      {"+7:100:40", Cursor{7, 100, 40, 0, 0}},
      {"7:100:100", Cursor{7, 100, 100, 0, 0}},
      {"7:0:0", Cursor{7, 0, 0, 0, 0}},
      {"4294967295:0:0", Cursor{4294967295u, 0, 0, 0, 0}},
      {"7:100:40:f:4294967296:250", Cursor{7, 100, 40, 4294967296u, 250}},
      {"7:100:40:f:0:4294967295", Cursor{7, 100, 40, 0, 4294967295u}},
      {"7:100:40:f:18446744073709551615:1", Cursor{7, 100, 40, 18446744073709551615u, 1}},
      {"7:100:0:f:+5:+9", Cursor{7, 100, 0, 5, 9}},
      {"7:100:101", std::nullopt},
      {"7:100", std::nullopt},
      {"7", std::nullopt},
      {"", std::nullopt},
      {"7:100:40:", std::nullopt},
      {"7:100:40:f", std::nullopt},
      {"7:100:40:f:1", std::nullopt},
      {"7:100:40:f:1:2:3", std::nullopt},
      {"7:100:40:f:1:2:", std::nullopt},
      {"7:100:40:g:1:2", std::nullopt},
      {"7:100:40:F:1:2", std::nullopt},
      {"7:100:40:f::2", std::nullopt},
      {"7:100:40:f:1:", std::nullopt},
      {"7:100:40:f:18446744073709551616:2", std::nullopt},
      {"7:100:40:f:1:4294967296", std::nullopt},
      {"4294967296:0:0", std::nullopt},
      {"-7:100:40", std::nullopt},
      {"+:100:40", std::nullopt},
      {"7::40", std::nullopt},
      {"7:100:4x", std::nullopt},
      {" 7:100:40", std::nullopt},
      {"retry", std::nullopt},
      {"retry ", std::nullopt},
      {"partial:7:100:40", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = Cursor::parse(c.text);
    if (c.cursor) {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, *c.cursor);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), SourceError(SourceError::InvalidCheckpoint{}));
    }
  }
}

TEST(Cursor, APullStartsFromItsContinuationWhenItStillHolds) {
  struct Case {
    std::string name;
    std::optional<std::string> continuation;
    uint32_t uidvalidity;
    std::optional<uint64_t> highest_modseq;
    std::optional<Cursor> cursor;  // none: InvalidCheckpoint
  };
  const std::vector<Case> cases = {
      {"no continuation", std::nullopt, 7, 55, Cursor{7, 0, 0, 55, 0}},
      {"retry is no continuation", "retry", 7, 55, Cursor{7, 0, 0, 55, 0}},
      {"retry with a blank is parsed", "retry ", 7, 55, std::nullopt},
      {"another UIDVALIDITY starts again", "9:50:0", 10, std::nullopt, Cursor{10, 0, 0, 0, 0}},
      {"plain takes the current modseq", "7:100:40", 7, 55, Cursor{7, 100, 40, 55, 0}},
      {"plain without modseq", "7:100:40", 7, std::nullopt, Cursor{7, 100, 40, 0, 0}},
      {"flag pass keeps its modseq", "7:100:40:f:30:250", 7, 55, Cursor{7, 100, 40, 30, 250}},
      {"unreadable", "7:100:101", 7, 55, std::nullopt},
      {"unreadable of another UIDVALIDITY", "9:x:0", 7, 55, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string_view> continuation =
        c.continuation ? std::optional<std::string_view>(*c.continuation) : std::nullopt;
    const auto cursor = pull_cursor(continuation, c.uidvalidity, c.highest_modseq);
    if (c.cursor) {
      ASSERT_TRUE(cursor);
      EXPECT_EQ(*cursor, *c.cursor);
    } else {
      ASSERT_FALSE(cursor);
      EXPECT_EQ(cursor.error(), SourceError(SourceError::InvalidCheckpoint{}));
    }
  }
}

TEST(Cursor, TextsAreWrittenExactly) {
  EXPECT_EQ(plain_text(7, 100, 40), "7:100:40");
  EXPECT_EQ(plain_text(7, 100, 0), "7:100:0");
  EXPECT_EQ(flag_text(7, 100, 40, 4294967296u, 250), "7:100:40:f:4294967296:250");
  EXPECT_EQ(flag_text(7, 100, 0, 0, kFlagsDone), "7:100:0:f:0:4294967295");
  EXPECT_EQ(checkpoint_text(7, 100, 55), "7:100:55");
  EXPECT_EQ(checkpoint_text(7, 100, 0), "7:100:0");
  EXPECT_EQ(checkpoint_text(7, 100, std::nullopt), "7:100");
  EXPECT_EQ(empty_checkpoint(7), "7:0");
  EXPECT_EQ(checkpoint_text(4294967295u, 4294967295u, 18446744073709551615u),
            "4294967295:4294967295:18446744073709551615");
}

TEST(Cursor, WrittenContinuationsParseBackToTheirValues) {
  const std::vector<Cursor> cursors = {
      {7, 100, 40, 0, 0}, {0, 0, 0, 0, 0}, {4294967295u, 4294967295u, 4294967295u, 18446744073709551615u, 1},
      {7, 100, 0, 30, kFlagsDone}};
  for (const Cursor& c : cursors) {
    const std::string text = c.flag_after != 0 ? flag_text(c.uidvalidity, c.top, c.next, c.flag_modseq, c.flag_after)
                                               : plain_text(c.uidvalidity, c.top, c.next);
    SCOPED_TRACE(text);
    const auto parsed = Cursor::parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, c);
  }
}

TEST(Cursor, AFinishedPassRecordsTheModseqItStartedFrom) {
  EXPECT_EQ((Cursor{7, 100, 0, 30, 250}.modseq_to_record(55)), 30u);
  EXPECT_EQ((Cursor{7, 100, 0, 0, 250}.modseq_to_record(55)), std::nullopt);
  EXPECT_EQ((Cursor{7, 100, 0, 55, 0}.modseq_to_record(40)), 40u);
  EXPECT_EQ((Cursor{7, 100, 0, 55, 0}.modseq_to_record(std::nullopt)), std::nullopt);
}

TEST(Cursor, TheLastUidComesFromAnyTextOfTheCurrentUidvalidity) {
  struct Case {
    std::optional<std::string> continuation, checkpoint;
    uint32_t last;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "partial:7:100:40", 0},
      {std::nullopt, "8:100:0", 0},
      {std::nullopt, "7:100:0", 100},
      {std::nullopt, "7:100", 100},
      {std::nullopt, "7:0", 0},
      {std::nullopt, "gmail-labels", 0},
      {std::nullopt, "7", 0},
      {std::nullopt, "7:x", 0},
      {std::nullopt, std::nullopt, 0},
      {"7:90:0", "7:100:5", 90},
      {"8:90:0", "7:100:5", 0},
      {"7:90:40:f:3:4", std::nullopt, 90},
      {"+7:+90", std::nullopt, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.continuation.value_or("-") + " " + c.checkpoint.value_or("-"));
    const auto view = [](const std::optional<std::string>& s) {
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    EXPECT_EQ(last_uid(view(c.continuation), view(c.checkpoint), 7), c.last);
  }
}

TEST(Cursor, TheUnchangedTestReadsTheFirstAndThirdPieces) {
  struct Case {
    std::string checkpoint;
    bool gmail;
    bool unchanged;
  };
  const std::vector<Case> cases = {
      {"7:100:55", false, true},
      {"7:100:55", true, true},
      {"7:x:55", false, true},
      {"7:100:55:x", false, true},
      {"7:100:55:x", true, false},
      {"7:100:55:", true, false},
      {"7:100:54", false, false},
      {"8:100:55", false, false},
      {"7:100", false, false},
      {"partial:7:100:55", false, false},
      {"gmail-labels", true, false},
      {"+7:100:+55", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.checkpoint + (c.gmail ? " gmail" : ""));
    EXPECT_EQ(unchanged(c.checkpoint, 7, 55, c.gmail), c.unchanged);
  }
}

TEST(Cursor, AHeadOnlyPullKeepsAFlagPassOfTheSameUidvalidity) {
  struct Case {
    std::optional<std::string> continuation;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"+7:100:40:f:+30:250", "7:100:40:f:30:250"},
      {"8:100:40:f:30:250", "7:120:0"},
      {"7:100:40", "7:120:0"},
      {"7:100:101:f:30:250", "7:120:0"},
      {std::nullopt, "7:120:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.continuation.value_or("-"));
    const std::optional<std::string_view> view =
        c.continuation ? std::optional<std::string_view>(*c.continuation) : std::nullopt;
    EXPECT_EQ(head_continuation(view, 7, 120), c.text);
  }
}

}  // namespace
}  // namespace source_imap
