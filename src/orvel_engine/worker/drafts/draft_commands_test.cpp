#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_engine/providers/providers.hpp"
#include "orvel_engine/worker/accounts/dovecot_testing.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/drafts/drafts_testing.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_store/sending/draft_remote.hpp"
#include "orvel_store/drafts_blobs.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/sending/submissions.hpp"
#include "orvel_testing/servers.hpp"
#include "source_imap/entry_id.hpp"
#include "source_synthetic/synthetic.hpp"

namespace orvel_engine::worker {
namespace draft_commands_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
namespace task = orvel_core::task;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_core::Err;
using orvel_core::Result;
using orvel_mail::Mode;

constexpr std::uint32_t kSeed = 20261207;

// A worker on a demonstration profile, each command followed by the jobs it
// started.
struct Rig : testing::DrivenWorker {
  Rig() {
    if (rt && rig.worker) account = drafts_testing::demo_account(*rt, w(), kSeed);
  }

  void command(std::uint64_t id, cmd::Command c, api::Asker asker = api::Asker::Local) {
    DrivenWorker::command(id, std::move(c), asker);
    run_jobs();
  }

  std::int64_t count(std::string_view sql) { return *w().store.connection().query_one<std::int64_t>(sql); }

  std::string account;
};

using drafts_testing::answered_as;
using drafts_testing::fault_of;

orvel_mail::Draft draft_of(const Outcome& o) {
  if (o) {
    if (const auto* d = std::get_if<Answer::Draft>(&o->v)) return d->value.draft;
    if (const auto* a = std::get_if<Answer::Attached>(&o->v)) return a->draft.draft;
  }
  ADD_FAILURE() << answered_as(o);
  return {};
}

orvel_mail::Fields fields(std::string subject) {
  orvel_mail::Fields f;
  f.to = {"ann@x.example"};
  f.subject = std::move(subject);
  return f;
}

TEST(DraftCommands, ADraftsLifeAndItsStaleRevisions) {
  Rig r;
  ASSERT_TRUE(r.rt);
  r.command(1, cmd::Command(cmd::BeginDraft{std::nullopt, r.account, Mode::New, std::nullopt, std::nullopt}));
  const auto begun = draft_of(r.only(1));
  ASSERT_EQ(begun.revision, 1);
  const std::string id = begun.id;
  const std::string stale = fault_of(Fault(Fault::Stale{}));
  const std::string invalid = fault_of(Fault(Fault::Invalid{}));
  struct Case {
    const char* name;
    cmd::Command command;
    std::string answer;
    std::int64_t revision_after;  // the stored revision afterwards; 0: none stored
  };
  const std::vector<Case> cases = {
      {"a save at the stored revision", cmd::Command(cmd::SaveDraft{std::nullopt, id, 1, fields("one")}), "Draft", 2},
      {"a save at an old revision", cmd::Command(cmd::SaveDraft{std::nullopt, id, 1, fields("two")}), stale, 2},
      {"parts at an old revision", cmd::Command(cmd::SaveDraftParts{id, 1, fields("two"), "q", std::nullopt}), stale,
       2},
      {"parts at the stored revision", cmd::Command(cmd::SaveDraftParts{id, 2, fields("two"), "q", std::nullopt}),
       "Draft", 3},
      {"reading", cmd::Command(cmd::GetDraft{id}), "Draft", 3},
      {"listing", cmd::Command(cmd::ListDrafts{r.account}), "DraftIds", 3},
      {"a discard at an old revision", cmd::Command(cmd::DiscardDraft{id, 2}), stale, 3},
      {"nothing to resolve", cmd::Command(cmd::ResolveDraft{id}), stale, 3},
      {"flushing", cmd::Command(cmd::FlushDraft{id}), "Configured", 3},
      {"nothing to clean", cmd::Command(cmd::CleanDrafts{r.account}), "Action", 3},
      {"a discard", cmd::Command(cmd::DiscardDraft{id, 3}), "Removed", 0},
      {"an undo at another revision", cmd::Command(cmd::UndoDiscardDraft{id, 2}), invalid, 0},
      {"the undo", cmd::Command(cmd::UndoDiscardDraft{id, 3}), "Draft", 4},
      {"an unknown account", cmd::Command(cmd::ListDrafts{"nobody"}), invalid, 4},
      {"a read-only account continues no provider draft", cmd::Command(cmd::ContinueDraft{r.account, "m"}),
       fault_of(Fault(Fault::ReadOnly{})), 4},
  };
  std::uint64_t request = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.command(++request, c.command);
    const auto got = r.only(request);
    EXPECT_EQ(answered_as(got), c.answer);
    const auto stored = r.w().store.outbox().draft(id);
    EXPECT_EQ(stored ? stored->revision : 0, c.revision_after);
  }
  auto kept = r.w().store.outbox().draft(id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->fields.subject, "two");
  EXPECT_EQ(kept->quote, "q");
}

