#include "source_synthetic/synthetic.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <string>
#include <vector>

namespace source_synthetic {
namespace {

namespace asio = boost::asio;
using orvel_core::Result;
using orvel_source::Change;
using orvel_source::Pending;
using orvel_source::SourceError;

constexpr uint32_t SEED = 20261125;
constexpr int64_t EPOCH = 1764072000000;
constexpr int32_t OFFSET = 3600;

template <class T>
Result<T, SourceError> run(Pending<T> op) {
  asio::io_context ctx;
  auto done = asio::co_spawn(ctx, std::move(op), asio::use_future);
  ctx.run();
  return done.get();
}

template <class T>
bool is(const Result<T, SourceError>& r) {
  return !r && std::holds_alternative<SourceError::InvalidCheckpoint>(r.error().v);
}

std::unique_ptr<Synthetic> personal() {
  return account(SEED, EPOCH, OFFSET, 1, "personal");
}

orvel_source::PullRequest req(std::optional<std::string> checkpoint,
                              std::optional<std::string> continuation, uint64_t limit) {
  return {"seed/v1", std::move(checkpoint), std::move(continuation), limit, false};
}

TEST(Synthetic, FiveAccountsHoldEveryThread) {
  const auto all = accounts(orvel_store::Demo{SEED, EPOCH, OFFSET, 1});
  ASSERT_EQ(all.size(), 5u);
  std::size_t threads = 0, boxes = 0;
  for (const auto& s : all) {
    threads += s->threads.size();
    boxes += s->mailboxes.size();
    for (const auto& t : s->threads) EXPECT_EQ(t.account, s->account.id);
  }
  EXPECT_EQ(threads, 261u);
  EXPECT_EQ(boxes, 27u);
  EXPECT_EQ(account(SEED, EPOCH, OFFSET, 1, "nobody"), nullptr);
  EXPECT_EQ(account(SEED, EPOCH, OFFSET, 1, "Personal"), nullptr);
}

TEST(Synthetic, Discover) {
  auto s = personal();
  ASSERT_NE(s, nullptr);
  auto d = run(s->discover());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->account, "personal");
  EXPECT_EQ(d->kind, "synthetic");
  EXPECT_EQ(d->stream, "seed/v1");
  EXPECT_EQ(d->collections.size(), s->mailboxes.size());
  EXPECT_EQ(d->identity.address, s->account.address);
  const std::vector<std::pair<orvel_source::Capability, bool>> caps = {
      {0, false}, {1, true}, {13, false}};
  EXPECT_EQ(d->capabilities, caps);
  EXPECT_TRUE(d->colors.empty());
}

TEST(Synthetic, PullPagesThroughEveryThread) {
  auto s = personal();
  std::optional<std::string> cont;
  std::size_t conversations = 0, pages = 0;
  for (;;) {
    auto page = run(s->pull(req(std::nullopt, cont, 1)));
    ASSERT_TRUE(page);
    ++pages;
    ASSERT_FALSE(page->changes.empty());
    EXPECT_TRUE(std::holds_alternative<Change::Conversation>(page->changes.front().v));
    for (std::size_t i = 1; i < page->changes.size(); ++i) {
      EXPECT_TRUE(std::holds_alternative<Change::Entry>(page->changes[i].v));
    }
    ++conversations;
    if (auto* more = std::get_if<orvel_source::PageEnd::More>(&page->end.v)) {
      EXPECT_EQ(more->value, std::to_string(pages));
      cont = more->value;
      continue;
    }
    EXPECT_EQ(std::get<orvel_source::PageEnd::Done>(page->end.v).value, "seed/v1");
    break;
  }
  EXPECT_EQ(conversations, s->threads.size());

  auto big = run(s->pull(req(std::nullopt, std::nullopt, 1000)));
  ASSERT_TRUE(big);
  std::size_t convs = 0;
  for (const auto& c : big->changes) convs += std::holds_alternative<Change::Conversation>(c.v);
  EXPECT_EQ(convs, std::min<std::size_t>(100, s->threads.size()));
}

TEST(Synthetic, PullPositions) {
  auto s = personal();
  const std::string count = std::to_string(s->threads.size());
  const std::string beyond = std::to_string(s->threads.size() + 1);
  struct Case {
    std::optional<std::string> checkpoint, continuation;
    std::string stream;
    uint64_t limit;
    bool ok;
  };
  const std::vector<Case> cases = {
      {std::nullopt, count, "seed/v1", 5, true},
      {std::nullopt, beyond, "seed/v1", 5, false},
      {std::nullopt, "+5", "seed/v1", 5, true},
      {std::nullopt, "5x", "seed/v1", 5, false},
      {std::nullopt, "-5", "seed/v1", 5, false},
      {std::nullopt, "-", "seed/v1", 5, false},
      {std::nullopt, "+", "seed/v1", 5, false},
      {std::nullopt, "", "seed/v1", 5, false},
      {std::nullopt, "99999999999999999999", "seed/v1", 5, false},
      {"seed/v1", std::nullopt, "seed/v1", 5, true},
      {"seed/v1", "3", "seed/v1", 5, false},
      {"other", std::nullopt, "seed/v1", 5, false},
      {std::nullopt, std::nullopt, "seed/v2", 5, false},
      {std::nullopt, std::nullopt, "seed/v1", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.continuation.value_or("(none)") + " / " + c.checkpoint.value_or("(none)"));
    auto r = req(c.checkpoint, c.continuation, c.limit);
    r.stream = c.stream;
    auto page = run(s->pull(r));
    EXPECT_EQ(page.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(is(page));
    }
  }
  auto end = run(s->pull(req(std::nullopt, count, 5)));
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->changes.empty());
  EXPECT_EQ(std::get<orvel_source::PageEnd::Done>(end->end.v).value, "seed/v1");
  auto five = run(s->pull(req(std::nullopt, "+5", 1)));
  ASSERT_TRUE(five);
  EXPECT_EQ(std::get<Change::Conversation>(five->changes.front().v).value.id,
            s->threads[5].id.value);
}

