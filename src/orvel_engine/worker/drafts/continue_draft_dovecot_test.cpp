// Continuing a draft written by another mail program, on a real Dovecot: the
// server draft arrives with sync, the local draft that continues it carries
// its files over (fetched from the server in the background), and the look of
// the server draft is kept for the send that replaces it.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_engine/providers/providers.hpp"
#include "orvel_engine/worker/accounts/dovecot_testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/sending/deliveries.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/sending/submissions.hpp"
#include "orvel_testing/servers.hpp"
#include "source_imap/entry_id.hpp"

namespace orvel_engine::worker {
namespace continue_draft_dovecot_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
namespace task = orvel_core::task;
using orvel_api::answer::Answer;
using namespace std::chrono_literals;

constexpr std::string_view kHandle = "99999999-1111-4222-8333-888888888888";

// A draft another program saved: a text, a text file and a PDF.
constexpr std::string_view kServerDraft =
    "From: Alice <alice@example.org>\r\n"
    "To: Bob <Bob@Example.org>\r\n"
    "Subject: Plans with files\r\n"
    "Message-ID: <draft-files@example.org>\r\n"
    "Date: Mon, 28 Dec 2026 10:00:00 +0000\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "The plan so far\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; name=\"notes.txt\"\r\n"
    "Content-Disposition: attachment; filename=\"notes.txt\"\r\n"
    "\r\n"
    "Bring snacks\r\n"
    "--b1\r\n"
    "Content-Type: application/pdf; name=\"plan.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"plan.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0xLjQKJeLjz9MKMSAwIG9iago8PD4+CmVuZG9iagp0cmFpbGVyCjw8Pj4KJSVFT0YK\r\n"
    "--b1--\r\n";

// IMAP account "mail", alice on the Dovecot, whose INBOX and Drafts may be
// written, driven as the owner loop drives it (pushes taken in, finished
// jobs routed) but with no timers.
struct Rig : testing::DovecotAccountRig {
  explicit Rig(const orvel_testing::Dovecot& dovecot)
      : DovecotAccountRig(dovecot, kHandle, "IMAP4rev1 UIDPLUS", testing::writable_inbox_and_drafts()) {
    EXPECT_TRUE(
        w().store.schema_steps().init_attachments());  // the attachment cache the fetches fill
    begin();
  }

  // Gives the command and drives the worker until it is answered.
  Outcome answer(cmd::Command c) {
    auto [tx, rx] = task::oneshot<Outcome>();
    const std::uint64_t id = w().ask(std::move(tx));
    if (auto now = start(std::move(c), id)) return std::move(*now);
    std::optional<Outcome> got;
    EXPECT_TRUE(drive_until([&] {
      if (auto taken = rx.try_take()) got.emplace(std::move(*taken));
      return got.has_value();
    }));
    if (!got) return orvel_core::Err(Fault(Fault::Closed{}));
    return std::move(*got);
  }

  std::string server_draft() {
    return text("SELECT m.entry FROM memberships m JOIN collections b ON (b.a,b.id)=(m.a,m.box) "
                "WHERE m.a='mail' AND b.role='drafts'");
  }
};

class ContinueDraftDovecot : public ::testing::Test {
 protected:
  orvel_testing::TestAuthority authority_;
  orvel_testing::Dovecot dovecot_{&authority_};
};

TEST_F(ContinueDraftDovecot, AServerDraftsFilesComeAlongAndItsLookIsKept) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  ASSERT_TRUE(dovecot_.put("alice", "Drafts", kServerDraft, {"\\Draft"}));
  Rig r(dovecot_);
  ASSERT_TRUE(r.owner([&] { return r.w().sync().start_sync("mail"); }));
  ASSERT_TRUE(r.drive_until([&] { return !r.w().sync().runs().sync_tasks.contains("mail"); }));
  const std::string entry = r.server_draft();
  ASSERT_FALSE(entry.empty());

  const Outcome got = r.answer(cmd::Command(cmd::ContinueDraft{"mail", entry}));
  ASSERT_TRUE(got) << got.error().message();
  const auto* answered = std::get_if<Answer::Draft>(&got->v);
  ASSERT_TRUE(answered);
  const orvel_mail::Draft d = answered->value.draft;
  EXPECT_EQ(d.fields.subject, "Plans with files");
  EXPECT_NE(d.fields.body.find("The plan so far"), std::string::npos);
  // The files, in the message's order, fetched in the background.
  ASSERT_EQ(d.attachments.size(), 2u);
  EXPECT_EQ(d.attachments[0].name, "notes.txt");
  EXPECT_EQ(d.attachments[1].name, "plan.pdf");
  EXPECT_EQ(d.attachments[1].mime, "application/pdf");
  for (const auto& a : d.attachments) {
    ASSERT_TRUE(a.source);
    EXPECT_EQ(a.source->first, entry);
  }
  const auto ready = [&] {
    auto now = r.w().store.outbox().draft(d.id);
    if (!now) return false;
    for (const auto& a : now->attachments)
      if (!std::holds_alternative<orvel_mail::AttachState::Ready>(a.state.v)) return false;
    return true;
  };
  ASSERT_TRUE(r.drive_until(ready));
  auto settled = r.w().store.outbox().draft(d.id);
  ASSERT_TRUE(settled);
  ASSERT_EQ(settled->attachments.size(), 2u);
  EXPECT_EQ(settled->attachments[0].size, 12u);  // "Bring snacks"
  EXPECT_FALSE(settled->attachments[1].sha256.empty());

  // Continuing it again gives the same draft, with no second set of files.
  const Outcome again = r.answer(cmd::Command(cmd::ContinueDraft{"mail", entry}));
  ASSERT_TRUE(again);
  const auto* same = std::get_if<Answer::Draft>(&again->v);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->value.draft.id, d.id);
  EXPECT_EQ(same->value.draft.attachments.size(), 2u);

  // The server draft's look stays with the continuation and goes with the send.
  EXPECT_EQ(r.text("SELECT look FROM draft_continues WHERE id='" + d.id + "'"),
            "[\"Plans with files\",[\"bob@example.org\"]," +
                std::to_string(r.count("SELECT date_ms FROM entries WHERE a='mail' AND id='" + entry + "'")) +
                ",\"draft-files@example.org\"]");
  orvel_store::submissions::Hold hold{.due_ms = orvel_core::time::now_ms(),
                                      .mid = "sent-files@example.org",
                                      .raw = "Subject: Plans with files\r\n\r\nThe plan\r\n",
                                      .envelope = "[\"bob@example.org\"]",
                                      .sender = "alice@example.org",
                                      .name = "Alice"};
  auto held = r.w().store.outbox().hold_submission(*settled, hold);
  ASSERT_TRUE(held) << held.error().message();
  auto copies = r.w().store.outbox().submission_copies(held->id);
  ASSERT_TRUE(copies) << copies.error().message();
  EXPECT_EQ(copies->cleanup, std::vector<std::string>{entry});
  EXPECT_NE(std::find(copies->mids.begin(), copies->mids.end(), "draft-files@example.org"), copies->mids.end());
}

}  // namespace continue_draft_dovecot_test
}  // namespace orvel_engine::worker