TEST(DraftCommands, CallerChosenIdsMakeOneDraft) {
  Rig r;
  ASSERT_TRUE(r.rt);
  const std::string id = orvel_mail::new_id();
  const auto begin = [&](std::string draft, Mode mode) {
    return cmd::Command(cmd::BeginDraft{std::nullopt, r.account, mode, std::nullopt, std::move(draft)});
  };
  struct Case {
    const char* name;
    cmd::Command command;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"begun", begin(id, Mode::New), "Draft"},
      {"begun again", begin(id, Mode::New), "Draft"},
      {"the same id for another kind", begin(id, Mode::Forward), fault_of(Fault(Fault::Stale{}))},
      {"an id that is no UUID", begin("draft-1", Mode::New), fault_of(Fault(Fault::Invalid{}))},
      {"put at revision 3", cmd::Command(cmd::PutDraft{id, r.account, Mode::New, {}, {}, 3, fields("three"), ""}),
       "Draft"},
      {"a late put at revision 2",
       cmd::Command(cmd::PutDraft{id, r.account, Mode::New, {}, {}, 2, fields("two"), ""}), "Draft"},
      {"put at revision 0", cmd::Command(cmd::PutDraft{id, r.account, Mode::New, {}, {}, 0, fields("zero"), ""}),
       fault_of(Fault(Fault::Invalid{}))},
  };
  std::uint64_t request = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.command(++request, c.command);
    const auto got = r.only(request);
    EXPECT_EQ(answered_as(got), c.answer);
    if (got) { EXPECT_EQ(draft_of(got).id, id); }
  }
  EXPECT_EQ(r.count("SELECT count(*) FROM compose_draft"), 1);
  auto stored = r.w().store.outbox().draft(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, 3);
  EXPECT_EQ(stored->fields.subject, "three");
}

TEST(DraftCommands, ACallerChosenIdIsWrittenAgainAfterAnUndoneSendOnly) {
  Rig r;
  ASSERT_TRUE(r.rt);
  const std::string id = orvel_mail::new_id();
  const auto put = [&](std::int64_t revision, std::string subject) {
    return cmd::Command(cmd::PutDraft{id, r.account, Mode::New, {}, {}, revision, fields(std::move(subject)), ""});
  };
  std::uint64_t request = 0;
  r.command(++request, put(3, "three"));
  ASSERT_EQ(answered_as(r.only(request)), "Draft");
  // A send of it that was undone: the id may be written again.
  ASSERT_TRUE(r.w().store.connection().execute(
      "INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,reply) VALUES(?1,'canceled',0,"
      "'<undone@x>',json_object('id',?2),x'','[]','me','Me',0)",
      r.account, id));
  r.command(++request, put(4, "four"));
  auto again = r.only(request);
  ASSERT_EQ(answered_as(again), "Draft");
  EXPECT_EQ(draft_of(again).revision, 4);
  EXPECT_EQ(r.w().store.outbox().draft(id)->fields.subject, "four");
  // Once a send of it is held, it has gone out: nothing is written.
  ASSERT_TRUE(r.w().store.connection().execute("UPDATE submission SET state='held'"));
  r.command(++request, put(5, "five"));
  auto gone = r.only(request);
  ASSERT_EQ(answered_as(gone), "Draft");
  EXPECT_EQ(draft_of(gone).server, orvel_mail::DraftServer::SentElsewhere{});
  EXPECT_EQ(r.w().store.outbox().draft(id)->fields.subject, "four");
}

