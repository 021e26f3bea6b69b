// A Gmail account pulled through the engine from the HTTPS Gmail stand-in
// into a fresh profile: the profile then holds exactly the stand-in's
// mailbox, follows changes made behind its back, makes good a history the
// server no longer keeps, and the account's calls keep within its quota
// budget all the while.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "orvel_core/task/select.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/google.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/http/budget.hpp"
#include "source_gmail/http/curl_client.hpp"
#include "source_gmail/http/stand_in_http.hpp"
#include "source_gmail/stand_in/gmail_stand_in.hpp"

namespace orvel_engine::worker {
namespace gmail_stand_in_test {

namespace asio = boost::asio;
namespace gmail = source_gmail;
using namespace std::chrono_literals;

constexpr std::string_view kAccount = "acct7";
constexpr std::string_view kHandle = "77777777-1111-4222-8333-444444444444";

std::string message_id(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "m%04d", i);
  return buf;
}

// Every fourth message starts a thread of up to four; a thread's messages
// share its subject.
std::string thread_of(int i) { return "t" + message_id(i - i % 4); }
std::string subject_of(int i) { return "Plan " + std::to_string(i - i % 4); }

std::string raw_of(int i) {
  return "From: Sender " + std::to_string(i) + " <s" + std::to_string(i) +
         "@example.org>\r\nTo: me@example.com\r\nSubject: " + subject_of(i) + "\r\nMessage-ID: <m" +
         std::to_string(i) + "@example.org>\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\n\r\nBody of message " +
         std::to_string(i) + ".\r\n";
}

// One message as the profile or the stand-in holds it.
struct Held {
  std::string thread;
  std::set<std::string> labels;
  std::string subject;
  bool operator==(const Held&) const = default;
};
using Mailbox = std::map<std::string, Held>;

std::ostream& operator<<(std::ostream& os, const Held& h) {
  os << h.thread << " [";
  for (const auto& l : h.labels) os << l << ' ';
  return os << "] " << h.subject;
}

// The Gmail account "acct7" (me@example.com) of a fresh profile whose client
// talks HTTPS to the stand-in, trusting only the test authority; its sync
// runs are driven as the owner loop drives them.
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
    // The account's one client, as the worker caches it for every task.
    google::Cached cached;
    cached.client = api;
    w().accounts().setup().keep_client(std::string(kAccount), std::move(cached));
    w().accounts().track(std::string(kAccount));
  }

  // One sync run of the account, its pages taken in and its end routed;
  // whether it ended well.
  bool sync() {
    const bool started = rt->block_on([](Worker& w) -> asio::awaitable<bool> {
      auto r = w.sync().start_sync(std::string(kAccount));
      EXPECT_TRUE(r) << r.error();
      co_return static_cast<bool>(r);
    }(w()));
    if (!started) return false;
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
    return count("SELECT count(*) FROM checkpoints WHERE a='acct7' AND checkpoint IS NOT NULL") > 0;
  }

  // What the profile holds of the account: each message by its Gmail id.
  Mailbox profile() {
    Mailbox out;
    auto rows = w().store.connection().query_rows<std::string, std::string, std::string, std::int64_t, std::int64_t>(
        "SELECT e.id,e.conversation,c.title,e.unread,e.starred FROM entries e "
        "JOIN conversations c ON c.a=e.a AND c.id=e.conversation WHERE e.a='acct7'");
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (auto& [id, conversation, title, unread, starred] : *rows) {
      Held& h = out[strip(id, "acct7:g:m:")];
      h.thread = strip(conversation, "acct7:g:t:");
      h.subject = title;
      if (unread) h.labels.insert("UNREAD");
      if (starred) h.labels.insert("STARRED");
    }
    auto boxes = w().store.connection().query_rows<std::string, std::string>(
        "SELECT entry,box FROM memberships WHERE a='acct7'");
    EXPECT_TRUE(boxes);
    if (boxes)
      for (auto& [entry, box] : *boxes)
        if (box.starts_with("acct7:g:l:")) out[strip(entry, "acct7:g:m:")].labels.insert(strip(box, "acct7:g:l:"));
    return out;
  }

  // The stand-in's mailbox, each message's subject the one its thread shows.
  Mailbox stand_in(const std::map<std::string, std::string>& subjects) {
    Mailbox out;
    for (const auto& [id, subject] : subjects) {
      auto m = server.message(id);
      if (m) out[id] = Held{m->thread, m->labels, subject};
    }
    return out;
  }

  // The fault the account's last run ended with; none when it ended well.
  std::optional<Fault> last_fault() {
    auto& watches = w().sync().runs().watches;
    auto it = watches.find(kAccount);
    if (it == watches.end()) return std::nullopt;
    if (const auto* retry = std::get_if<orvel_api::accounts::SyncState::Retry>(&it->second.state.v))
      return retry->cause;
    return std::nullopt;
  }

  // How many times the message list was asked for.
  size_t listings() const {
    size_t n = 0;
    for (const auto& q : server.seen()) n += q.path == "/gmail/v1/users/me/messages";
    return n;
  }

  static std::string strip(const std::string& id, std::string_view prefix) {
    return id.starts_with(prefix) ? id.substr(prefix.size()) : id;
  }

  gmail::stand_in::Authority ca;
  gmail::stand_in::GmailStandIn server{ca};
  std::shared_ptr<gmail::http::Api> api;
};

