#include "orvel_source/source.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvel_source {
namespace {

namespace asio = boost::asio;
using orvel_core::Err;
using orvel_core::Result;

// Drives one pending operation to its end on a fresh io_context.
template <class T>
Result<T, SourceError> run(Pending<T> op) {
  asio::io_context ctx;
  auto done = asio::co_spawn(ctx, std::move(op), asio::use_future);
  ctx.run();
  return done.get();
}

std::span<const std::byte> bytes_of(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// A provider with only the five operations every provider has; it counts how
// often they were asked, so that the defaults can be seen to ask nothing.
class Minimal : public Source {
 public:
  int asked = 0;

  Pending<Discovery> discover() override {
    ++asked;
    Discovery d;
    d.account = "acct";
    d.stream = "s";
    co_return d;
  }
  Pending<ChangePage> pull(PullRequest request) override {
    ++asked;
    co_return ChangePage{{}, PageEnd::Done{request.stream}};
  }
  Pending<PartWrite> hydrate(PartRequest, PartSink& sink) override {
    ++asked;
    // Two writes, so that a failing sink is seen to end the operation.
    for (std::string_view chunk : {std::string_view("Hello, "), std::string_view("world")}) {
      ORVEL_CO_TRY(co_await sink.write(bytes_of(chunk)));
    }
    co_return PartWrite{"Hello, world", 12, false};
  }
  Pending<PartWrite> fetch_part(PartRequest, PartSink&) override {
    ++asked;
    co_return Err(SourceError::Unsupported{});
  }
  Pending<ApplyReport> apply(BoundOperation operation) override {
    ++asked;
    ApplyReport report;
    for (const auto& t : operation.targets)
      report.push_back({t.id, std::nullopt, Outcome::Applied});
    co_return report;
  }
};

bool unsupported(const SourceError& e) {
  return std::holds_alternative<SourceError::Unsupported>(e.v);
}

// Runs `body` in a coroutine on a fresh io_context and counts the handlers the
// context ran until the coroutine was done.
size_t turns(const std::function<asio::awaitable<void>()>& body) {
  asio::io_context ctx;
  bool finished = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await body();
        finished = true;
      },
      asio::detached);
  size_t n = 0;
  while (!finished && ctx.run_one()) ++n;
  EXPECT_TRUE(finished);
  return n;
}