TEST(DraftCommands, AttachmentsByFileAndBytes) {
  Rig r;
  ASSERT_TRUE(r.rt);
  r.command(1, cmd::Command(cmd::BeginDraft{std::nullopt, r.account, Mode::New, std::nullopt, std::nullopt}));
  const std::string draft = draft_of(r.only(1)).id;
  const auto dir = r.rig.folder();
  const auto file = [&](std::string name, std::uint64_t size) {
    const auto path = dir / name;
    { std::ofstream(path) << ""; }
    std::filesystem::resize_file(path, size);
    return path.string();
  };
  const std::string small = file("small.pdf", 300);
  const std::string limit = file("limit.bin", orvel_store::blobs::kBlobLimit);
  const std::string over = file("over.bin", orvel_store::blobs::kBlobLimit + 1);
  std::filesystem::create_directory(dir / "folder");
  const std::string attachment_id = orvel_mail::new_id();
  const auto attach = [&](std::string path, std::string name) {
    return cmd::Command(cmd::AttachFile{draft, std::move(path), std::move(name), std::nullopt});
  };
  const auto bytes = [&](std::optional<std::string> id) {
    return cmd::Command(cmd::AttachBytes{draft, "note.txt", "text/plain", orvel_api::bytes::Bytes{1, 2, 3}, id});
  };
  const std::string invalid = fault_of(Fault(Fault::Invalid{}));
  struct Case {
    const char* name;
    cmd::Command command;
    api::Asker asker;
    std::string answer;
    std::size_t attachments;  // on the draft afterwards
  };
  const std::vector<Case> cases = {
      {"a file", attach(small, "small.pdf"), api::Asker::Local, "Attached", 1},
      {"a file of exactly the limit", attach(limit, "limit.bin"), api::Asker::Local, "Attached", 2},
      {"one byte more", attach(over, "over.bin"), api::Asker::Local, "fault attachmentTooLarge", 2},
      {"a folder", attach((dir / "folder").string(), "f"), api::Asker::Local, invalid, 2},
      {"a missing file", attach((dir / "none").string(), "n"), api::Asker::Local, "fault fileUnreadable", 2},
      {"a blank name", attach(small, " \t "), api::Asker::Local, invalid, 2},
      {"a name of 1025 bytes", attach(small, std::string(1025, 'n')), api::Asker::Local, invalid, 2},
      {"a name of 1024 bytes", attach(small, std::string(1024, 'n')), api::Asker::Local, "Attached", 3},
      {"a file from afar", attach(small, "small.pdf"), api::Asker::Remote, invalid, 3},
      {"bytes under an id", bytes(attachment_id), api::Asker::Remote, "Attached", 4},
      {"the same id again", bytes(attachment_id), api::Asker::Remote, "Attached", 4},
      {"bytes without an id", bytes(std::nullopt), api::Asker::Local, "Attached", 5},
  };
  std::uint64_t request = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.command(++request, c.command, c.asker);
    EXPECT_EQ(answered_as(r.only(request)), c.answer);
    auto d = r.w().store.outbox().draft(draft);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->attachments.size(), c.attachments);
  }
  auto d = *r.w().store.outbox().draft(draft);
  EXPECT_EQ(d.attachments[0].mime, "application/pdf");
  EXPECT_EQ(d.attachments[0].size, 300u);
  EXPECT_EQ(d.attachments[0].sha256.size(), 64u);
  EXPECT_EQ(d.attachments[3].id, attachment_id);
  for (const auto& a : d.attachments)
    EXPECT_TRUE(std::filesystem::exists(orvel_store::blobs::folder(r.w().profile) / a.blob)) << a.name;

  // Removing and reordering; refusals leave the draft as it was.
  const std::int64_t revision = d.revision;
  const std::string first = d.attachments[0].id, second = d.attachments[1].id;
  r.command(50, cmd::Command(cmd::RemoveAttachment{draft, "nobody"}));
  EXPECT_EQ(answered_as(r.only(50)), invalid);
  r.command(51, cmd::Command(cmd::ReorderAttachments{draft, {first, first}}));
  EXPECT_EQ(answered_as(r.only(51)), invalid);
  EXPECT_EQ(r.w().store.outbox().draft(draft)->revision, revision);
  r.command(52, cmd::Command(cmd::RemoveAttachment{draft, first}));
  const auto removed = draft_of(r.only(52));
  EXPECT_EQ(removed.attachments.size(), 4u);
  EXPECT_EQ(removed.revision, revision + 1);
  // The removed attachment's blob went with the collection that followed.
  EXPECT_FALSE(std::filesystem::exists(orvel_store::blobs::folder(r.w().profile) / d.attachments[0].blob));
  std::vector<std::string> order;
  for (auto it = removed.attachments.rbegin(); it != removed.attachments.rend(); ++it) order.push_back(it->id);
  r.command(53, cmd::Command(cmd::ReorderAttachments{draft, order}));
  EXPECT_EQ(draft_of(r.only(53)).attachments.back().id, second);
}

// A file copied into the blob folder but not yet on its draft is not taken
// for unused by the collection after another attachment's removal; that
// collection runs once the copy is on the draft.
TEST(DraftCommands, ABlobNotYetOnItsDraftOutlivesARemovalMeanwhile) {
  Rig r;
  ASSERT_TRUE(r.rt);
  r.command(1, cmd::Command(cmd::BeginDraft{std::nullopt, r.account, Mode::New, std::nullopt, std::nullopt}));
  const std::string draft = draft_of(r.only(1)).id;
  const auto path = r.rig.folder() / "f.txt";
  std::ofstream(path) << "text";
  r.command(2, cmd::Command(cmd::AttachFile{draft, path.string(), "first.txt", std::nullopt}));
  const auto first = draft_of(r.only(2)).attachments.at(0);
  const auto folder = orvel_store::blobs::folder(r.w().profile);

  // The second copy ends, its blob stored; the owner has not applied it yet.
  r.DrivenWorker::command(3, cmd::Command(cmd::AttachFile{draft, path.string(), "second.txt", std::nullopt}));
  auto copied = r.rt->block_on(r.w().jobs.async_join_next());
  ASSERT_TRUE(copied && *copied);
  r.command(4, cmd::Command(cmd::RemoveAttachment{draft, first.id}));
  EXPECT_TRUE(draft_of(r.only(4)).attachments.empty());

  r.rt->block_on(r.w().finish(std::move(**copied)));
  EXPECT_EQ(answered_as(r.only(3)), "Attached");
  const auto d = *r.w().store.outbox().draft(draft);
  ASSERT_EQ(d.attachments.size(), 1u);
  EXPECT_EQ(d.attachments[0].name, "second.txt");
  EXPECT_TRUE(std::filesystem::exists(folder / d.attachments[0].blob));
  EXPECT_FALSE(std::filesystem::exists(folder / first.blob));
}

TEST(DraftCommands, ATooFullDraftTakesNoMoreFiles) {
  Rig r;
  ASSERT_TRUE(r.rt);
  r.command(1, cmd::Command(cmd::BeginDraft{std::nullopt, r.account, Mode::New, std::nullopt, std::nullopt}));
  const std::string draft = draft_of(r.only(1)).id;
  orvel_mail::DraftAttachment a;
  a.name = "x";
  for (int i = 0; i < 99; ++i) {
    a.id = std::to_string(i);
    ASSERT_TRUE(r.w().store.outbox().add_attachment(draft, a));
  }
  const auto path = r.rig.folder() / "f.txt";
  std::ofstream(path) << "text";
  r.command(2, cmd::Command(cmd::AttachFile{draft, path.string(), "f.txt", std::nullopt}));
  EXPECT_EQ(answered_as(r.only(2)), "Attached");  // the 100th
  r.command(3, cmd::Command(cmd::AttachFile{draft, path.string(), "f.txt", std::nullopt}));
  EXPECT_EQ(answered_as(r.only(3)), "fault tooManyAttachments");
}