// The quota units a Gmail read costs, by the call the stand-in saw.
std::uint32_t units_of(const gmail::stand_in::Request& r) {
  const std::string_view api = "/gmail/v1/users/me/";
  if (!r.path.starts_with(api)) return 0;
  const std::string_view rest = std::string_view(r.path).substr(api.size());
  if (rest == "profile" || rest == "labels" || rest.starts_with("labels/")) return 1;
  if (rest == "history") return 2;
  if (rest == "messages") return 5;
  if (rest.starts_with("messages/")) return 20;
  if (rest.starts_with("threads/")) return 40;
  ADD_FAILURE() << "a call of unknown cost: " << r.method << " " << r.path;
  return 0;
}

TEST(GmailStandInSync, APullStoresExactlyTheMailboxAndResyncsFollowItsChanges) {
  Rig r;
  ASSERT_TRUE(r.api);
  r.server.add_label("Label_1", "Projects");
  r.server.page_size(10);
  std::map<std::string, std::string> subjects;
  constexpr int kMessages = 24;
  for (int i = 0; i < kMessages; ++i) {
    std::set<std::string> labels{"INBOX"};
    if (i % 3 == 0) labels.insert("UNREAD");
    if (i % 7 == 0) labels.insert("STARRED");
    if (i % 5 == 0) labels = {"Label_1"};
    r.server.add_message(message_id(i), thread_of(i), labels, raw_of(i), 1700000000000 + 1000 * i);
    subjects[message_id(i)] = subject_of(i);
  }

  ASSERT_TRUE(r.sync());
  EXPECT_EQ(r.profile(), r.stand_in(subjects));
  EXPECT_EQ(r.count("SELECT count(*) FROM entries WHERE a='acct7'"), kMessages);

  // Behind the program's back: labels added and removed, a message deleted,
  // a new one in an existing thread and one in a thread of its own.
  r.server.relabel_message(message_id(1), {"STARRED"}, {"UNREAD"});
  r.server.relabel_message(message_id(2), {"Label_1"}, {"INBOX"});
  r.server.delete_message(message_id(4));
  subjects.erase(message_id(4));
  r.server.add_message("n0001", thread_of(8), {"INBOX", "UNREAD"}, raw_of(8), 1800000000000);
  subjects["n0001"] = subject_of(8);
  r.server.add_message("n0002", "tn0002", {"INBOX"}, raw_of(100), 1800000001000);
  subjects["n0002"] = subject_of(100);
  const size_t listed = r.listings();
  ASSERT_TRUE(r.sync());
  EXPECT_EQ(r.profile(), r.stand_in(subjects));
  // The resync followed the history and never listed the account again.
  EXPECT_FALSE(r.server.calls("/history").empty());
  EXPECT_EQ(r.listings(), listed);

  // A history the server forgot: the account is listed again, and no
  // message is lost or doubled.
  r.server.relabel_message(message_id(5), {"INBOX"}, {"Label_1"});
  r.server.delete_message(message_id(6));
  subjects.erase(message_id(6));
  r.server.add_message("n0003", "tn0003", {"INBOX", "STARRED"}, raw_of(200), 1800000002000);
  subjects["n0003"] = subject_of(200);
  r.server.forget_history();
  ASSERT_TRUE(r.sync());
  EXPECT_EQ(r.profile(), r.stand_in(subjects));
  EXPECT_EQ(r.count("SELECT count(*) FROM entries WHERE a='acct7'"), static_cast<std::int64_t>(subjects.size()));
  EXPECT_GT(r.listings(), listed);
}

