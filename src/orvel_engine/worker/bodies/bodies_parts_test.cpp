#include "orvel_engine/worker/bodies/bodies.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <map>

#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/bodies/body_rig.hpp"
#include "orvel_engine/worker/views/viewer.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/http/stand_in_http.hpp"

namespace orvel_engine::worker {
namespace bodies_parts_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using body_rig::BodyRig;
using body_rig::hydrated;
using orvel_api::reader::ContentState;
using orvel_core::Err;
using orvel_core::Result;

// Gmail parts take the place of the message's placeholder; a warm-up's
// are recorded against the account's speculative bytes with the
// conversation and the part it was queued for, a person's are not.
TEST(SingleBodyFetch, GmailPartsReplaceThePlaceholder) {
  for (bool background : {false, true}) {
    SCOPED_TRACE(background ? "warm-up" : "a person's read");
    BodyRig r;
    ASSERT_TRUE(r.rt);
    ASSERT_TRUE(r.w().store.schema_steps().init_google());
    auto& c = r.w().store.connection();
    ASSERT_TRUE(c.execute("DELETE FROM parts WHERE a=?1 AND entry=?2", r.account, r.message));
    ASSERT_TRUE(c.execute("INSERT INTO parts(a,entry,id,mime,size,downloadable) "
                          "VALUES(?1,?2,'gmail-manifest','application/json',0,1)",
                          r.account, r.message));
    auto [id, answer] = r.asker();
    ASSERT_TRUE(r.queue(id, r.key, r.message, kBodyCap, background));
    const BodyWatch& w = r.w().bodies().fetches().watches.begin()->second;
    EXPECT_EQ(w.part, "gmail-manifest");
    const std::uint64_t seq = w.seq;
    const std::string text = "Just text";
    std::vector<std::byte> bytes;
    for (char ch : text) bytes.push_back(static_cast<std::byte>(ch));
    orvel_source::FetchedPart part{
        {"gpart:", "text/plain", std::nullopt, std::nullopt, std::nullopt, text.size(), false, true},
        std::nullopt,
        orvel_source::FetchedText{bytes, text}};
    r.finish(Done(Done::Bodies{r.key, r.message, seq, 0, Bodies(Bodies::Gmail{{part}})}));
    auto got = answer.try_take();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, hydrated());
    EXPECT_TRUE(r.stored(r.message, "gpart:"));
    auto warm = c.query_optional<std::string>(
        "SELECT thread||' '||hint||' '||bytes FROM google_warm WHERE a=?1 AND entry=?2", r.account, r.message);
    ASSERT_TRUE(warm);
    EXPECT_EQ(*warm, background ? std::optional<std::string>(r.key.id + " gmail-manifest 18") : std::nullopt);

    // Nothing left to replace: the same parts again are refused.
    ASSERT_TRUE(r.queue(0, r.key, r.message, kBodyCap, background));
    EXPECT_TRUE(r.w().bodies().fetches().watches.empty());
    auto store_again = r.w().bodies().apply_bodies(r.key, r.message, Bodies(Bodies::Gmail{{part}}), background, "x");
    EXPECT_FALSE(store_again);
  }
}

// A person's read stops the account's warm task first, even when the
// message needs nothing; a background read leaves it running.
TEST(SingleBodyFetch, APersonsReadStopsTheAccountsWarmTask) {
  BodyRig r;
  ASSERT_TRUE(r.rt);
  ASSERT_TRUE(r.queue(0, r.key, r.message));
  r.drive();
  ASSERT_TRUE(r.stored(r.message, r.part));
  auto warm = r.w().jobs.spawn(r.rt->executor(), []() -> asio::awaitable<Done> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
    co_return Done(Done::AttachmentScan{"x", Err(Fault(Fault::Closed{}))});
  }());
  r.w().bodies().fetches().warm_tasks.insert_or_assign(r.account, std::make_pair(std::uint64_t{1}, warm));
  ASSERT_TRUE(r.queue(0, r.key, r.message, 1000, true));
  EXPECT_TRUE(r.w().bodies().fetches().warm_tasks.contains(r.account));
  auto [id, answer] = r.asker();
  ASSERT_TRUE(r.queue(id, r.key, r.message));
  EXPECT_EQ(answer.try_take(), std::optional<Outcome>(hydrated()));
  EXPECT_FALSE(r.w().bodies().fetches().warm_tasks.contains(r.account));
  r.drive();  // ends at once: the warm task was stopped
  EXPECT_TRUE(warm.is_finished());
}