TEST(DraftCommands, CancellingAnAttachmentSave) {
  Rig r;
  ASSERT_TRUE(r.rt);
  r.command(1, cmd::Command(cmd::CancelAttachment{99}));
  EXPECT_EQ(answered_as(r.only(1)), "NoChange");

  const auto partial = r.rig.folder() / "partial";
  std::ofstream(partial) << "half";
  auto job = r.w().jobs.spawn(r.rt->executor(), []() -> asio::awaitable<Done> {
    co_await task::sleep(std::chrono::hours(1));
    co_return Done();
  }());
  r.w().drafts().state().saves.emplace(7, draft_waits::AttachmentSave{job, partial});
  r.command(2, cmd::Command(cmd::CancelAttachment{7}));
  EXPECT_EQ(answered_as(r.only(2)), "Configured");
  EXPECT_EQ(answered_as(r.only(7)), fault_of(Fault(Fault::Stale{})));
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_TRUE(r.w().drafts().state().saves.empty());
  r.command(3, cmd::Command(cmd::CancelAttachment{7}));
  EXPECT_EQ(answered_as(r.only(3)), "NoChange");
}

// The demonstration source with compose headers from the provider.
class HeadersSource : public testing::ForwardingSource {
 public:
  using ForwardingSource::ForwardingSource;
  orvel_source::Pending<orvel_source::MailHeaders> compose_headers(std::string_view) override {
    orvel_source::MailHeaders h;
    h.mid = "<parent@x.example>";
    h.subject = "Lunch";
    co_return h;
  }
};

class HeadersOpener : public SourceOpener {
 public:
  asio::awaitable<Result<FreshSource, Fault>> open_source(const Remote& remote,
                                                      const std::filesystem::path& profile) override {
    ++opened;
    auto inner = co_await SourceOpener::open_source(remote, profile);
    if (!inner) co_return inner;
    inner->source = std::make_unique<HeadersSource>(std::move(inner->source));
    co_return inner;
  }
  int opened = 0;
};

// A message "parent-1" whose compose headers are not stored, in a
// conversation of its own.
void store_parent(Rig& r) {
  auto& conn = r.w().store.connection();
  ASSERT_TRUE(conn.execute("INSERT INTO conversations VALUES(?1,'c-parent','Lunch',1,'p',0)", r.account));
  ASSERT_TRUE(conn.execute("INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
                           "VALUES(?1,'parent-1','c-parent','Ann','ann@x.example',1,'p',0,0)",
                           r.account));
}

TEST(DraftCommands, ARepliesParentHeadersComeFromTheProviderOnce) {
  Rig r;
  ASSERT_TRUE(r.rt);
  auto opener = std::make_shared<HeadersOpener>();
  r.w().sync().runs().set_opener(opener);
  auto& conn = r.w().store.connection();
  store_parent(r);
  ASSERT_TRUE(conn.execute("INSERT INTO parts(a,entry,id,mime,filename,size,downloadable,original,readable) "
                           "VALUES(?1,'parent-1','1','text/plain',NULL,2,0,NULL,'hi')",
                           r.account));
  const auto reply = cmd::Command(cmd::BeginDraft{std::nullopt, r.account, Mode::Reply, "parent-1", std::nullopt});

  r.command(1, reply);
  const auto first = draft_of(r.only(1));
  EXPECT_EQ(first.parent_id, std::optional<std::string>("parent@x.example"));
  EXPECT_EQ(first.fields.subject, "Re: Lunch");
  EXPECT_EQ(first.fields.to, std::vector<std::string>{"Ann <ann@x.example>"});
  EXPECT_EQ(opener->opened, 1);
  r.command(2, reply);
  EXPECT_EQ(answered_as(r.only(2)), "Draft");
  EXPECT_EQ(opener->opened, 1);  // the headers are stored now

  // An account whose watch changed while the headers came answers Stale.
  ASSERT_TRUE(conn.execute("DELETE FROM compose_headers WHERE entry='parent-1'"));
  auto now = r.rt->block_on(r.w().command(3, reply, api::Asker::Local));
  EXPECT_FALSE(now);
  r.w().sync().runs().watches.at(r.account).generation += 1;
  r.command(4, cmd::Command(cmd::GetDraft{first.id}));
  EXPECT_EQ(answered_as(r.only(3)), fault_of(Fault(Fault::Stale{})));
  EXPECT_EQ(r.count("SELECT count(*) FROM compose_draft"), 2);
}

