// Attaching a part of a stored message to a draft: added at once as a
// fetching attachment, settled when the part has been fetched and copied
// into the blob folder. On a seeded demonstration mailbox.

#include <gtest/gtest.h>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/drafts/drafts_testing.hpp"
#include "orvel_engine/worker/mail/mail_testing.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_mail/safe_filename.hpp"
#include "orvel_store/drafts_blobs.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/sending/outbox.hpp"

namespace orvel_engine::worker {
namespace attach_part_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
namespace fs = std::filesystem;
using drafts_testing::answered_as;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;

// Opens the demonstration sources, or fails every open with `fault` when set.
class SwitchOpener : public SourceOpener {
 public:
  explicit SwitchOpener(std::shared_ptr<std::optional<Fault>> fault) : fault_(std::move(fault)) {}
  asio::awaitable<Result<FreshSource, Fault>> open_source(const Remote& remote, const fs::path& profile) override {
    if (*fault_) co_return Err(**fault_);
    co_return co_await SourceOpener::open_source(remote, profile);
  }

 private:
  std::shared_ptr<std::optional<Fault>> fault_;
};

class AttachPart : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = orvel_core::task::Runtime::build({});
    ASSERT_TRUE(built);
    rt = std::move(*built);
    ASSERT_TRUE(rig.worker);
    w().sync().runs().set_opener(std::make_shared<SwitchOpener>(open_fault));
    auto rows = w().store.connection().query_rows<std::string, std::string, std::string, std::string, std::string,
                                                   std::int64_t>(
        "SELECT e.a,e.conversation,e.id,p.id,p.filename,p.size FROM parts p JOIN entries e ON (e.a,e.id)=(p.a,p.entry) "
        "WHERE p.downloadable AND p.mime='image/jpeg' AND p.filename IS NOT NULL ORDER BY e.a,e.id,p.id LIMIT 1");
    ASSERT_TRUE(rows && !rows->empty());
    std::tie(key.account, key.id, message, part, filename, size) = rows->front();
    auto d = w().drafts().begin_draft(key.account, orvel_mail::Mode::New, std::nullopt, std::nullopt);
    ASSERT_TRUE(d) << orvel_core::json::debug_text(d.error());
    draft = d->id;
  }
  void TearDown() override {
    if (rig.worker) w().jobs.abort_all();
    if (rt) rt->shutdown();
  }
  Worker& w() { return *rig.worker; }

  void give(std::uint64_t id, cmd::Command c) {
    auto now = rt->block_on(w().command(id, std::move(c), api::Asker::Local));
    if (now) w().reply(id, std::move(*now));
  }
  void run_jobs() {
    rt->block_on([](Worker& w) -> asio::awaitable<void> {
      while (!w.jobs.is_empty())
        if (auto job = co_await w.jobs.async_join_next(); job && *job) co_await w.finish(std::move(**job));
    }(w()));
  }
  // Every answer sent so far, by request.
  std::map<std::uint64_t, std::vector<Outcome>>& answers() {
    while (auto e = rig.events->try_recv())
      if (auto* reply = std::get_if<orvel_api::answer::Event::Reply>(&e->v))
        seen[reply->id].push_back(std::move(reply->result));
    return seen;
  }
  orvel_mail::Draft stored() {
    auto d = w().store.outbox().draft(draft);
    EXPECT_TRUE(d);
    return d ? *d : orvel_mail::Draft{};
  }
  std::size_t blobs() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(orvel_store::blobs::folder(w().profile), ec)) (void)e, ++n;
    return n;
  }

  std::unique_ptr<orvel_core::task::Runtime> rt;
  testing::DemoRig rig{0};
  std::shared_ptr<std::optional<Fault>> open_fault = std::make_shared<std::optional<Fault>>();
  orvel_api::list::Key key;
  std::string message, part, filename, draft;
  std::int64_t size = 0;
  std::map<std::uint64_t, std::vector<Outcome>> seen;
};

