// Head checks of a Gmail account through the engine against the HTTPS Gmail
// stand-in: new inbox mail taken in, an old page or a peek that must not move
// the stored position, a quiet check, a failed one, and a pull after a check.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/google.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_store/intake/ingest.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "source_gmail/gmail.hpp"
#include "source_gmail/http/admission.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/http/curl_client.hpp"
#include "source_gmail/http/stand_in_http.hpp"
#include "source_gmail/stand_in/gmail_stand_in.hpp"

namespace orvel_engine::worker {
namespace gmail_heads_test {

namespace asio = boost::asio;
namespace gmail = source_gmail;
using namespace std::chrono_literals;
using orvel_api::answer::Answer;
using orvel_api::answer::Delta;

constexpr std::string_view kAccount = "acct7";
constexpr std::string_view kHandle = "77777777-1111-4222-8333-444444444444";

std::string raw_of(int i) {
  return "From: Sender <s" + std::to_string(i) + "@example.org>\r\nTo: me@example.com\r\nSubject: Note " +
         std::to_string(i) + "\r\nMessage-ID: <m" + std::to_string(i) +
         "@example.org>\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\n\r\nBody " + std::to_string(i) + ".\r\n";
}

// The Gmail account "acct7" (me@example.com) of a fresh profile whose client
// talks HTTPS to the stand-in; its runs and checks are driven as the owner
// loop drives them.
struct Rig : testing::AccountRig {
  Rig()
      : AccountRig(true, {&orvel_store::schema::Steps::init_credentials,
                          &orvel_store::schema::Steps::init_google,
                          &orvel_store::schema::Steps::init_google_clients,
                          &orvel_store::schema::Steps::init_outbox,
                          &orvel_store::schema::Steps::init_submissions,
                          &orvel_store::schema::Steps::init_mesh_store,
                          &orvel_store::schema::Steps::init_draft_remote}) {
    const auto file = w().profile / "client.env";
    std::ofstream(file) << "GOOGLE_CLIENT_ID=123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com"
                        << "\nGOOGLE_CLIENT_SECRET=GOCSPX-abcdefghijklmnopqrstuvwxyz12"
                        << "\nGOOGLE_REDIRECT_URI=http://127.0.0.1:38921/v1/oauth/google/callback\n";
    EXPECT_TRUE(rig.sql("INSERT INTO accounts VALUES('acct7','Mail','google','Me','me@example.com',0,'labels',1)"));
    EXPECT_TRUE(w().store.connection().execute(
        "INSERT INTO google_accounts(a,config_path,credential) VALUES('acct7',?1,?2)", file.string(),
        std::string(kHandle)));
    auto endpoints = gmail::oauth::Endpoints::make(server.origin());
    EXPECT_TRUE(endpoints);
    gmail::http::CurlSettings settings;
    settings.ca_der = ca.der();
    auto http = gmail::http::curl_client(settings);
    EXPECT_TRUE(http);
    if (!endpoints || !http) return;
    api = gmail::http::Api::assemble(std::move(*endpoints), *http,
                                     gmail::oauth::ClientConfig(gmail::oauth::ClientConfig::File{file}),
                                     gmail::oauth::Access{orvel_core::SecretText("token"),
                                                          gmail::http::Clock::now() + 1h},
                                     std::make_shared<gmail::testing::MemoryVault>("1//refresh"));
    google::Cached cached;
    cached.client = api;
    w().accounts().setup().keep_client(std::string(kAccount), std::move(cached));
    w().accounts().track(std::string(kAccount));
  }

  // Routes pages and finished jobs until none runs.
  void route() {
    rt->block_on([](Rig& r) -> asio::awaitable<void> {
      Worker& w = r.w();
      while (!w.jobs.is_empty()) {
        auto got = co_await orvel_core::task::select(orvel_core::task::recv(*r.rig.pushes),
                                                     orvel_core::task::join_next(w.jobs));
        if (got.index() == 0) {
          auto push = std::move(std::get<0>(got));
          if (push) co_await w.push_page(std::move(*push));
        } else {
          auto job = std::move(std::get<1>(got));
          if (job && *job) co_await w.finish(std::move(**job));
        }
      }
      while (r.rig.pushes->try_recv()) {
      }
    }(*this));
  }

  bool sync() {
    const bool started = rt->block_on([](Worker& w) -> asio::awaitable<bool> {
      auto r = w.sync().start_sync(std::string(kAccount));
      EXPECT_TRUE(r) << r.error();
      co_return static_cast<bool>(r);
    }(w()));
    if (started) route();
    return started;
  }

  // A request id whose answer lands in the returned receiver.
  std::pair<std::uint64_t, orvel_core::task::OneshotReceiver<Outcome>> asker() {
    auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
    return {w().ask(std::move(tx)), std::move(rx)};
  }

  orvel_core::Result<void, Fault> check(std::optional<std::uint64_t> asked) {
    return rt->block_on([](Worker& w, std::optional<std::uint64_t> asked) -> asio::awaitable<orvel_core::Result<void, Fault>> {
      co_return w.sync().check_head(std::string(kAccount), asked);
    }(w(), asked));
  }