TEST(GmailStandInSync, AFullPullKeepsWithinTheQuotaBudget) {
  Rig r;
  ASSERT_TRUE(r.api);
  constexpr int kMessages = 40;
  for (int i = 0; i < kMessages; ++i)
    r.server.add_message(message_id(i), thread_of(i), {"INBOX"}, raw_of(i), 1700000000000 + 1000 * i);
  ASSERT_TRUE(r.sync());
  EXPECT_EQ(r.count("SELECT count(*) FROM entries WHERE a='acct7'"), kMessages);

  // The units the stand-in was asked for in each second since the first
  // call. The client admits at most a full budget per window; a request
  // reaches the server a moment after its admission, so one second here may
  // also hold the first call admitted after it: at most the dearest call of
  // the pull more.
  const auto seen = r.server.seen();
  const auto arrivals = r.server.arrivals();
  ASSERT_EQ(seen.size(), arrivals.size());
  ASSERT_FALSE(seen.empty());
  std::vector<std::uint32_t> units;
  std::uint32_t dearest = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    dearest = std::max(dearest, units_of(seen[i]));
    const auto second =
        static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(arrivals[i] - arrivals[0]).count());
    if (units.size() <= second) units.resize(second + 1);
    units[second] += units_of(seen[i]);
  }
  const auto calls = r.server.per_second();
  ASSERT_EQ(calls.size(), units.size());
  std::uint32_t total = 0;
  for (size_t s = 0; s < units.size(); ++s) {
    SCOPED_TRACE("second " + std::to_string(s) + ": " + std::to_string(calls[s]) + " calls");
    EXPECT_LE(units[s], gmail::http::kFullCapacity + dearest);
    total += units[s];
  }
  // The pull needed more than one budget's worth, so the pace was tested.
  EXPECT_GT(total, 2 * gmail::http::kFullCapacity);
}

// Twelve messages in the inbox, every other one unread; their subjects.
std::map<std::string, std::string> seed(Rig& r) {
  std::map<std::string, std::string> subjects;
  r.server.page_size(5);
  for (int i = 0; i < 12; ++i) {
    std::set<std::string> labels{"INBOX"};
    if (i % 2 == 0) labels.insert("UNREAD");
    r.server.add_message(message_id(i), thread_of(i), labels, raw_of(i), 1700000000000 + 1000 * i);
    subjects[message_id(i)] = subject_of(i);
  }
  return subjects;
}

gmail::stand_in::Fault refused_token(std::string match) {
  return {std::move(match), gmail::stand_in::Fault::Kind::Answer,
          {401, {}, gmail::stand_in::GmailStandIn::error_body(401, "authError", "UNAUTHENTICATED")}, 0};
}

