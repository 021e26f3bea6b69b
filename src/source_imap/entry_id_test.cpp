#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "source_imap/common.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/steps.hpp"

namespace source_imap {
namespace {

TEST(EntryId, DecimalNumbersTakeOnePlusAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<uint64_t> u32, u64;
  };
  const std::vector<Case> cases = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"+42", 42, 42},
      {"007", 7, 7},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", std::nullopt, 4294967296u},
      {"18446744073709551615", std::nullopt, 18446744073709551615u},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"-7", std::nullopt, std::nullopt},
      {"++7", std::nullopt, std::nullopt},
      {"7x", std::nullopt, std::nullopt},
      {" 7", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = decimal_u32(c.text);
    EXPECT_EQ(a ? std::optional<uint64_t>(*a) : std::nullopt, c.u32);
    EXPECT_EQ(decimal_u64(c.text), c.u64);
  }
}

TEST(EntryId, Base64IsUrlSafeWithoutPadding) {
  struct Case {
    std::string bytes, text;
  };
  const std::vector<Case> cases = {
      {"INBOX", "SU5CT1g"},
      {"", ""},
      {"a", "YQ"},
      {"ab", "YWI"},
      {"abc", "YWJj"},
      {"\xfb\xff\xbf", "-_-_"},
      {"\xff\xff", "__8"},
      {"Entw\xc3\xbcrfe/Alt", "RW50d8O8cmZlL0FsdA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(b64(c.bytes), c.text);
  }
}

TEST(EntryId, IdsAreWrittenInTheirForms) {
  EXPECT_EQ(folder_id("acct", "INBOX"), "acct:box:SU5CT1g");
  EXPECT_EQ(entry_id("acct:box:SU5CT1g", 7, 42), "acct:box:SU5CT1g:7:42");
  EXPECT_EQ(gmail_entry_id("acct", 123), "acct:gm:123");
  EXPECT_EQ(gmail_conversation_id("acct", 456), "acct:gmt:456");
}

TEST(EntryId, PlainIdsAreTakenApartFromTheirEnd) {
  struct Case {
    std::string id;
    bool ok;
    std::string folder;
    uint32_t uidvalidity = 0, uid = 0;
  };
  const std::vector<Case> cases = {
      {"a:b:box:SU5CT1g:7:42", true, "a:b:box:SU5CT1g", 7, 42},
      {"a:box:X:+7:+42", true, "a:box:X", 7, 42},
      {":7:42", true, "", 7, 42},
      {"a:box:X:-7:42", false},
      {"a:box:X:7x:42", false},
      {"a:box:X:7:", false},
      {"a:box:X:7:4294967296", false},
      {"7:42", false},
      {"42", false},
      {":", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto parts = split_entry_id(c.id);
    ASSERT_EQ(parts.has_value(), c.ok);
    if (!parts) continue;
    EXPECT_EQ(parts->folder, c.folder);
    EXPECT_EQ(parts->uidvalidity, c.uidvalidity);
    EXPECT_EQ(parts->uid, c.uid);
  }
}

TEST(EntryId, GmailIdsBelongToTheirAccount) {
  struct Case {
    std::string id;
    std::optional<uint64_t> msgid;
  };
  const std::vector<Case> cases = {
      {"A:gm:123", 123},
      {"A:gm:+123", 123},
      {"A:gm:18446744073709551615", 18446744073709551615u},
      {"A:gm:18446744073709551616", std::nullopt},
      {"A:gm:", std::nullopt},
      {"A:gm", std::nullopt},
      {"B:gm:123", std::nullopt},
      {"AB:gm:123", std::nullopt},
      {"A:gmt:123", std::nullopt},
      {"A:gm:12a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(gmail_msgid("A", c.id), c.msgid);
  }
}

TEST(EntryId, UidSetsKeepTheGivenOrder) {
  const std::vector<uint32_t> uids = {3, 1, 2};
  EXPECT_EQ(uid_set(uids), "3,1,2");
  EXPECT_EQ(uid_set({}), "");
}

TEST(Steps, ImapDaysCountFromTheEpochByFloor) {
  struct Case {
    int64_t ms;
    std::string day;
  };
  const std::vector<Case> cases = {
      {0, "01-Jan-1970"},
      {-1, "31-Dec-1969"},
      {1814400000, "22-Jan-1970"},
      {86399999, "01-Jan-1970"},
      {86400000, "02-Jan-1970"},
      {951782400000, "29-Feb-2000"},
      {1798675200000, "31-Dec-2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(imap_day(c.ms), c.day);
  }
}

TEST(Steps, AnUnreadableAnswerNamesItsStep) {
  using orvel_source::SourceError;
  const SourceError named = at_stage(SourceError::Protocol{}, "IMAP LIST", "mailbox");
  const auto* p = std::get_if<SourceError::Provider>(&named.v);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->value.kind, orvel_source::FailureKind::InvalidResponse);
  EXPECT_EQ(p->value.reason, "invalidResponse");
  EXPECT_EQ(p->value.domain, "client at IMAP LIST: mailbox");
  EXPECT_FALSE(p->value.status);
  EXPECT_FALSE(p->value.retry_after);
  for (const SourceError& other : {SourceError(SourceError::Gone{}), SourceError(SourceError::Offline{}),
                                   reply_problem("IMAP EXAMINE", "mailbox state")}) {
    EXPECT_EQ(at_stage(other, "IMAP LIST", "mailbox"), other);
  }
}

TEST(Steps, AStageReachesOnlyTheTaskCarryingADownload) {
  namespace asio = boost::asio;
  auto progress = std::make_shared<orvel_source::download::Progress>();
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await stage("IMAP LIST");  // no download: nothing happens
        co_await with_stage_progress(progress, []() -> asio::awaitable<void> {
          co_await stage("IMAP FETCH", orvel_source::download::Counts{3, 8});
        }());
      },
      asio::detached);
  io.run();
  const auto seen = progress->snapshot();
  EXPECT_EQ(seen.stage, "IMAP FETCH");
  ASSERT_TRUE(seen.counts);
  EXPECT_EQ(*seen.counts, (orvel_source::download::Counts{3, 8}));
}

}  // namespace
}  // namespace source_imap