TEST_F(AttachPart, ThePartIsAddedFetchingAndSettledReadyOnce) {
  const auto before = stored().revision;
  (void)rig.changes();
  give(1, cmd::AttachPart{draft, key, message, part});
  auto& got = answers();
  ASSERT_EQ(got.size(), 1u);  // nothing but this request was answered
  ASSERT_EQ(got[1].size(), 1u);
  ASSERT_TRUE(got[1][0]) << answered_as(got[1][0]);
  const auto* attached = std::get_if<Answer::Attached>(&got[1][0]->v);
  ASSERT_TRUE(attached);
  const auto row = attached->attachment;
  EXPECT_EQ(row.name, orvel_mail::safe_filename(filename));
  EXPECT_EQ(row.mime, "image/jpeg");
  EXPECT_EQ(row.size, static_cast<std::uint64_t>(size));
  EXPECT_TRUE(row.blob.empty());
  EXPECT_EQ(row.state, orvel_mail::AttachState(orvel_mail::AttachState::Fetching{0, static_cast<std::uint64_t>(size)}));
  EXPECT_EQ(row.source, (std::optional<std::pair<std::string, std::string>>(std::pair(message, part))));
  EXPECT_EQ(attached->draft.draft.revision, before + 1);
  auto seen_changes = rig.changes();
  ASSERT_FALSE(seen_changes.empty());
  EXPECT_TRUE(seen_changes[0].directory);

  run_jobs();
  EXPECT_EQ(answers().size(), 1u);  // the fetch's internal request went to its waiter, not to the host
  EXPECT_EQ(answers()[1].size(), 1u);
  const auto d = stored();
  ASSERT_EQ(d.attachments.size(), 1u);
  const auto& ready = d.attachments[0];
  EXPECT_EQ(ready.id, row.id);
  EXPECT_TRUE(std::holds_alternative<orvel_mail::AttachState::Ready>(ready.state.v));
  EXPECT_FALSE(ready.blob.empty());
  EXPECT_EQ(ready.sha256.size(), 64u);
  EXPECT_GT(ready.size, 0u);
  EXPECT_EQ(fs::file_size(orvel_store::blobs::folder(w().profile) / ready.blob), ready.size);
  EXPECT_EQ(d.revision, before + 2);
  EXPECT_FALSE(rig.changes().empty());

  // A second copy of the same part is a second attachment; the first is not touched.
  give(2, cmd::AttachPart{draft, key, message, part});
  run_jobs();
  const auto twice = stored();
  ASSERT_EQ(twice.attachments.size(), 2u);
  EXPECT_EQ(twice.attachments[0], ready);
  EXPECT_TRUE(std::holds_alternative<orvel_mail::AttachState::Ready>(twice.attachments[1].state.v));
}

TEST_F(AttachPart, RefusalsAreAnsweredOnceAndChangeNothing) {
  const auto before = stored();
  struct Case {
    std::string name;
    cmd::AttachPart command;
    std::string answer;
  };
  std::vector<Case> cases = {
      {"a part the message does not have", {draft, key, message, "no-such-part"}, "fault " + Fault(Fault::Stale{}).message()},
      {"a message of another conversation", {draft, {key.account, "no-such-thread"}, message, part},
       "fault " + Fault(Fault::Stale{}).message()},
      {"no such draft", {"no-such-draft", key, message, part}, answered_as(Outcome(Err(orvel_store::to_fault(orvel_store::no_row_error()))))},
  };
  std::uint64_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)rig.changes();
    give(++id, c.command);
    run_jobs();
    auto& got = answers()[id];
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(answered_as(got[0]), c.answer);
    EXPECT_EQ(stored(), before);
    EXPECT_TRUE(rig.changes().empty());
  }
  EXPECT_EQ(blobs(), 0u);
}

TEST_F(AttachPart, AHundredAttachmentsAreTheMost) {
  auto d = stored();
  for (int i = 0; i < 100; ++i) {
    orvel_mail::DraftAttachment a;
    a.id = orvel_mail::new_id();
    a.name = "f" + std::to_string(i);
    a.mime = "text/plain";
    a.state = orvel_mail::AttachState::Failed{"x"};
    auto added = w().store.outbox().add_attachment(draft, a);
    ASSERT_TRUE(added);
  }
  const auto full = stored();
  give(1, cmd::AttachPart{draft, key, message, part});
  run_jobs();
  ASSERT_EQ(answers()[1].size(), 1u);
  EXPECT_EQ(answered_as(answers()[1][0]), "fault tooManyAttachments");
  EXPECT_EQ(stored(), full);
}

