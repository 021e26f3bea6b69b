#include "orvel_engine/worker/jobs/provider_jobs.hpp"

#include <gtest/gtest.h>

#include "orvel_core/task/runtime.hpp"

namespace orvel_engine::worker {
namespace provider_jobs_test {

namespace asio = boost::asio;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::Pending;

// A source that knows one identity and one message's headers.
class OneCallSource : public orvel_source::Source {
 public:
  Pending<orvel_source::Discovery> discover() override { co_return orvel_source::Discovery{}; }
  Pending<orvel_source::ChangePage> pull(orvel_source::PullRequest) override { co_return orvel_source::ChangePage{}; }
  Pending<orvel_source::PartWrite> hydrate(orvel_source::PartRequest, orvel_source::PartSink&) override {
    co_return Err(orvel_source::SourceError(orvel_source::SourceError::Unsupported{}));
  }
  Pending<orvel_source::PartWrite> fetch_part(orvel_source::PartRequest, orvel_source::PartSink&) override {
    co_return Err(orvel_source::SourceError(orvel_source::SourceError::Unsupported{}));
  }
  Pending<orvel_source::ApplyReport> apply(orvel_source::BoundOperation) override {
    co_return Err(orvel_source::SourceError(orvel_source::SourceError::Unsupported{}));
  }
  Pending<std::vector<orvel_source::SendAs>> send_as() override {
    orvel_source::SendAs me;
    me.address = "me@example.org";
    co_return std::vector<orvel_source::SendAs>{me};
  }
  Pending<orvel_source::MailHeaders> compose_headers(std::string_view entry) override {
    if (entry != "parent") co_return Err(orvel_source::SourceError(orvel_source::SourceError::Gone{}));
    orvel_source::MailHeaders h;
    h.mid = "<parent@example.org>";
    co_return h;
  }
};

// Opens OneCallSource, or fails as told; counts the openings.
class Opener : public SourceOpener {
 public:
  asio::awaitable<Result<std::unique_ptr<orvel_source::Source>, Fault>> source(const Remote&,
                                                                              const std::filesystem::path&) override {
    ++opened;
    if (refuse) co_return Err(*refuse);
    co_return std::unique_ptr<orvel_source::Source>(std::make_unique<OneCallSource>());
  }
  std::optional<Fault> refuse;
  int opened = 0;
};

Done run(asio::awaitable<Done> job) {
  auto rt = orvel_core::task::Runtime::build({});
  EXPECT_TRUE(rt);
  auto done = (*rt)->block_on(std::move(job));
  (*rt)->shutdown();
  return done;
}

ProviderCall call(std::shared_ptr<Opener> opener) {
  return ProviderCall{std::move(opener), Remote{Remote::Kind::Gmail, "g"}, "/nowhere", 7, "g", 3};
}

TEST(ProviderJobs, OneCallCarriesItsInputsAndOutcome) {
  auto opener = std::make_shared<Opener>();
  auto sent = run(send_as_job(call(opener)));
  auto* s = std::get_if<Done::SendAs>(&sent.v);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->request, 7u);
  EXPECT_EQ(s->account, "g");
  EXPECT_EQ(s->generation, 3u);
  ASSERT_TRUE(s->outcome);
  ASSERT_EQ(s->outcome->size(), 1u);
  EXPECT_EQ(s->outcome->front().address, "me@example.org");

  auto checked = run(send_as_for_check_job(call(opener)));
  ASSERT_TRUE(std::holds_alternative<Done::SendAsForCheck>(checked.v));

  auto headers = run(compose_headers_job(call(opener), "parent"));
  auto* h = std::get_if<Done::ComposeHeaders>(&headers.v);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->parent, "parent");
  ASSERT_TRUE(h->outcome);
  EXPECT_EQ(h->outcome->mid, "<parent@example.org>");

  // A source error comes back as its fault.
  auto gone = run(compose_headers_job(call(opener), "other"));
  auto* g = std::get_if<Done::ComposeHeaders>(&gone.v);
  ASSERT_TRUE(g);
  ASSERT_FALSE(g->outcome);
  EXPECT_EQ(g->outcome.error(), Fault::from(orvel_source::SourceError(orvel_source::SourceError::Gone{})));
}

TEST(ProviderJobs, AFailedOpeningMakesNoCall) {
  auto opener = std::make_shared<Opener>();
  opener->refuse = Fault(Fault::AuthRequired{});
  auto sent = run(send_as_job(call(opener)));
  auto* s = std::get_if<Done::SendAs>(&sent.v);
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->outcome);
  EXPECT_EQ(s->outcome.error(), Fault(Fault::AuthRequired{}));
  EXPECT_EQ(opener->opened, 1);
}

TEST(ProviderJobs, ADraftWaitsForItsBodyAndADroppedRequestIsClosed) {
  using orvel_api::answer::Answer;
  {
    auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
    tx.send(Outcome(Answer(Answer::Hydrated{})));
    auto done = run(draft_after_body_job(5, "g", "d1", std::move(rx)));
    auto* d = std::get_if<Done::DraftAfterBody>(&done.v);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->draft, "d1");
    EXPECT_EQ(d->outcome, Outcome(Answer(Answer::Hydrated{})));
  }
  {
    auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
    { auto dropped = std::move(tx); }
    auto done = run(draft_after_body_job(5, "g", "d1", std::move(rx)));
    auto* d = std::get_if<Done::DraftAfterBody>(&done.v);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->outcome, Outcome(Err(Fault(Fault::Closed{}))));
  }
}

}  // namespace provider_jobs_test
}  // namespace orvel_engine::worker
