#include "source_gmail/gmail.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

#include "source_gmail/testing.hpp"

namespace source_gmail {
namespace {

namespace asio = boost::asio;
using orvel_source::CollectionRole;

template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context ctx;
  auto done = asio::co_spawn(ctx, std::move(op), asio::use_future);
  ctx.run();
  return done.get();
}

std::unique_ptr<Gmail> acct7(std::vector<ReplicaEntry> entries = {}) {
  return Gmail::make(nullptr, "acct7", std::nullopt, std::move(entries));
}

ReplicaEntry entry(std::string id, int64_t date) {
  ReplicaEntry e;
  e.id = std::move(id);
  e.date_ms = date;
  return e;
}

const SourceError kGone{SourceError::Gone{}};
const SourceError kProtocol{SourceError::Protocol{}};

TEST(GmailIds, FormsOfTheAccount) {
  auto g = acct7();
  EXPECT_EQ(g->mid("m1x"), "acct7:g:m:m1x");
  EXPECT_EQ(mailbox("acct7", "INBOX"), "acct7:g:l:INBOX");
  EXPECT_EQ(conversation_id("acct7", "t9"), "acct7:g:t:t9");
  EXPECT_EQ(all_mail("acct7"), "acct7:g:all");
  // Not escaped, not checked.
  EXPECT_EQ(Gmail::make(nullptr, "a:b", std::nullopt, {})->mid("x.y"), "a:b:g:m:x.y");
}

TEST(GmailIds, NativeAndLabelId) {
  auto g = acct7();
  const std::string max(512, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> native;
    std::optional<SourceError> native_error;
    std::optional<SourceError> label_error;  // label_id of the same text
  };
  const std::vector<Case> cases = {
      {"message entry", "acct7:g:m:abc_DEF-09", "abc_DEF-09", std::nullopt, kProtocol},
      {"empty rest", "acct7:g:m:", std::nullopt, kProtocol, kProtocol},
      {"other account", "acct8:g:m:abc", std::nullopt, kGone, kProtocol},
      {"label of this account", "acct7:g:l:abc", std::nullopt, kGone, std::nullopt},
      {"dot in the id", "acct7:g:m:a.b", std::nullopt, kProtocol, kProtocol},
      {"512 bytes", "acct7:g:m:" + max, max, std::nullopt, kProtocol},
      {"513 bytes", "acct7:g:m:" + max + "a", std::nullopt, kProtocol, kProtocol},
      {"shorter than the prefix", "acct7:g", std::nullopt, kGone, kProtocol},
      {"prefix in another case", "ACCT7:g:m:abc", std::nullopt, kGone, kProtocol},
      {"account is a prefix of another", "acct77:g:m:abc", std::nullopt, kGone, kProtocol},
      {"all mail", "acct7:g:all", std::nullopt, kGone, kProtocol},
      {"label of another account", "acct8:g:l:INBOX", std::nullopt, kGone, kProtocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = g->native(c.text);
    if (c.native) {
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, *c.native);
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error(), *c.native_error);
    }
    auto l = g->label_id(c.text);
    if (c.label_error) {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error(), *c.label_error);
    } else {
      ASSERT_TRUE(l);
      EXPECT_EQ(*l, "abc");
    }
  }
  auto inbox = g->label_id("acct7:g:l:INBOX");
  ASSERT_TRUE(inbox);
  EXPECT_EQ(*inbox, "INBOX");
}

TEST(GmailIds, QueryKeepsPairsInOrder) {
  auto q = query({{"q", "a b&c"}, {"maxResults", "20"}, {"q", "again"}});
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"q", "a b&c"}));
  EXPECT_EQ(q[1].first, "maxResults");
  EXPECT_EQ(q[2].second, "again");
  EXPECT_TRUE(query({}).empty());
}