TEST(GmailStandInSync, ARefusedTokenIsRenewedAndThePullCarriesOn) {
  Rig r;
  ASSERT_TRUE(r.api);
  auto subjects = seed(r);
  // The first token has gone stale, and one read in the middle of the pull
  // is refused once more.
  r.server.expire("token");
  r.server.fault(refused_token("GET /gmail/v1/users/me/messages/" + message_id(7)));
  ASSERT_TRUE(r.sync());
  EXPECT_EQ(r.last_fault(), std::nullopt);
  EXPECT_EQ(r.profile(), r.stand_in(subjects));
  EXPECT_EQ(r.count("SELECT count(*) FROM entries WHERE a='acct7'"), 12);
  EXPECT_EQ(r.server.calls("/oauth/token").size(), 2u);

  // A resync whose token went stale meanwhile follows the history all the same.
  r.server.expire("fresh-2");
  r.server.relabel_message(message_id(1), {"STARRED"}, {"INBOX"});
  r.server.delete_message(message_id(2));
  subjects.erase(message_id(2));
  r.server.add_message("n0001", thread_of(4), {"INBOX", "UNREAD"}, raw_of(4), 1800000000000);
  subjects["n0001"] = subject_of(4);
  const size_t listed = r.listings();
  ASSERT_TRUE(r.sync());
  EXPECT_EQ(r.last_fault(), std::nullopt);
  EXPECT_EQ(r.profile(), r.stand_in(subjects));
  EXPECT_EQ(r.listings(), listed);
  EXPECT_EQ(r.server.calls("/oauth/token").size(), 3u);
}

// A read whose connection is reset is read again; one reset on every
// attempt fails the run, and the next run ends with exactly the mailbox.
TEST(GmailStandInSync, AConnectionResetInAPullIsReadAgainOrFailsTheRunUntilTheNext) {
  Rig r;
  ASSERT_TRUE(r.api);
  r.api->pause = [](gmail::http::Clock::duration) -> asio::awaitable<void> { co_return; };
  auto subjects = seed(r);
  const auto reset = [&](const std::string& match, int times) {
    for (int i = 0; i < times; ++i) r.server.fault({match, gmail::stand_in::Fault::Kind::CutBefore, {}, 0});
  };
  const std::string read = "GET /gmail/v1/users/me/messages/";

  reset(read + message_id(3), 1);
  ASSERT_TRUE(r.sync());
  EXPECT_EQ(r.last_fault(), std::nullopt);
  EXPECT_EQ(r.profile(), r.stand_in(subjects));

  // Reset on every attempt in a resync: the run fails offline.
  r.server.relabel_message(message_id(5), {"STARRED"}, {});
  r.server.add_message("n0001", "tn0001", {"INBOX"}, raw_of(100), 1800000000000);
  subjects["n0001"] = subject_of(100);
  reset(read + "n0001", 5);
  r.sync();
  ASSERT_NE(r.last_fault(), std::nullopt);
  EXPECT_EQ(*r.last_fault(), Fault(Fault::Offline{}));
  ASSERT_TRUE(r.sync());
  EXPECT_EQ(r.last_fault(), std::nullopt);
  EXPECT_EQ(r.profile(), r.stand_in(subjects));
  EXPECT_EQ(r.count("SELECT count(*) FROM entries WHERE a='acct7'"), static_cast<std::int64_t>(subjects.size()));

  // The same in a first pull of a fresh profile.
  Rig fresh;
  ASSERT_TRUE(fresh.api);
  fresh.api->pause = [](gmail::http::Clock::duration) -> asio::awaitable<void> { co_return; };
  auto again = seed(fresh);
  // A first pull reads whole threads.
  for (int i = 0; i < 5; ++i)
    fresh.server.fault({"GET /gmail/v1/users/me/threads/" + thread_of(8), gmail::stand_in::Fault::Kind::CutBefore, {}, 0});
  fresh.sync();
  ASSERT_NE(fresh.last_fault(), std::nullopt);
  EXPECT_EQ(*fresh.last_fault(), Fault(Fault::Offline{}));
  ASSERT_TRUE(fresh.sync());
  EXPECT_EQ(fresh.last_fault(), std::nullopt);
  EXPECT_EQ(fresh.profile(), fresh.stand_in(again));
  EXPECT_EQ(fresh.count("SELECT count(*) FROM entries WHERE a='acct7'"), 12);
}

}  // namespace gmail_stand_in_test
}  // namespace orvel_engine::worker