TEST(SourceDefaults, AnswerAtOnceWithoutAskingTheProvider) {
  std::unique_ptr<Source> owned = std::make_unique<Minimal>();
  Source& src = *owned;
  const std::vector<std::string> ids = {"acct:e1", "acct:e2"};
  const std::vector<SentLook> looks = {{"Hi", {"b@example.org"}, 5}};
  const std::string message = "Subject: x\r\n\r\nbody";
  const DraftCopy copy{"d1", "acct:d1"};

  // Each row awaits one default and says whether it answered as the
  // interface promises.
  struct Case {
    std::string name;
    std::function<asio::awaitable<bool>()> drive;
  };
  const std::vector<Case> cases = {
      {"send_as",
       [&]() -> asio::awaitable<bool> {
         auto r = co_await src.send_as();
         co_return !r && unsupported(r.error());
       }},
      {"find_mail",
       [&]() -> asio::awaitable<bool> {
         auto r = co_await src.find_mail("m@example.org", "acct:INBOX");
         co_return !r && unsupported(r.error());
       }},
      {"stored_mid",
       [&]() -> asio::awaitable<bool> {
         auto r = co_await src.stored_mid("acct:e1");
         co_return r && !r->has_value();
       }},
      {"place_counts",
       [&]() -> asio::awaitable<bool> {
         auto r = co_await src.place_counts(ids);
         co_return r && r->empty();
       }},
      {"compose_headers",
       [&]() -> asio::awaitable<bool> {
         auto r = co_await src.compose_headers("acct:e1");
         co_return !r && unsupported(r.error());
       }},
      {"save_draft",
       [&]() -> asio::awaitable<bool> {
         auto r = co_await src.save_draft(bytes_of(message), "t1", &copy);
         co_return !r && unsupported(r.error());
       }},
      {"check_draft",
       [&]() -> asio::awaitable<bool> {
         auto r = co_await src.check_draft(copy, "m@example.org", "3");
         co_return !r && unsupported(r.error());
       }},
      {"find_draft",
       [&]() -> asio::awaitable<bool> {
         auto r = co_await src.find_draft("m@example.org", std::nullopt);
         co_return !r && unsupported(r.error());
       }},
      {"draft_of",
       [&]() -> asio::awaitable<bool> {
         auto r = co_await src.draft_of("acct:e1");
         co_return !r && unsupported(r.error());
       }},
      {"reread",
       [&]() -> asio::awaitable<bool> {
         auto r = co_await src.reread("acct:e1");
         co_return !r && unsupported(r.error());
       }},
      {"one_click_check",
       [&]() -> asio::awaitable<bool> {
         auto r = co_await src.one_click_check("acct:e1");
         co_return r && !r->has_value();
       }},
      {"sent_elsewhere",
       [&]() -> asio::awaitable<bool> {
         auto r = co_await src.sent_elsewhere(ids, ids, looks, "acct:Sent");
         co_return r && !r->has_value();
       }},
      {"delete_draft",
       [&]() -> asio::awaitable<bool> {
         auto r = co_await src.delete_draft("d1");
         co_return !r && unsupported(r.error());
       }},
      {"raw_message",
       [&]() -> asio::awaitable<bool> {
         auto r = co_await src.raw_message("acct:e1", 1 << 20);
         co_return !r && unsupported(r.error());
       }},
      {"write_folders",
       [&]() -> asio::awaitable<bool> {
         auto r = co_await src.write_folders();
         co_return !r && unsupported(r.error());
       }},
      {"move_witness",
       [&]() -> asio::awaitable<bool> {
         auto r = co_await src.move_witness("acct:e1", "acct:Archive");
         co_return !r && unsupported(r.error());
       }},
      {"move_witnesses of nothing",
       [&]() -> asio::awaitable<bool> {
         auto r = co_await src.move_witnesses({}, "acct:Archive");
         co_return r && r->empty();
       }},
      {"move_witnesses of one",
       [&]() -> asio::awaitable<bool> {
         auto r = co_await src.move_witnesses(std::span(ids).first(1), "acct:Archive");
         co_return !r && unsupported(r.error());
       }},
      {"locate_move",
       [&]() -> asio::awaitable<bool> {
         auto r = co_await src.locate_move("acct:e1", "acct:Archive", "w");
         co_return !r && unsupported(r.error());
       }},
      {"locate_moves",
       [&]() -> asio::awaitable<bool> {
         const std::vector<WitnessedMove> moves = {{"acct:e1", "w"}};
         auto r = co_await src.locate_moves(moves, "acct:Archive");
         co_return r && r->size() == 1 && !r->front() && unsupported(r->front().error());
       }},
      {"probe",
       [&]() -> asio::awaitable<bool> {
         ProbeRequest request{{Target{"acct:e1", std::nullopt}}, "o"};
         auto r = co_await src.probe(std::move(request));
         co_return !r && unsupported(r.error());
       }},
      {"search",
       [&]() -> asio::awaitable<bool> {
         RemoteQuery q;
         q.text = "lunch";
         auto r = co_await src.search(std::move(q));
         co_return !r && unsupported(r.error());
       }},
      {"next_hint",
       [&]() -> asio::awaitable<bool> {
         auto r = co_await src.next_hint("h");
         co_return !r && unsupported(r.error());
       }},
      {"close",
       [&]() -> asio::awaitable<bool> {
         auto r = co_await src.close();
         co_return r.has_value();
       }},
  };
  // A coroutine that awaits nothing: no default may take longer.
  const size_t at_once = turns([]() -> asio::awaitable<void> { co_return; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool as_told = false;
    EXPECT_EQ(turns([&]() -> asio::awaitable<void> { as_told = co_await c.drive(); }), at_once);
    EXPECT_TRUE(as_told);
  }
  EXPECT_EQ(static_cast<Minimal&>(src).asked, 0);
}

TEST(SourceDefaults, CloseCanBeCalledAgain) {
  Minimal src;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(run(src.close()));
  }
}