// A person joining a background fetch moves its Gmail requests to the front.
TEST(SingleBodyFetch, APersonJoiningAWarmUpRaisesItsPriority) {
  BodyRig r;
  ASSERT_TRUE(r.rt);
  auto endpoints = source_gmail::oauth::Endpoints::make(std::nullopt);
  ASSERT_TRUE(endpoints);
  auto api = source_gmail::http::Api::assemble(
      std::move(*endpoints), std::make_shared<source_gmail::testing::ScriptedHttp>(),
      source_gmail::oauth::ClientConfig(source_gmail::oauth::ClientConfig::File{"client.env"}), std::nullopt,
      nullptr);
  r.w().accounts().setup().keep_client(r.account, google::Cached{api});
  ASSERT_TRUE(r.queue(0, r.key, r.message, 1000, true));
  const BodyWatch& w = r.w().bodies().fetches().watches.begin()->second;
  EXPECT_EQ(w.lane.rank(), 2);
  // Another warm-up changes nothing.
  ASSERT_TRUE(r.queue(0, r.key, r.message, 1000, true));
  EXPECT_EQ(w.lane.rank(), 2);
  EXPECT_TRUE(w.background);
  auto [id, answer] = r.asker();
  ASSERT_TRUE(r.queue(id, r.key, r.message));
  EXPECT_EQ(w.lane.rank(), 0);
  EXPECT_FALSE(w.background);
  EXPECT_EQ(w.replies, std::vector<std::uint64_t>{id});
}

// A reader's failure is kept for the reader; when many states are kept, only
// the loading ones and those of the open conversation stay beside it.
TEST(SingleBodyFetch, AReadersFailureIsKeptAndTheStatesKeptBounded) {
  BodyRig r;
  ASSERT_TRUE(r.rt);
  const orvel_api::list::Key open(r.account, "open");
  r.w().viewer().views().open_reader(open, "9");
  {
    auto states = r.w().read->content_states.lock();
    for (int i = 0; i < 300; ++i) {
      const orvel_api::list::Key k(r.account, "t" + std::to_string(i));
      states->insert_or_assign(
          {k, "m"}, i % 3 == 0 ? ContentState(ContentState::Loading{})
                               : ContentState(ContentState::Failed{Fault(Fault::Offline{})}));
    }
    for (const char* m : {"m1", "m2"}) states->insert_or_assign({open, m}, ContentState::Failed{Fault(Fault::Offline{})});
  }
  auto [id, answer] = r.asker();
  ASSERT_TRUE(r.queue(id, r.key, r.message));
  const std::uint64_t seq = r.w().bodies().fetches().watches.begin()->second.seq;
  r.finish(Done(Done::Bodies{r.key, r.message, seq, 0, Err(Fault(Fault::ServerRefused{}))}));
  auto got = answer.try_take();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Outcome(Err(Fault(Fault::ServerRefused{}))));
  auto states = r.w().read->content_states.lock();
  EXPECT_EQ(states->size(), 103u);
  for (const auto& [at, state] : *states) {
    if (at == read::ContentKey{r.key, r.message})
      EXPECT_EQ(state, ContentState(ContentState::Failed{Fault(Fault::ServerRefused{})}));
    else if (at.conversation == open)
      EXPECT_EQ(state, ContentState(ContentState::Failed{Fault(Fault::Offline{})}));
    else
      EXPECT_EQ(state, ContentState(ContentState::Loading{}));
  }
}