TEST(GmailIds, MetadataQueries) {
  auto one = headers(false);
  auto thread = headers(true);
  ASSERT_EQ(one.size(), 25u);
  ASSERT_EQ(thread.size(), 25u);
  EXPECT_EQ(one[0], (std::pair<std::string, std::string>{"format", "metadata"}));
  EXPECT_EQ(one[1].first, "fields");
  EXPECT_EQ(one[1].second,
            "id,threadId,historyId,labelIds,internalDate,sizeEstimate,snippet,payload(mimeType,"
            "filename,headers)");
  EXPECT_EQ(thread[1].second, "messages(" + one[1].second + ")");
  EXPECT_EQ(one[2], (std::pair<std::string, std::string>{"metadataHeaders", "Message-ID"}));
  EXPECT_EQ(one[12].second, "From");
  EXPECT_EQ(one[22].second, "Authentication-Results");
  EXPECT_EQ(one[24].second, "Content-Disposition");
  for (size_t i = 0; i < one.size(); ++i) {
    SCOPED_TRACE(i);
    if (i >= 2) {
      EXPECT_EQ(one[i].first, "metadataHeaders");
    }
    if (i != 1) {
      EXPECT_EQ(one[i], thread[i]);
    }
  }
}

TEST(GmailIds, CollectionRoles) {
  struct Case {
    const char* label;
    bool system;
    CollectionRole role;
  };
  const std::vector<Case> cases = {
      {"INBOX", false, CollectionRole::Inbox},
      {"TRASH", true, CollectionRole::Trash},
      {"DRAFT", false, CollectionRole::Drafts},
      {"STARRED", false, CollectionRole::Flagged},
      {"SPAM", false, CollectionRole::Junk},
      {"SENT", false, CollectionRole::Sent},
      {"IMPORTANT", false, CollectionRole::Important},
      {"UNREAD", false, CollectionRole::Unread},
      {"CATEGORY_", false, CollectionRole::Category},
      {"CATEGORY_SOCIAL", true, CollectionRole::Category},
      {"CATEGORY", false, CollectionRole::Custom},
      {"CATEGORY", true, CollectionRole::System},
      {"inbox", false, CollectionRole::Custom},
      {"inbox", true, CollectionRole::System},
      {"CHAT", true, CollectionRole::System},
      {"Label_5", false, CollectionRole::Custom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto col = collection("acct7", c.label, "Name", c.system);
    EXPECT_EQ(col.id, std::string("acct7:g:l:") + c.label);
    EXPECT_EQ(col.name, "Name");
    EXPECT_EQ(col.role, c.role);
  }
}

TEST(Gmail, MakeKeysEntriesAndKeepsTheLaterOfTwo) {
  auto g = acct7({entry("acct7:g:m:b", 1), entry("acct7:g:m:a", 2), entry("acct7:g:m:b", 3)});
  auto held = run([&]() -> asio::awaitable<Entries> {
    auto e = co_await g->entries.lock();
    co_return *e;
  }());
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held.begin()->first, "acct7:g:m:a");
  EXPECT_EQ(held.at("acct7:g:m:b").date_ms, 3);
  EXPECT_TRUE(g->first_chunk.load());
  EXPECT_EQ(g->account(), "acct7");
  EXPECT_EQ(g->expected(), std::nullopt);
}

TEST(Gmail, SlotsStartEmpty) {
  auto g = Gmail::make(nullptr, "acct7", "me@example.com", {});
  EXPECT_EQ(g->expected(), std::optional<std::string>("me@example.com"));
  bool empty = run([&]() -> asio::awaitable<bool> {
    bool all = !(*co_await g->latest_history.lock()).has_value();
    all = all && !(*co_await g->message_total.lock()).has_value();
    all = all && !(*co_await g->relisting.lock()).has_value();
    all = all && !(*co_await g->front_generation.lock()).has_value();
    all = all && (*co_await g->known_labels.lock()).empty();
    all = all && (*co_await g->entries.lock()).empty();
    co_return all;
  }());
  EXPECT_TRUE(empty);
}

TEST(Gmail, ErasedRemovesOnceAndNotesOneChange) {
  auto g = acct7({entry("acct7:g:m:m1", 1), entry("acct7:g:m:m2", 2)});
  auto changes = run([&]() -> asio::awaitable<std::vector<Change>> {
    auto held = co_await g->entries.lock();
    std::vector<Change> out;
    g->erased(*held, "m1", out);
    g->erased(*held, "m1", out);
    g->erased(*held, "absent", out);
    EXPECT_EQ(held->size(), 1u);
    EXPECT_TRUE(held->contains("acct7:g:m:m2"));
    co_return out;
  }());
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], Change(Change::RemoveEntry{"acct7:g:m:m1"}));
}

}  // namespace
}  // namespace source_gmail
