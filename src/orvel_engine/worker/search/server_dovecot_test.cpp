// Server search and preview reads of an IMAP account on a real Dovecot: a
// search finds mail the profile does not hold yet and takes it in, filters
// IMAP cannot run are refused per account, and the previews of listed
// messages are read over a connection of their own.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_engine/providers/providers.hpp"
#include "orvel_engine/worker/accounts/dovecot_testing.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/views/viewer.hpp"
#include "orvel_testing/servers.hpp"

namespace orvel_engine::worker {
namespace server_dovecot_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using namespace std::chrono_literals;
using orvel_api::accounts::NetworkPath;
using orvel_api::answer::Answer;

constexpr std::string_view kHandle = "99999999-1111-4222-8333-666666666666";

std::string message(const std::string& subject, const std::string& body = "body") {
  return "From: bob@example.org\r\nTo: alice@example.org\r\nSubject: " + subject +
         "\r\nMessage-ID: <" + std::to_string(std::hash<std::string>{}(subject)) + "@example.org>\r\n\r\n" + body +
         "\r\n";
}

// An INTERNALDATE `minutes` before now, so two puts never share a second.
std::string minutes_ago(int minutes) {
  const std::time_t t = std::time(nullptr) - minutes * 60;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%d-%b-%Y %H:%M:%S +0000", &tm);
  return text;
}

// The account "mail", alice on the Dovecot, driven as the owner loop drives
// it but with no timers.
struct Rig : testing::DovecotAccountRig {
  explicit Rig(const orvel_testing::Dovecot& dovecot) : DovecotAccountRig(dovecot, kHandle) { begin(); }

  // The answer of a server search, once its task ended.
  std::optional<Outcome> search(const std::string& text, const std::string& scope, std::uint64_t limit) {
    auto [tx, rx] = task::oneshot<Outcome>();
    const std::uint64_t id = w().ask(std::move(tx));
    auto started = owner([&] { return w().sync().search_server(id, text, scope, limit); });
    if (!started) return Outcome(orvel_core::Err(started.error()));
    std::optional<Outcome> got;
    if (!drive_until([&] {
          if (auto v = rx.try_take()) got = std::move(*v);
          return got.has_value();
        }))
      return std::nullopt;
    return got;
  }
};

class ServerDovecot : public ::testing::Test {
 protected:
  orvel_testing::TestAuthority authority_;
  orvel_testing::Dovecot dovecot_{&authority_};
};

TEST_F(ServerDovecot, ASearchFindsMailTheProfileLacksAndTakesItIn) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  ASSERT_TRUE(dovecot_.put_dated("alice", "INBOX", message("Invoice March"), minutes_ago(30)));
  ASSERT_TRUE(dovecot_.put_dated("alice", "INBOX", message("Lunch"), minutes_ago(20)));
  Rig r(dovecot_);
  ASSERT_TRUE(r.synced());
  EXPECT_EQ(r.with_subject("Invoice March"), 1);
  // Put behind the engine's back: only the server knows it.
  ASSERT_TRUE(dovecot_.put_dated("alice", "INBOX", message("Invoice April"), minutes_ago(10)));
  EXPECT_EQ(r.with_subject("Invoice April"), 0);