// A provider whose move_witness answers "w:" and the entry, except for the
// entries it is told to refuse; it notes every entry asked, in order.
class Witnessing : public Minimal {
 public:
  std::vector<std::string> asked_for;
  std::vector<std::string> refuse;

  Pending<std::string> move_witness(std::string_view entry, std::string_view dest) override {
    asked_for.emplace_back(entry);
    for (const auto& r : refuse)
      if (r == entry) co_return Err(SourceError::Gone{});
    co_return "w:" + std::string(entry) + "@" + std::string(dest);
  }
};

TEST(SourceDefaults, MoveWitnessesAsksEachItemInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    std::vector<std::string> refuse;
    std::optional<std::vector<std::string>> want;  // none: fails with Gone
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"empty list asks nothing", {}, {}, std::vector<std::string>{}, {}},
      {"every item, in order",
       {"e3", "e1", "e2"},
       {},
       std::vector<std::string>{"w:e3@box", "w:e1@box", "w:e2@box"},
       {"e3", "e1", "e2"}},
      {"the same item twice is asked twice",
       {"e1", "e1"},
       {},
       std::vector<std::string>{"w:e1@box", "w:e1@box"},
       {"e1", "e1"}},
      {"a failure ends it; later items are not asked",
       {"e1", "e2", "e3"},
       {"e2"},
       std::nullopt,
       {"e1", "e2"}},
      {"a failure of the first item", {"e1", "e2"}, {"e1"}, std::nullopt, {"e1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Witnessing src;
    src.refuse = c.refuse;
    auto r = run(src.move_witnesses(c.entries, "box"));
    if (c.want) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), SourceError(SourceError::Gone{}));
    }
    EXPECT_EQ(src.asked_for, c.asked);
  }
}

// A provider whose locate_move finds each entry moved to "<dest>/<entry>",
// except entries it is told to refuse or to leave unmoved; it notes every
// (entry, witness) asked, in order.
class Locating : public Minimal {
 public:
  std::vector<std::string> asked_for;
  std::vector<std::string> refuse;
  std::vector<std::string> unmoved;

  Pending<MoveFate> locate_move(std::string_view entry, std::string_view dest, std::string_view witness) override {
    asked_for.push_back(std::string(entry) + "/" + std::string(witness));
    for (const auto& r : refuse)
      if (r == entry) co_return Err(SourceError::Gone{});
    for (const auto& u : unmoved)
      if (u == entry) co_return MoveFate(MoveFate::Unmoved{});
    co_return MoveFate(MoveFate::Moved{std::string(dest) + "/" + std::string(entry)});
  }
};