// Headers fetched for an account without a watch could never be kept: the
// reply is refused as Stale at once, and the provider is not asked.
TEST(DraftCommands, AReplyInAnAccountWithoutAWatchIsStaleBeforeTheProviderIsAsked) {
  Rig r;
  ASSERT_TRUE(r.rt);
  auto opener = std::make_shared<HeadersOpener>();
  r.w().sync().runs().set_opener(opener);
  store_parent(r);
  ASSERT_EQ(r.w().sync().runs().watches.erase(r.account), 1u);
  const auto reply = cmd::Command(cmd::BeginDraft{std::nullopt, r.account, Mode::Reply, "parent-1", std::nullopt});
  auto now = r.rt->block_on(r.w().command(1, reply, api::Asker::Local));
  ASSERT_TRUE(now);
  EXPECT_EQ(answered_as(*now), fault_of(Fault(Fault::Stale{})));
  EXPECT_TRUE(r.w().jobs.is_empty());
  EXPECT_EQ(opener->opened, 0);
  EXPECT_TRUE(r.w().drafts().state().header_waits.empty());
  EXPECT_EQ(r.count("SELECT count(*) FROM compose_draft"), 0);
}

}  // namespace draft_commands_test
}  // namespace orvel_engine::worker

namespace orvel_engine::worker {
namespace draft_commands_test {

TEST(DraftCommands, AServerDraftIsContinuedOnce) {
  Rig r;
  ASSERT_TRUE(r.rt);
  r.w().settings.fixture = true;
  auto& conn = r.w().store.connection();
  for (std::string_view sql : {
           "INSERT OR IGNORE INTO collections(a,id,name,role) VALUES(?1,'box-drafts','Drafts','drafts')",
           "INSERT INTO conversations VALUES(?1,'c-server','Plans',1,'p',0)",
           "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) VALUES"
           "(?1,'server-1','c-server','Me','me@x.example',1,'p',0,0),"
           "(?1,'server-2','c-server','Me','me@x.example',2,'p',0,0)",
           "INSERT INTO memberships VALUES(?1,'server-1','box-drafts'),(?1,'server-2','box-drafts')",
           "INSERT INTO recipients VALUES(?1,'server-1','to',0,'Ann','ann@x.example')",
           "INSERT INTO parts(a,entry,id,mime,filename,size,downloadable,original,readable) VALUES"
           "(?1,'server-1','1','text/plain',NULL,2,0,NULL,'so far'),"
           "(?1,'server-2','1','text/plain',NULL,2,0,NULL,NULL)",
       })
    ASSERT_TRUE(conn.execute(sql, r.account)) << sql;

  r.command(1, cmd::Command(cmd::ContinueDraft{r.account, "server-1"}));
  const auto first = draft_of(r.only(1));
  EXPECT_EQ(first.fields.body, "so far");
  EXPECT_EQ(first.fields.subject, "Plans");
  EXPECT_EQ(first.fields.to, std::vector<std::string>{"Ann <ann@x.example>"});
  EXPECT_EQ(first.thread, std::optional<std::string>("c-server"));
  r.command(2, cmd::Command(cmd::ContinueDraft{r.account, "server-1"}));
  EXPECT_EQ(draft_of(r.only(2)).id, first.id);
  EXPECT_EQ(r.count("SELECT count(*) FROM compose_draft"), 1);

  // Not in a drafts mailbox.
  r.command(3, cmd::Command(cmd::ContinueDraft{r.account, "nothing"}));
  EXPECT_EQ(answered_as(r.only(3)), fault_of(Fault(Fault::Invalid{})));
  // A body not stored yet is fetched first; the request is answered once
  // the fetch has ended, whatever it brought.
  r.command(4, cmd::Command(cmd::ContinueDraft{r.account, "server-2"}));
  EXPECT_EQ(r.answers(4).size(), 1u);
  EXPECT_TRUE(r.w().waiters.lock()->empty());
}

}  // namespace draft_commands_test
}  // namespace orvel_engine::worker

// Drafts saved to a real Dovecot's Drafts folder through the program's own
// IMAP source: saved once, replaced on every later save, retried after a
// failure and after a save the engine did not see end, resumed at the next
// start, and deleted once the draft went out. The folder is read back
// through imaplib.
namespace orvel_engine::worker {
namespace draft_sync_dovecot_test {

namespace cmd = orvel_api::command;
using orvel_api::accounts::NetworkPath;
using orvel_api::answer::Answer;

constexpr std::string_view kHandle = "99999999-1111-4222-8333-555555555555";

// What tests/servers/imap_put.py prints for a command on alice's mail.
std::string put_tool(const orvel_testing::Dovecot& dovecot, const std::vector<std::string>& rest) {
  const orvel_testing::Ran ran = dovecot.tool("alice", rest.front(), {rest.begin() + 1, rest.end()});
  EXPECT_EQ(ran.status, 0) << rest.front();
  return ran.out;
}

// Every message of the Drafts folder, byte for byte, oldest first.
std::vector<std::string> drafts_folder(const orvel_testing::Dovecot& dovecot) {
  const std::string out = put_tool(dovecot, {"raw", "Drafts"});
  std::vector<std::string> messages;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t line = out.find('\n', at);
    if (line == std::string::npos) break;
    const std::size_t size = std::stoul(out.substr(at, line - at));
    messages.push_back(out.substr(line + 1, size));
    at = line + 1 + size;
  }
  return messages;
}

// The value of header `name` in a message, empty when it has none.
std::string header(const std::string& message, const std::string& name) {
  std::istringstream in(message);
  for (std::string line; std::getline(in, line) && line != "\r";) {
    if (line.size() > name.size() + 1 && line.compare(0, name.size() + 1, name + ":") == 0) {
      std::string v = line.substr(name.size() + 1);
      while (!v.empty() && (v.front() == ' ')) v.erase(v.begin());
      while (!v.empty() && (v.back() == '\r')) v.pop_back();
      return v;
    }
  }
  return {};
}

bool holds(const std::string& message, const std::string& text) { return message.find(text) != std::string::npos; }

// IMAP account "mail", alice on the Dovecot, whose INBOX and Drafts may be
// written, with background work on (edits are saved to the provider).
struct Rig : testing::DovecotAccountRig {
  explicit Rig(const orvel_testing::Dovecot& dovecot)
      : DovecotAccountRig(dovecot, kHandle, "IMAP4rev1 UIDPLUS", testing::writable_inbox_and_drafts()) {
    engine_start();
  }