  struct Case {
    const char* name;
    std::uint64_t limit;
    std::vector<std::string> titles;  // newest first
    bool partial;
  };
  // A limit of 0 asks the server for the newest match alone, so the account
  // is searched in part; the second search finds both, now both held.
  const std::vector<Case> cases = {
      {"a limit of 0", 0, {"Invoice April"}, true},
      {"a limit of 10", 10, {"Invoice April", "Invoice March"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = r.search("invoice", "@inboxes", c.limit);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << answer->error().message();
    const auto& found = std::get<Answer::ServerSearch>((*answer)->v).value;
    EXPECT_TRUE(found.ran);
    EXPECT_EQ(found.searched, std::vector<std::string>{"mail"});
    EXPECT_TRUE(found.not_searched.empty());
    EXPECT_EQ(found.partial, c.partial ? std::vector<std::string>{"mail"} : std::vector<std::string>{});
    EXPECT_EQ(found.messages.size(), c.titles.size());
    std::vector<std::string> titles;
    for (const auto& hit : found.hits) {
      EXPECT_TRUE(hit.server);
      titles.push_back(hit.row.facts.subject);
    }
    EXPECT_EQ(titles, c.titles);
    EXPECT_EQ(r.with_subject("Invoice April"), 1) << "taken into the profile";
    EXPECT_EQ(r.with_subject("Invoice March"), 1);
    EXPECT_EQ(r.with_subject("Lunch"), 1);
    EXPECT_FALSE(r.w().viewer().views().busy());
  }
}

TEST_F(ServerDovecot, FiltersIMAPCannotRunAreNotSentToTheServer) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  ASSERT_TRUE(dovecot_.put("alice", "INBOX", message("Invoice March")));
  Rig r(dovecot_);
  ASSERT_TRUE(r.synced());
  struct Case {
    const char* name;
    std::string text;
    std::string scope;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"attachments", "has:attachment invoice", "@inboxes", "filterNotOnServer"},
      {"a file name", "filename:a.pdf", "@inboxes", "filterNotOnServer"},
      {"a mailbox term", "in:inbox invoice", "@inboxes", "filterNotOnServer"},
      {"a negated term", "invoice -lunch", "@inboxes", "filterNotOnServer"},
      {"unanswered", "is:unanswered", "@inboxes", "filterNotOnServer"},
      {"a scope of no mailbox", "invoice", "@nowhere", "noMatchingMailbox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = r.search(c.text, c.scope, 10);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << answer->error().message();
    const auto& found = std::get<Answer::ServerSearch>((*answer)->v).value;
    EXPECT_FALSE(found.ran);
    EXPECT_TRUE(found.hits.empty());
    EXPECT_EQ(found.not_searched, (std::vector<std::pair<std::string, std::string>>{{"mail", c.reason}}));
  }
  // 2048 bytes are searched, 2049 refused.
  auto longest = r.search(std::string(2048, 'x'), "@inboxes", 10);
  ASSERT_TRUE(longest);
  EXPECT_TRUE(*longest);
  auto too_long = r.search(std::string(2049, 'x'), "@inboxes", 10);
  ASSERT_TRUE(too_long);
  EXPECT_FALSE(*too_long);
}

TEST_F(ServerDovecot, ThePreviewsOfListedMessagesAreReadAndKept) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  ASSERT_TRUE(dovecot_.put("alice", "INBOX", message("Hello", "the text to show under the subject")));
  Rig r(dovecot_);
  ASSERT_TRUE(r.synced());
  r.w().bodies().fetches().warm_failed.erase("mail");
  auto plan = r.owner([&] { return r.w().viewer().snippet_plan("mail", NetworkPath::Unmetered); });
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->status.targets, 1u);
  // Sync stores headers only: the one message needs its preview read.
  ASSERT_EQ(plan->entries.size(), 1u) << "ready " << plan->status.ready;
  r.w().settings.prefetch = true;
  r.w().read->download_path.store(NetworkPath::Unmetered);
  ASSERT_TRUE(r.owner([&] { return r.w().viewer().warm("mail"); }));
  ASSERT_TRUE(r.w().bodies().fetches().warm_tasks.contains("mail"));
  auto shown = [&] {
    return r.w().read->prefetch.with_read([](const auto& all) {
      auto found = all.find("mail");
      return found == all.end() ? orvel_api::accounts::PrefetchStatus{} : found->second;
    });
  };
  EXPECT_TRUE(shown().active);
  // One task at a time: warming again starts no second one.
  const auto task = r.w().bodies().fetches().warm_tasks.at("mail").first;
  ASSERT_TRUE(r.owner([&] { return r.w().viewer().warm("mail"); }));
  EXPECT_EQ(r.w().bodies().fetches().warm_tasks.at("mail").first, task);
  ASSERT_TRUE(r.drive_until([&] { return !r.w().bodies().fetches().warm_tasks.contains("mail"); }));
  EXPECT_EQ(r.count("SELECT count(*) FROM imap_snippet WHERE a='mail' AND text LIKE 'the text to show%'"), 1);
  EXPECT_FALSE(r.w().bodies().fetches().warm_tasks.contains("mail")) << "no preview is left to read";
  // (Warming then goes on with the message's body, so the status may stay active.)
  auto again = r.owner([&] { return r.w().viewer().snippet_plan("mail", NetworkPath::Unmetered); });
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->entries.empty());
  EXPECT_EQ(again->status.ready, 1u);
  EXPECT_EQ(again->status.messages, 1u);
}

TEST_F(ServerDovecot, APreviewTaskThatCannotConnectPausesTheAccount) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  ASSERT_TRUE(dovecot_.put("alice", "INBOX", message("Hello", "the text to show under the subject")));
  Rig r(dovecot_);
  ASSERT_TRUE(r.synced());
  // The server moved away: nothing listens where the account points.
  ASSERT_TRUE(r.rig.sql("UPDATE imap_accounts SET port=1 WHERE a='mail'"));
  r.w().settings.prefetch = true;
  r.w().read->download_path.store(NetworkPath::Unmetered);
  ASSERT_TRUE(r.owner([&] { return r.w().viewer().warm("mail"); }));
  ASSERT_TRUE(r.w().bodies().fetches().warm_tasks.contains("mail"));
  ASSERT_TRUE(r.drive_until([&] { return !r.w().bodies().fetches().warm_tasks.contains("mail"); }));
  EXPECT_TRUE(r.w().viewer().views().warm_paused("mail"));
  EXPECT_EQ(r.count("SELECT count(*) FROM imap_snippet"), 0);
  EXPECT_TRUE(r.w().bodies().fetches().warm_failed["mail"].empty()) << "no message is marked failed";
  // Paused: warming starts nothing and shows the account out of reach.
  ASSERT_TRUE(r.owner([&] { return r.w().viewer().warm("mail"); }));
  EXPECT_FALSE(r.w().bodies().fetches().warm_tasks.contains("mail"));
  const auto path = r.w().read->prefetch.with_read([](const auto& all) { return all.at("mail").path; });
  EXPECT_EQ(path, NetworkPath::Offline);
}

}  // namespace server_dovecot_test
}  // namespace orvel_engine::worker