  // The delta a request was answered with; none for anything else.
  static std::optional<Delta> delta_of(orvel_core::task::OneshotReceiver<Outcome>& rx) {
    auto got = rx.try_take();
    EXPECT_TRUE(got) << "no answer";
    if (!got || !*got) return std::nullopt;
    const auto* synced = std::get_if<Answer::Synced>(&(**got).v);
    EXPECT_TRUE(synced);
    if (!synced) return std::nullopt;
    return synced->value;
  }

  std::optional<std::string> checkpoint(std::string_view stream) {
    auto p = w().store.intake().progress(kAccount, stream);
    EXPECT_TRUE(p);
    return p ? p->checkpoint : std::nullopt;
  }
  bool holds(const std::string& message) {
    return count("SELECT count(*) FROM entries WHERE a='acct7' AND id='acct7:g:m:" + message + "'") == 1;
  }
  std::uint64_t generation() { return w().sync().runs().watches.find(kAccount)->second.generation; }

  gmail::stand_in::Authority ca;
  gmail::stand_in::GmailStandIn server{ca};
  std::shared_ptr<gmail::http::Api> api;
};

TEST(GmailHeadChecks, ACheckTakesNewInboxMailInAndMovesTheHistoryPosition) {
  Rig r;
  ASSERT_TRUE(r.api);
  r.server.add_message("m0001", "t1", {"INBOX"}, raw_of(1), 1700000000000);
  ASSERT_TRUE(r.sync());
  ASSERT_TRUE(r.holds("m0001"));
  r.server.add_message("m0002", "t2", {"INBOX", "UNREAD"}, raw_of(2), 1700000100000);

  auto [id, rx] = r.asker();
  ASSERT_TRUE(r.check(id));
  ASSERT_TRUE(r.w().sync().runs().head_check_asked(std::string(kAccount)));
  r.route();
  auto delta = Rig::delta_of(rx);
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->added, 1u);
  EXPECT_EQ(delta->pages, 1u);
  EXPECT_TRUE(delta->visible_check);
  EXPECT_TRUE(delta->complete);
  EXPECT_TRUE(r.holds("m0002"));
  EXPECT_EQ(r.checkpoint(gmail::kHistoryStream), std::to_string(r.server.history_id()));
  EXPECT_FALSE(r.w().sync().runs().head_check_asked(std::string(kAccount)));
  EXPECT_GT(r.w().sync().runs().watches.find(kAccount)->second.last_head_ms, 0);

  // Nothing new: the same position, and the waiter is still answered.
  auto [quiet, quiet_rx] = r.asker();
  ASSERT_TRUE(r.check(quiet));
  r.route();
  auto none = Rig::delta_of(quiet_rx);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->added, 0u);
  EXPECT_EQ(none->removed, 0u);
  EXPECT_TRUE(none->complete);
  EXPECT_EQ(r.checkpoint(gmail::kHistoryStream), std::to_string(r.server.history_id()));
}

TEST(GmailHeadChecks, ARequestJoiningABackgroundCheckMakesItsLaneForeground) {
  Rig r;
  ASSERT_TRUE(r.api);
  ASSERT_TRUE(r.sync());
  ASSERT_TRUE(r.check(std::nullopt));
  auto& heads = r.w().sync().runs().head_watches();
  ASSERT_TRUE(heads.contains(kAccount));
  ASSERT_TRUE(heads.find(kAccount)->second.lane);
  EXPECT_EQ(heads.find(kAccount)->second.lane->rank(), 1);
  auto [id, rx] = r.asker();
  ASSERT_TRUE(r.check(id));
  EXPECT_EQ(heads.find(kAccount)->second.lane->rank(), 0);
  EXPECT_EQ(heads.find(kAccount)->second.waiters, std::vector<std::uint64_t>{id});
  r.route();
  EXPECT_TRUE(Rig::delta_of(rx));
}

TEST(GmailHeadChecks, APageBehindTheStoredCheckpointIsNotTakenIn) {
  Rig r;
  ASSERT_TRUE(r.api);
  r.server.add_message("m0001", "t1", {"INBOX"}, raw_of(1), 1700000000000);
  r.server.add_message("m0003", "t3", {"INBOX"}, raw_of(3), 1700000000000);
  ASSERT_TRUE(r.sync());
  const auto stored = r.checkpoint(gmail::kHistoryStream);
  ASSERT_TRUE(stored);
  const std::uint64_t behind = std::stoull(*stored) - 1;

  auto [id, rx] = r.asker();
  HeadWatch head;
  head.waiters.push_back(id);
  head.peek = false;
  r.w().sync().runs().head_watches().insert_or_assign(std::string(kAccount), std::move(head));
  orvel_source::ChangePage page;
  page.changes.push_back(orvel_source::Change(orvel_source::Change::RemoveEntry{"acct7:g:m:m0001"}));
  page.end = orvel_source::PageEnd{orvel_source::PageEnd::Done{std::to_string(behind)}};
  r.rt->block_on(r.w().finish(Done(Done::Head{std::string(kAccount), r.generation(), std::move(page)})));

  auto delta = Rig::delta_of(rx);
  ASSERT_TRUE(delta);
  Delta want;
  want.visible_check = true;
  want.complete = true;
  EXPECT_EQ(*delta, want);
  EXPECT_TRUE(r.holds("m0001"));
  EXPECT_EQ(r.checkpoint(gmail::kHistoryStream), stored);
}