  // What the engine's start does for this account.
  void engine_start() {
    w().settings.background = true;
    begin();
  }

  // Starts the worker again on the same profile, as the next engine start.
  void restart() {
    w().jobs.abort_all();
    drain();
    ASSERT_TRUE(rig.restart());
    engine_start();
  }

  orvel_mail::Draft drafted(const Outcome& o) {
    EXPECT_TRUE(o) << (o ? "" : o.error().message());
    if (!o) return {};
    const auto* d = std::get_if<Answer::Draft>(&o->v);
    EXPECT_TRUE(d);
    return d ? d->value.draft : orvel_mail::Draft{};
  }

  orvel_mail::Draft begin_draft() {
    cmd::BeginDraft c;
    c.account = "mail";
    return drafted(run(c));
  }

  orvel_mail::Draft edit(const orvel_mail::Draft& d, const std::string& subject, const std::string& body) {
    cmd::SaveDraft c;
    c.id = d.id;
    c.revision = d.revision;
    c.fields = d.fields;
    c.fields.to = {"bob@example.org"};
    c.fields.subject = subject;
    c.fields.body = body;
    return drafted(run(c));
  }

  // The owner loop's draft-save deadline firing, on the runtime as the loop
  // runs it, and the saves it started run to their end.
  void tick() {
    rt->block_on([](Worker& w) -> boost::asio::awaitable<void> {
      w.drafts().drafts_tick();
      co_return;
    }(w()));
    drain();
  }

  // The draft's save made due now and run to its end.
  void save_now(const std::string& id) {
    auto flushed = run(cmd::FlushDraft{id});
    EXPECT_TRUE(flushed) << (flushed ? "" : flushed.error().message());
    tick();
  }

  orvel_store::draft_remote::DraftRemote record(const std::string& id) {
    auto r = w().store.outbox().draft_remote(id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : orvel_store::draft_remote::DraftRemote{};
  }
};

class DraftSyncDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(authority_.ok());
    ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  }
  orvel_testing::TestAuthority authority_;
  orvel_testing::Dovecot dovecot_{&authority_};
};

TEST_F(DraftSyncDovecot, ADraftIsSavedOnceAndEachEditReplacesItsCopy) {
  Rig r(dovecot_);
  orvel_mail::Draft d = r.begin_draft();
  ASSERT_FALSE(d.id.empty());
  // An empty new draft is not written to the server.
  EXPECT_FALSE(r.w().drafts().state().draft_sync.due.contains(d.id));

  d = r.edit(d, "Plan", "first text");
  // The edit is saved after the quiet period.
  ASSERT_TRUE(r.w().drafts().state().draft_sync.due.contains(d.id));
  EXPECT_GT(r.w().drafts().state().draft_sync.due.at(d.id), std::chrono::steady_clock::now() + std::chrono::seconds(8));
  r.save_now(d.id);
  auto folder = drafts_folder(dovecot_);
  ASSERT_EQ(folder.size(), 1u);
  EXPECT_EQ(header(folder[0], "Subject"), "Plan");
  EXPECT_TRUE(holds(folder[0], "first text"));
  const std::string mid = header(folder[0], "Message-ID");
  const std::string marker = header(folder[0], "X-Orvel-Draft-Revision");
  EXPECT_FALSE(mid.empty());
  EXPECT_EQ(marker.size(), 36u);
  auto saved = r.record(d.id);
  EXPECT_EQ(saved.state, "saved");
  EXPECT_EQ(saved.saved_rev, d.revision);
  EXPECT_EQ(saved.marker, marker);
  auto shown = r.w().drafts().draft_server(d);
  EXPECT_TRUE(std::holds_alternative<orvel_mail::DraftServer::Saved>(shown.v));

  // Edited and saved again: still one copy, now with the new text, under the
  // same Message-ID and a new marker.
  d = r.edit(d, "Plan B", "second text");
  r.save_now(d.id);
  folder = drafts_folder(dovecot_);
  ASSERT_EQ(folder.size(), 1u);
  EXPECT_EQ(header(folder[0], "Subject"), "Plan B");
  EXPECT_TRUE(holds(folder[0], "second text"));
  EXPECT_FALSE(holds(folder[0], "first text"));
  EXPECT_EQ(header(folder[0], "Message-ID"), mid);
  EXPECT_NE(header(folder[0], "X-Orvel-Draft-Revision"), marker);
  EXPECT_EQ(r.record(d.id).saved_rev, d.revision);
  // The draft is linked to its copy, so that the copy is not listed twice.
  EXPECT_EQ(r.text("SELECT entry FROM draft_continues WHERE id='" + d.id + "'"), *r.record(d.id).entry);

  // Nothing new: the next tick writes nothing.
  r.save_now(d.id);
  EXPECT_EQ(drafts_folder(dovecot_).size(), 1u);
}