TEST_F(AttachPart, AFailedFetchMarksTheAttachmentFailed) {
  *open_fault = Fault(Fault::Offline{});
  give(1, cmd::AttachPart{draft, key, message, part});
  ASSERT_EQ(answers()[1].size(), 1u);
  EXPECT_EQ(answered_as(answers()[1][0]), "Attached");
  run_jobs();
  const auto d = stored();
  ASSERT_EQ(d.attachments.size(), 1u);
  EXPECT_EQ(d.attachments[0].state,
            orvel_mail::AttachState(orvel_mail::AttachState::Failed{Fault(Fault::Offline{}).message()}));
  EXPECT_TRUE(d.attachments[0].blob.empty());
  EXPECT_EQ(blobs(), 0u);
  EXPECT_EQ(answers()[1].size(), 1u);
}

TEST_F(AttachPart, APartFetchedForADraftGoneMeanwhileLeavesNoBlob) {
  give(1, cmd::AttachPart{draft, key, message, part});
  ASSERT_EQ(answers()[1].size(), 1u);
  ASSERT_TRUE(rig.sql("DELETE FROM compose_draft"));
  run_jobs();
  EXPECT_EQ(blobs(), 0u);
  EXPECT_EQ(answers()[1].size(), 1u);
}

// The part's copy has stored its blob but is not settled yet when another
// attachment is removed: the blob stays for the settling.
TEST_F(AttachPart, ACopiedPartOutlivesARemovalBeforeItIsSettled) {
  give(1, cmd::AttachPart{draft, key, message, part});
  give(2, cmd::AttachBytes{draft, "note.txt", "text/plain", orvel_api::bytes::Bytes{1, 2, 3}, orvel_mail::new_id()});
  ASSERT_EQ(answered_as(answers()[2].at(0)), "Attached");
  const auto note = stored().attachments.at(1);
  // Every job runs; the copy's result is held back.
  std::optional<Done> copied = rt->block_on([](Worker& w) -> asio::awaitable<std::optional<Done>> {
    std::optional<Done> held;
    while (!w.jobs.is_empty()) {
      auto job = co_await w.jobs.async_join_next();
      if (!job || !*job) continue;
      if (std::holds_alternative<Done::PartFetched>((**job).v))
        held = std::move(**job);
      else
        co_await w.finish(std::move(**job));
    }
    co_return held;
  }(w()));
  ASSERT_TRUE(copied);
  give(3, cmd::RemoveAttachment{draft, note.id});
  ASSERT_EQ(answered_as(answers()[3].at(0)), "Draft");

  rt->block_on(w().finish(std::move(*copied)));
  const auto d = stored();
  ASSERT_EQ(d.attachments.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<orvel_mail::AttachState::Ready>(d.attachments[0].state.v));
  EXPECT_TRUE(fs::exists(orvel_store::blobs::folder(w().profile) / d.attachments[0].blob));
  EXPECT_FALSE(fs::exists(orvel_store::blobs::folder(w().profile) / note.blob));
}

TEST_F(AttachPart, ADraftChangedWhileFetchingIsSettledOnItsNewRevision) {
  give(1, cmd::AttachPart{draft, key, message, part});
  // The person goes on writing while the part is fetched.
  auto d = stored();
  d.fields.subject = "written meanwhile";
  auto saved = w().store.outbox().save_draft(draft, d.revision, d.fields, d.from);
  ASSERT_TRUE(saved);
  run_jobs();
  const auto after = stored();
  EXPECT_EQ(after.fields.subject, "written meanwhile");
  ASSERT_EQ(after.attachments.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<orvel_mail::AttachState::Ready>(after.attachments[0].state.v));
  EXPECT_EQ(after.revision, saved->revision + 1);
}

}  // namespace attach_part_test
}  // namespace orvel_engine::worker