// Every fetch whose result applied, stored or failed, lets warming go on with
// the rows on screen; a stale one leaves warming alone.
TEST(SingleBodyFetch, AFetchThatAppliedGoesOnWarming) {
  struct Case {
    const char* name;
    bool stale;
    Result<Bodies, Fault> outcome;
    bool warmed;
  };
  const std::vector<Case> cases = {
      {"stored", false, Bodies(Bodies::Parts{{{"", "", std::nullopt}}, {}, std::nullopt}), true},
      {"failed", false, Err(Fault(Fault::ServerRefused{})), true},
      {"failed offline", false, Err(Fault(Fault::Offline{})), true},
      {"stale", true, Bodies(Bodies::Parts{{{"", "", std::nullopt}}, {}, std::nullopt}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyRig r;
    ASSERT_TRUE(r.rt);
    r.w().viewer().views().set_rows(r.account, {r.key.id});
    auto [id, answer] = r.asker();
    ASSERT_TRUE(r.queue(id, r.key, r.message));
    const std::uint64_t seq = r.w().bodies().fetches().watches.begin()->second.seq;
    if (c.stale) r.w().accounts().track(r.account);
    auto outcome = c.outcome;
    if (outcome) std::get<Bodies::Parts>(outcome->v).fetched.front() = {r.part, "the body", std::nullopt};
    ASSERT_FALSE(r.w().viewer().views().warmed_any(r.account));
    r.finish(Done(Done::Bodies{r.key, r.message, seq, 0, std::move(outcome)}));
    ASSERT_TRUE(answer.try_take());
    EXPECT_EQ(r.w().viewer().views().warmed_any(r.account), c.warmed);
    if (c.warmed) {
      EXPECT_TRUE(r.w().viewer().views().warmed(r.account).contains(r.key.id));
    }
  }
}

// A source that answers each part from a table, reporting what it is told to.
class TableSource final : public orvel_source::Source {
 public:
  struct Served {
    std::string bytes;
    std::optional<std::string> text;
    std::optional<std::uint64_t> reported;  // the size it claims; default: the bytes written
    bool cut = false;
  };
  std::map<std::string, Served, std::less<>> parts;
  std::vector<std::string> asked;

  orvel_source::Pending<orvel_source::Discovery> discover() override {
    co_return Err(orvel_source::SourceError(orvel_source::SourceError::Unsupported{}));
  }
  orvel_source::Pending<orvel_source::ChangePage> pull(orvel_source::PullRequest) override {
    co_return Err(orvel_source::SourceError(orvel_source::SourceError::Unsupported{}));
  }
  orvel_source::Pending<orvel_source::PartWrite> hydrate(orvel_source::PartRequest request,
                                                         orvel_source::PartSink& sink) override {
    asked.push_back(request.part);
    auto found = parts.find(request.part);
    if (found == parts.end())
      co_return Err(orvel_source::SourceError(orvel_source::SourceError::Gone{}));
    const Served& s = found->second;
    if (s.bytes.size() > request.limit)
      co_return Err(orvel_source::SourceError(orvel_source::SourceError::Limit{}));
    auto wrote = co_await sink.write(std::as_bytes(std::span(s.bytes.data(), s.bytes.size())));
    if (!wrote) co_return Err(wrote.error());
    co_return orvel_source::PartWrite{s.text, s.reported.value_or(s.bytes.size()), s.cut};
  }
  orvel_source::Pending<orvel_source::PartWrite> fetch_part(orvel_source::PartRequest,
                                                            orvel_source::PartSink&) override {
    co_return Err(orvel_source::SourceError(orvel_source::SourceError::Unsupported{}));
  }
  orvel_source::Pending<orvel_source::ApplyReport> apply(orvel_source::BoundOperation) override {
    co_return Err(orvel_source::SourceError(orvel_source::SourceError::Unsupported{}));
  }
};

TEST(SingleBodyFetch, PartsAreReadWithinTheBudget) {
  const std::string html = "<p><img src=\"cid:logo\"><img src='CID:twice'><img src=cid:big></p>";
  struct Case {
    const char* name;
    std::map<std::string, TableSource::Served, std::less<>> served;
    std::vector<std::string> parts;
    std::vector<InlineCandidate> inline_parts;
    std::uint64_t cap;
    std::optional<Fault> fault;
    std::vector<std::string> fetched;  // in order
    std::vector<std::string> cut;
  };
  const std::vector<Case> cases = {
      {"two parts, one cut short",
       {{"p1", {"plain", "plain", std::nullopt, true}}, {"p2", {"more", std::nullopt}}},
       {"p1", "p2"},
       {},
       100,
       std::nullopt,
       {"p1", "p2"},
       {"p1"}},
      {"readable text counts against the budget",
       {{"p1", {"12345", "12345"}}},
       {"p1"},
       {},
       9,
       Fault(Fault::Invalid{}),
       {},
       {}},
      {"exactly the budget", {{"p1", {"12345", "1234"}}}, {"p1"}, {}, 9, std::nullopt, {"p1"}, {}},
      {"a reported size other than the bytes written",
       {{"p1", {"12345", std::nullopt, 6}}},
       {"p1"},
       {},
       100,
       Fault(Fault::Invalid{}),
       {},
       {}},
      {"inline images: only a unique, referenced one that fits",
       {{"1:text/html:x:utf-8", {html, std::nullopt}},
        {"i-logo", {"LOGO", std::nullopt}},
        {"i-twice-a", {"A", std::nullopt}},
        {"i-twice-b", {"B", std::nullopt}},
        {"i-unused", {"U", std::nullopt}},
        {"i-big", {std::string(200, 'x'), std::nullopt}}},
       {"1:text/html:x:utf-8"},
       {{"i-big", "big", 200},
        {"i-logo", "logo", 4},
        {"i-twice-a", "twice", 1},
        {"i-twice-b", "twice", 1},
        {"i-unused", "unused", 1}},
       html.size() + 10,
       std::nullopt,
       {"1:text/html:x:utf-8", "i-logo"},
       {}},
      // The stored size of an inline image is the server's encoded size.
      {"an inline image stored at its encoded size",
       {{"1:text/html:x:utf-8", {html, std::nullopt}}, {"i-logo", {"LOGO", std::nullopt}}},
       {"1:text/html:x:utf-8"},
       {{"i-logo", "logo", 6}},
       1000,
       std::nullopt,
       {"1:text/html:x:utf-8", "i-logo"},
       {}},
      {"an inline image whose read reports other than it wrote",
       {{"1:text/html:x:utf-8", {html, std::nullopt}}, {"i-logo", {"LOGO", std::nullopt, 5}}},
       {"1:text/html:x:utf-8"},
       {{"i-logo", "logo", 4}},
       1000,
       Fault(Fault::Invalid{}),
       {},
       {}},
      {"a part the source no longer has",
       {},
       {"gone"},
       {},
       100,
       Fault::from(orvel_source::SourceError(orvel_source::SourceError::Gone{})),
       {},
       {}},
  };
  auto rt = task::Runtime::build({});
  ASSERT_TRUE(rt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableSource source;
    source.parts = c.served;
    auto got = (*rt)->block_on(read_parts(source, "m", c.parts, c.inline_parts, c.cap));
    if (c.fault) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.fault);
      continue;
    }
    ASSERT_TRUE(got);
    const auto* parts = std::get_if<Bodies::Parts>(&got->v);
    ASSERT_TRUE(parts);
    std::vector<std::string> ids;
    for (const auto& f : parts->fetched) {
      ids.push_back(f.id);
      EXPECT_EQ(f.original, c.served.at(f.id).bytes);
      EXPECT_EQ(f.readable, c.served.at(f.id).text);
    }
    EXPECT_EQ(ids, c.fetched);
    EXPECT_EQ(parts->cut, c.cut);
    EXPECT_FALSE(parts->structure);
  }
  (*rt)->shutdown();
}

}  // namespace bodies_parts_test
}  // namespace orvel_engine::worker