TEST_F(DraftSyncDovecot, AFailedSaveIsRetriedWithoutASecondCopy) {
  Rig r(dovecot_);
  orvel_mail::Draft d = r.edit(r.begin_draft(), "Offline", "written on a train");

  // Without a network the save fails and waits for its retry.
  r.w().connectivity.assume(NetworkPath::Offline);
  r.save_now(d.id);
  auto waiting = r.record(d.id);
  EXPECT_EQ(waiting.state, "waiting");
  EXPECT_EQ(waiting.reason, "offline");
  EXPECT_EQ(waiting.attempt, 1);
  ASSERT_TRUE(waiting.next_ms);
  EXPECT_GE(*waiting.next_ms, orvel_core::time::now_ms() + 29'000);
  ASSERT_TRUE(r.w().drafts().state().draft_sync.due.contains(d.id));
  EXPECT_FALSE(r.w().drafts().next_draft_due().has_value());  // nothing starts while offline
  EXPECT_TRUE(drafts_folder(dovecot_).empty());

  // Back online, the retry saves it once.
  r.w().connectivity.assume(NetworkPath::Unmetered);
  r.w().drafts().state().draft_sync.due[d.id] = std::chrono::steady_clock::now();
  r.tick();
  auto folder = drafts_folder(dovecot_);
  ASSERT_EQ(folder.size(), 1u);
  EXPECT_TRUE(holds(folder[0], "written on a train"));
  auto saved = r.record(d.id);
  EXPECT_EQ(saved.state, "saved");
  EXPECT_EQ(saved.attempt, 0);

  // A save the engine did not see end (it stopped after the server took a
  // newer copy): the next start goes on with that copy and leaves one.
  const std::string mid = header(folder[0], "Message-ID");
  const std::string left = "From: alice@example.org\r\nTo: bob@example.org\r\nSubject: Offline\r\nMessage-ID: " + mid +
                           "\r\nX-Orvel-Draft-Revision: 0b7c2d4e-1111-4222-8333-444444444444\r\n\r\nhalf saved\r\n";
  ASSERT_TRUE(dovecot_.put("alice", "Drafts", left, {"\\Seen", "\\Draft"}));
  d = r.edit(d, "Offline", "finished at home");
  ASSERT_TRUE(r.rig.sql("UPDATE draft_remote SET state='saving',marker='0b7c2d4e-1111-4222-8333-444444444444'"));
  ASSERT_EQ(drafts_folder(dovecot_).size(), 2u);

  r.restart();
  r.w().drafts().resume_drafts();
  ASSERT_TRUE(r.w().drafts().state().draft_sync.due.contains(d.id));
  r.w().drafts().state().draft_sync.due[d.id] = std::chrono::steady_clock::now();
  r.tick();
  folder = drafts_folder(dovecot_);
  ASSERT_EQ(folder.size(), 1u);
  EXPECT_TRUE(holds(folder[0], "finished at home"));
  EXPECT_EQ(header(folder[0], "Message-ID"), mid);
  EXPECT_EQ(r.record(d.id).state, "saved");
  EXPECT_EQ(r.record(d.id).saved_rev, d.revision);
}

TEST_F(DraftSyncDovecot, TheServerCopyIsDeletedOnceTheDraftIsSent) {
  Rig r(dovecot_);
  orvel_mail::Draft d = r.edit(r.begin_draft(), "Sent soon", "bye");
  r.save_now(d.id);
  ASSERT_EQ(drafts_folder(dovecot_).size(), 1u);

  // Nothing is due before the send is accepted.
  auto none = r.run(cmd::CleanDrafts{"mail"});
  ASSERT_TRUE(none);
  ASSERT_TRUE(std::holds_alternative<Answer::Action>(none->v));
  EXPECT_EQ(std::get<Answer::Action>(none->v).value, 0);

  orvel_store::submissions::Hold hold{.due_ms = orvel_core::time::now_ms(),
                                      .mid = "sent-1@example.org",
                                      .raw = "Subject: Sent soon\r\n\r\nbye\r\n",
                                      .envelope = "[\"bob@example.org\"]",
                                      .sender = "alice@example.org",
                                      .name = "Alice"};
  auto held = r.w().store.outbox().hold_submission(d, hold);
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_TRUE(r.rig.sql("UPDATE submission SET state='accepted'"));

  auto cleaned = r.run(cmd::CleanDrafts{"mail"});
  ASSERT_TRUE(cleaned) << cleaned.error().message();
  ASSERT_TRUE(std::holds_alternative<Answer::Action>(cleaned->v));
  EXPECT_EQ(std::get<Answer::Action>(cleaned->v).value, 1);
  EXPECT_TRUE(drafts_folder(dovecot_).empty());
  EXPECT_EQ(r.count("SELECT count(*) FROM draft_cleanup"), 0);
  EXPECT_EQ(r.count("SELECT count(*) FROM draft_continues"), 0);
}

TEST_F(DraftSyncDovecot, ACopyDeletedElsewhereWaitsForThePersonThenIsSavedAgain) {
  Rig r(dovecot_);
  orvel_mail::Draft d = r.edit(r.begin_draft(), "Kept", "mine");
  r.save_now(d.id);
  const std::string uid = put_tool(dovecot_, {"search", "Drafts", "ALL"});
  ASSERT_FALSE(uid.empty());
  // Another mail program deletes the copy.
  put_tool(dovecot_, {"expunge", "Drafts", uid.substr(0, uid.find('\n'))});

  d = r.edit(d, "Kept", "mine, longer");
  r.save_now(d.id);
  EXPECT_EQ(r.record(d.id).state, "deleted");
  EXPECT_TRUE(std::holds_alternative<orvel_mail::DraftServer::DeletedElsewhere>(r.w().drafts().draft_server(d).v));
  EXPECT_TRUE(drafts_folder(dovecot_).empty());
  // Further edits wait for the person's choice; the local draft stays.
  d = r.edit(d, "Kept", "mine, longest");
  EXPECT_FALSE(r.w().drafts().state().draft_sync.due.contains(d.id));

  // Keeping the local version saves it at once as a new copy.
  auto kept = r.run(cmd::ResolveDraft{d.id, orvel_api::reader::DraftKeep::Local});
  ASSERT_TRUE(kept) << kept.error().message();
  r.tick();
  auto folder = drafts_folder(dovecot_);
  ASSERT_EQ(folder.size(), 1u);
  EXPECT_TRUE(holds(folder[0], "mine, longest"));
  auto saved = r.record(d.id);
  EXPECT_EQ(saved.state, "saved");
  EXPECT_FALSE(saved.force);
  // Asking again when nothing is in question is refused as stale.
  auto again = r.run(cmd::ResolveDraft{d.id, orvel_api::reader::DraftKeep::Local});
  ASSERT_FALSE(again);
  EXPECT_TRUE(std::holds_alternative<Fault::Stale>(again.error().v));
}

}  // namespace draft_sync_dovecot_test
}  // namespace orvel_engine::worker