TEST(GmailHeadChecks, APeekingCheckTakesMailInButLeavesTheStoredPosition) {
  Rig r;
  ASSERT_TRUE(r.api);
  r.server.add_message("m0001", "t1", {"INBOX"}, raw_of(1), 1700000000000);
  ASSERT_TRUE(r.sync());
  const auto stored = r.checkpoint(gmail::kHistoryStream);
  r.server.add_message("m0004", "t4", {"INBOX"}, raw_of(4), 1700000200000);

  auto [id, rx] = r.asker();
  ASSERT_TRUE(r.check(id));
  // As when a sync run owns the position: the check must not move it.
  r.w().sync().runs().head_watches().find(kAccount)->second.peek = true;
  r.route();
  auto delta = Rig::delta_of(rx);
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->added, 1u);
  EXPECT_TRUE(r.holds("m0004"));
  EXPECT_EQ(r.checkpoint(gmail::kHistoryStream), stored);
  EXPECT_NE(stored, std::to_string(r.server.history_id()));
}

TEST(GmailHeadChecks, AFaultAnswersEveryWaiter) {
  Rig r;
  ASSERT_TRUE(r.api);
  ASSERT_TRUE(r.sync());
  auto [first, first_rx] = r.asker();
  auto [second, second_rx] = r.asker();
  ASSERT_TRUE(r.check(first));
  ASSERT_TRUE(r.check(second));
  r.w().jobs.abort_all();
  r.route();
  r.rt->block_on(r.w().finish(
      Done(Done::Head{std::string(kAccount), r.generation(), orvel_core::Err(Fault(Fault::Offline{}))})));
  for (auto* rx : {&first_rx, &second_rx}) {
    auto got = rx->try_take();
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_TRUE(std::holds_alternative<Fault::Offline>(got->error().v)) << got->error();
  }
  EXPECT_FALSE(r.w().sync().runs().head_check_asked(std::string(kAccount)));
}

TEST(GmailHeadChecks, AChangeMadeAfterACheckIsInTheProfileAfterTheNextPull) {
  Rig r;
  ASSERT_TRUE(r.api);
  r.server.add_message("m0001", "t1", {"INBOX"}, raw_of(1), 1700000000000);
  ASSERT_TRUE(r.sync());
  r.server.add_message("m0005", "t5", {"INBOX"}, raw_of(5), 1700000300000);
  auto [id, rx] = r.asker();
  ASSERT_TRUE(r.check(id));
  r.route();
  ASSERT_TRUE(Rig::delta_of(rx));
  ASSERT_TRUE(r.holds("m0005"));

  r.server.delete_message("m0001");
  r.server.add_message("m0006", "t6", {"INBOX"}, raw_of(6), 1700000400000);
  ASSERT_TRUE(r.sync());
  EXPECT_FALSE(r.holds("m0001"));
  EXPECT_TRUE(r.holds("m0005"));
  EXPECT_TRUE(r.holds("m0006"));
  EXPECT_EQ(r.checkpoint(gmail::kHistoryStream), std::to_string(r.server.history_id()));
}

TEST(GmailHeadChecks, ALongPauseWhileTheInventoryIsPendingWalksTheFrontAgain) {
  Rig r;
  ASSERT_TRUE(r.api);
  // The main stream holds a listing under way: the inventory is pending.
  orvel_source::ChangePage listing;
  listing.end = orvel_source::PageEnd{orvel_source::PageEnd::More{
      gmail::cursor_text(gmail::Cursor(gmail::Cursor::Scan{gmail::Pass::Inbox, "g1", "100", std::nullopt}))}};
  ASSERT_TRUE(r.w().store.intake().ingest_page(kAccount, gmail::kHistoryStream, listing));
  struct Case {
    const char* name;
    std::int64_t ago_ms;
    bool forced;
  };
  const std::vector<Case> cases = {
      {"the first head result", -1, false},
      {"one minute after the last", 60'000, false},
      {"two minutes after the last", 120'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watch& watch = r.w().sync().runs().watches.find(kAccount)->second;
    watch.front_flag = false;
    watch.looked_ms = c.ago_ms < 0 ? 0 : orvel_core::time::now_ms() - c.ago_ms;
    ASSERT_TRUE(r.w().sync().looked(std::string(kAccount)));
    EXPECT_EQ(watch.front_flag, c.forced);
    EXPECT_GT(watch.looked_ms, 0);
  }
}

}  // namespace gmail_heads_test
}  // namespace orvel_engine::worker