TEST(Synthetic, EntryFlagsAndParts) {
  auto all = accounts(SEED, EPOCH, OFFSET, 1);
  bool three = false, plain = false, other_file = false;
  for (const auto& s : all) {
    for (const auto& t : s->threads) {
      const auto& ms = *t.messages;
      for (std::size_t k = 0; k < ms.size(); ++k) {
        const bool last = k + 1 == ms.size();
        const auto e = std::get<Change::Entry>(entry(t, ms[k], last).v).value;
        EXPECT_EQ(e.unread, last && t.unread);
        EXPECT_EQ(e.starred, last && t.starred);
        ASSERT_EQ(e.parts.size(), ms[k].attachments.size() + 1);
        EXPECT_EQ(e.parts[0].id, ms[k].id + "/body");
        EXPECT_TRUE(e.parts[0].downloadable);
        EXPECT_FALSE(e.parts[0].filename);
        if (ms[k].attachments.empty()) plain = true;
        for (std::size_t a = 1; a < e.parts.size(); ++a) {
          if (e.parts[a].mime == "application/octet-stream") {
            other_file = true;
            EXPECT_FALSE(e.parts[a].downloadable);
            EXPECT_EQ(e.parts[a].size, ms[k].attachments[a - 1].size);
          } else {
            EXPECT_EQ(e.parts[a].mime, "image/jpeg");
            EXPECT_TRUE(e.parts[a].downloadable);
          }
        }
      }
      if (ms.size() >= 3 && (t.unread || t.starred)) three = true;
    }
  }
  EXPECT_TRUE(three);
  EXPECT_TRUE(plain);
  EXPECT_TRUE(other_file);
}

TEST(Synthetic, HydrateAgainstLimit) {
  auto s = personal();
  const auto& m = s->threads.front().messages->front();
  const auto size = std::visit([](const auto& b) { return b.value.size(); }, m.body.v);
  struct Case {
    std::string entry, part;
    uint64_t limit;
    int want;  // 0 ok, 1 Limit, 2 Unsupported, 3 Gone
  };
  const std::vector<Case> cases = {
      {m.id, m.id + "/body", size, 0},
      {m.id, m.id + "/body", size - 1, 1},
      {m.id, m.id + "/other", size, 2},
      {"personal-nothing", "x/body", size, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    orvel_source::PartBuffer sink;
    auto r = run(s->hydrate({c.entry, c.part, c.limit}, sink));
    switch (c.want) {
      case 0:
        ASSERT_TRUE(r);
        EXPECT_EQ(r->written, size);
        EXPECT_EQ(r->text, m.text);
        EXPECT_EQ(sink.size(), size);
        break;
      case 1:
        EXPECT_TRUE(!r && std::holds_alternative<SourceError::Limit>(r.error().v));
        break;
      case 2:
        EXPECT_TRUE(!r && std::holds_alternative<SourceError::Unsupported>(r.error().v));
        break;
      default:
        EXPECT_TRUE(!r && std::holds_alternative<SourceError::Gone>(r.error().v));
    }
  }
}

TEST(Synthetic, RawMessageHoldsHeadersAndBody) {
  auto s = personal();
  const auto& t = s->threads.front();
  const auto& m = t.messages->front();
  auto whole = run(s->raw_message(m.id, UINT64_MAX));
  ASSERT_TRUE(whole);
  const std::string text(reinterpret_cast<const char*>(whole->data()), whole->size());
  const auto head = text.substr(0, text.find("\r\n\r\n"));
  EXPECT_NE(head.find("\r\nFrom: "), std::string::npos) << head;
  EXPECT_NE(head.find(m.from.email), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nDate: "), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nSubject: "), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Transfer-Encoding: base64"), std::string::npos) << head;
  // Only base64 lines of at most 76 characters follow the headers.
  const auto body = text.substr(head.size() + 4);
  std::size_t at = 0;
  while (at < body.size()) {
    const auto end = body.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - at, 76u);
    at = end + 2;
  }
  EXPECT_EQ(run(s->raw_message(m.id, UINT64_MAX)), whole);

  auto small = run(s->raw_message(m.id, whole->size() - 1));
  EXPECT_TRUE(!small && std::holds_alternative<SourceError::Limit>(small.error().v));
  EXPECT_TRUE(run(s->raw_message(m.id, whole->size())));
  auto gone = run(s->raw_message("personal-nothing", UINT64_MAX));
  EXPECT_TRUE(!gone && std::holds_alternative<SourceError::Gone>(gone.error().v));
}