namespace orvel_engine::worker {
namespace draft_commands_test {

// A Gmail account "g1" of address mia@gmail.example with a verified alias
// without a name and an unverified one, and a stored message "p1" written to
// the verified alias (in other letter case) with its compose headers.
void gmail_with_aliases(Rig& r) {
  auto& conn = r.w().store.connection();
  for (std::string_view sql : {
           "INSERT INTO accounts VALUES('g1','Gmail','google','Mia','mia@gmail.example',220,'labels',0)",
           "INSERT INTO google_accounts VALUES('g1','builtin:google',NULL,'cred-g1',0)",
           "INSERT INTO send_as VALUES('g1','mia@gmail.example','Mia',1,1),('g1','team@work.example','',0,1),"
           "('g1','shadow@work.example','Shadow',0,0)",
           "INSERT INTO conversations VALUES('g1','c-p1','Plans',1,'p',0)",
           "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
           "VALUES('g1','p1','c-p1','Ann','ann@x.example',1,'p',0,0)",
           "INSERT INTO recipients VALUES('g1','p1','to',0,'Team','Team@Work.example')",
           "INSERT INTO parts(a,entry,id,mime,filename,size,downloadable,original,readable) "
           "VALUES('g1','p1','1','text/plain',NULL,2,0,NULL,'hi')",
           "INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject) "
           "VALUES('g1','p1','<p1@x.example>','[]','[]','Plans')",
       })
    ASSERT_TRUE(conn.execute(sql)) << sql;
}

TEST(DraftCommands, ADraftStartsFromTheIdentityTheStoreChooses) {
  Rig r;
  ASSERT_TRUE(r.rt);
  gmail_with_aliases(r);
  struct Case {
    const char* name;
    Mode mode;
    std::optional<std::string> parent;
    std::optional<std::string> from;
    std::optional<std::string> chosen;  // none: refused, nothing stored
  };
  const std::vector<Case> cases = {
      {"a new draft: the default identity", Mode::New, std::nullopt, std::nullopt, "mia@gmail.example"},
      {"a reply: the alias it was written to", Mode::Reply, "p1", std::nullopt, "team@work.example"},
      {"a forward too", Mode::Forward, "p1", std::nullopt, "team@work.example"},
      {"a From asked for, in other letter case", Mode::Reply, "p1", "Mia <MIA@gmail.example>", "mia@gmail.example"},
      {"an unverified alias", Mode::New, std::nullopt, "shadow@work.example", std::nullopt},
      {"an address not the account's", Mode::Reply, "p1", "eve@elsewhere.example", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = r.count("SELECT count(*) FROM compose_draft");
    auto d = r.w().drafts().begin_draft("g1", c.mode, c.parent, c.from);
    if (!c.chosen) {
      ASSERT_FALSE(d);
      EXPECT_EQ(r.count("SELECT count(*) FROM compose_draft"), before);
      continue;
    }
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->from, c.chosen);
    auto stored = r.w().store.outbox().draft(d->id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->from, c.chosen);
  }
  // Without a verified default identity a new draft has no From to go out from.
  ASSERT_TRUE(r.w().store.connection().execute("UPDATE send_as SET verified=0 WHERE address='mia@gmail.example'"));
  EXPECT_FALSE(r.w().drafts().begin_draft("g1", Mode::New, std::nullopt, std::nullopt));
  // A reply still goes out from the verified alias it was written to.
  auto reply = r.w().drafts().begin_draft("g1", Mode::Reply, "p1", std::nullopt);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->from, std::optional<std::string>("team@work.example"));
}

}  // namespace draft_commands_test
}  // namespace orvel_engine::worker