TEST(SourceDefaults, LocateMovesAsksEachMoveAloneAndKeepsItsFailure) {
  Locating src;
  src.refuse = {"e2"};
  src.unmoved = {"e3"};
  const std::vector<WitnessedMove> moves = {{"e1", "w1"}, {"e2", "w2"}, {"e3", "w3"}, {"e1", "w4"}};
  auto r = run(src.locate_moves(moves, "box"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 4u);
  const auto fate = [&](std::size_t i) { return (*r)[i] ? std::optional<MoveFate>(*(*r)[i]) : std::nullopt; };
  EXPECT_EQ(fate(0), MoveFate(MoveFate::Moved{"box/e1"}));
  ASSERT_FALSE((*r)[1]);
  EXPECT_EQ((*r)[1].error(), SourceError(SourceError::Gone{}));
  EXPECT_EQ(fate(2), MoveFate(MoveFate::Unmoved{}));
  EXPECT_EQ(fate(3), MoveFate(MoveFate::Moved{"box/e1"}));
  EXPECT_EQ(src.asked_for, (std::vector<std::string>{"e1/w1", "e2/w2", "e3/w3", "e1/w4"}));
  auto none = run(src.locate_moves({}, "box"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(SourceRequired, ProviderOperationsAreItsOwn) {
  std::unique_ptr<Source> src = std::make_unique<Minimal>();
  auto d = run(src->discover());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->account, "acct");
  auto page = run(src->pull(PullRequest{"s", std::nullopt, std::nullopt, 10, false}));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->end, PageEnd(PageEnd::Done{"s"}));
  auto report =
      run(src->apply(BoundOperation{"7", {{"acct:e1", std::nullopt}}, {}, Action::Archive{}}));
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (ApplyReport{{"acct:e1", std::nullopt, Outcome::Applied}}));
  EXPECT_EQ(static_cast<Minimal&>(*src).asked, 3);
}

// A sink that refuses its n-th write (counting from 0) with Limit.
class Refusing : public PartSink {
 public:
  explicit Refusing(int refuse_at) : refuse_at_(refuse_at) {}
  int writes = 0;
  Pending<void> write(std::span<const std::byte>) override {
    if (writes++ == refuse_at_) co_return Err(SourceError::Limit{});
    co_return Result<void, SourceError>();
  }

 private:
  int refuse_at_;
};

TEST(PartSink, AFailedWriteEndsTheOperation) {
  Minimal src;
  Refusing sink(0);
  auto r = run(src.hydrate(PartRequest{"acct:e1", "acct:e1/body", 100}, sink));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SourceError(SourceError::Limit{}));
  EXPECT_EQ(sink.writes, 1);

  PartBuffer buffer;
  auto ok = run(src.hydrate(PartRequest{"acct:e1", "acct:e1/body", 100}, buffer));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->written, 12u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.bytes().data()), buffer.size()),
            "Hello, world");
}

TEST(PartBuffer, HoldsAtMostEightMebibytes) {
  static_assert(kPartBufferLimit == 8388608);
  const std::vector<std::byte> big(kPartBufferLimit, std::byte{'x'});
  const std::vector<std::byte> one(1, std::byte{'y'});
  struct Case {
    std::string name;
    std::vector<size_t> writes;  // sizes, in order
    std::vector<bool> accepted;
    size_t held;
  };
  const std::vector<Case> cases = {
      {"exactly the limit in one write", {kPartBufferLimit}, {true}, kPartBufferLimit},
      {"one byte more in one write", {kPartBufferLimit + 1}, {false}, 0},
      {"full, then nothing, then one byte",
       {kPartBufferLimit, 0, 1},
       {true, true, false},
       kPartBufferLimit},
      {"a refused write adds nothing, a smaller one still fits",
       {kPartBufferLimit - 1, 2, 1},
       {true, false, true},
       kPartBufferLimit},
      {"empty writes", {0, 0}, {true, true}, 0},
  };
  const std::vector<std::byte> bigger(kPartBufferLimit + 1, std::byte{'z'});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartBuffer buffer;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      SCOPED_TRACE(i);
      auto r = run(buffer.write(std::span(bigger).first(c.writes[i])));
      EXPECT_EQ(r.has_value(), c.accepted[i]);
      if (!r) {
        EXPECT_EQ(r.error(), SourceError(SourceError::Limit{}));
      }
    }
    EXPECT_EQ(buffer.size(), c.held);
  }

  PartBuffer buffer;
  ASSERT_TRUE(run(buffer.write(one)));
  ASSERT_TRUE(run(buffer.write(std::span(big).first(3))));
  const auto taken = buffer.take();
  EXPECT_EQ(taken.size(), 4u);
  EXPECT_EQ(taken[0], std::byte{'y'});
  EXPECT_EQ(buffer.size(), 0u);
}

}  // namespace
}  // namespace orvel_source