TEST(Synthetic, FetchOnlyBuiltInPhotos) {
  auto all = accounts(SEED, EPOCH, OFFSET, 1);
  std::size_t photos = 0, others = 0;
  for (const auto& s : all) {
    for (const auto& t : s->threads) {
      for (const auto& m : *t.messages) {
        for (const auto& a : m.attachments) {
          SCOPED_TRACE(a.name);
          orvel_source::PartBuffer sink;
          auto r = run(s->fetch_part({m.id, a.id, 1 << 20}, sink));
          if (r) {
            ++photos;
            EXPECT_EQ(sink.size(), r->written);
            EXPECT_FALSE(r->text);
            const auto b = sink.bytes();
            ASSERT_GE(b.size(), 4u);
            EXPECT_EQ(b[0], std::byte{0xFF});
            EXPECT_EQ(b[1], std::byte{0xD8});
            orvel_source::PartBuffer small;
            auto cut = run(s->fetch_part({m.id, a.id, r->written - 1}, small));
            EXPECT_TRUE(!cut && std::holds_alternative<SourceError::Limit>(cut.error().v));
          } else {
            ++others;
            EXPECT_TRUE(std::holds_alternative<SourceError::Unsupported>(r.error().v));
          }
        }
      }
    }
  }
  EXPECT_GT(photos, 0u);
  EXPECT_GT(others, 0u);
  auto s = personal();
  orvel_source::PartBuffer sink;
  auto gone = run(s->fetch_part({"nope", "nope-a0", 1 << 20}, sink));
  EXPECT_TRUE(!gone && std::holds_alternative<SourceError::Gone>(gone.error().v));
}

TEST(Synthetic, Apply) {
  auto all = accounts(SEED, EPOCH, OFFSET, 1);
  auto& mine = *all[0];
  const std::string here = mine.threads.front().messages->front().id;
  const std::string elsewhere = all[1]->threads.front().messages->front().id;
  const std::string box = mine.mailboxes.front().id.value;
  using orvel_source::Action;
  using orvel_source::Outcome;

  auto ok = run(mine.apply({"1", {{here, {}}, {elsewhere, {}}}, {}, Action::Archive{}}));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].outcome, Outcome::Applied);
  EXPECT_EQ((*ok)[1].outcome, Outcome::Gone);

  auto empty = run(mine.apply({"2", {}, {}, Action::Restore{}}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  struct Case {
    orvel_source::BoundOperation op;
  };
  const std::vector<Case> refused = {
      {{"3", {{here, {}}}, {}, Action::Trash{}}},
      {{"4", {{here, {}}}, {}, Action::Star{true}}},
      {{"5", {}, {{here, box, true, false}}, Action::Archive{}}},
      {{"6", {{here, {}}}, {{here, box, true, true}}, Action::Archive{}}},
      {{"7", {{here, {}}}, {{elsewhere, box, true, false}}, Action::Archive{}}},
      {{"8", {{here, {}}}, {{here, "personal:none", true, false}}, Action::Archive{}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.op.id);
    auto r = run(mine.apply(c.op));
    EXPECT_TRUE(!r && std::holds_alternative<SourceError::Unsupported>(r.error().v));
  }
  auto valid = run(mine.apply({"9", {{here, {}}}, {{here, box, true, false}}, Action::Archive{}}));
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->size(), 1u);
}

TEST(Synthetic, SameParametersSameAnswers) {
  auto a = personal();
  auto b = personal();
  auto pa = run(a->pull(req(std::nullopt, std::nullopt, 100)));
  auto pb = run(b->pull(req(std::nullopt, std::nullopt, 100)));
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(*pa, *pb);
}

}  // namespace
}  // namespace source_synthetic
