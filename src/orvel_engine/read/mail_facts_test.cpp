#include "orvel_engine/read/mail_facts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "orvel_engine/read/meta.hpp"
#include "orvel_store/pages_testing.hpp"

namespace orvel_engine::read {
// Named, so that its helpers stand apart from other tests built in one unit.
namespace mail_facts_test {
namespace mail_facts_test {

using namespace orvel_store::testing;
namespace accounts = orvel_api::accounts;
using orvel_api::fault::Fault;

// The Pages profile with `n` unread inbox messages m1..mn of conversation
// "c", each noted as arrival number i; the messages numbered in `own` come
// from the account's own address, written in capitals.
struct Feed : Pages {
  explicit Feed(int n, std::vector<int> own = {}) {
    conversation("c", kNow, "Hello");
    for (int i = 1; i <= n; ++i) {
      const bool mine = std::find(own.begin(), own.end(), i) != own.end();
      const std::string id = "m" + std::to_string(i);
      mail({.id = id, .conversation = "c", .date = kNow + i, .unread = true,
            .author = mine ? "Me" : "Ann " + std::to_string(i),
            .endpoint = mine ? "ME@Example.COM" : "ann@corp.example",
            .preview = "hello " + std::to_string(i)});
      run("INSERT INTO arrival(a,entry,conversation,at_ms) VALUES('acct','" + id + "','c'," +
          std::to_string(1000 + i) + ")");
    }
  }
};

std::vector<std::int64_t> seqs(const orvel_api::list::ArrivalPage& page) {
  std::vector<std::int64_t> out;
  for (const auto& a : page.items) out.push_back(a.seq);
  return out;
}

TEST(NewMail, PagesWithoutOwnMail) {
  struct Case {
    std::string name;
    int arrivals;
    std::vector<int> own;
    std::int64_t after;
    std::uint64_t limit;
    std::vector<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {"limit 0 is 1", 3, {}, 0, 0, {1}},
      {"own mail in capitals", 3, {2}, 0, 10, {1, 3}},
      {"asks again for what own mail took", 12, {3, 4}, 0, 10, {1, 2, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"stops at the newest", 10, {3, 4}, 0, 10, {1, 2, 5, 6, 7, 8, 9, 10}},
      {"only own mail", 4, {1, 2, 3, 4}, 0, 2, {}},
      {"after a sequence number", 5, {}, 3, 10, {4, 5}},
      {"after the newest", 5, {}, 5, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed p(c.arrivals, c.own);
    auto page = new_mail(p.s, c.after, c.limit);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(seqs(*page), c.want);
    EXPECT_EQ(page->last, c.arrivals);
  }
}

TEST(NewMail, AtMost500) {
  Pages p;
  p.conversation("c", kNow);
  p.run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<600) "
        "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
        "SELECT 'acct','m'||i,'c','Ann','ann@corp.example',i,'',1,0 FROM n;"
        "INSERT INTO memberships SELECT 'acct',id,'acct:inbox' FROM entries;"
        "INSERT INTO arrival(a,entry,conversation,at_ms) SELECT 'acct',id,'c',1 FROM entries "
        "ORDER BY date_ms");
  auto page = new_mail(p.s, 0, 900);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->items.size(), 500u);
  EXPECT_EQ(page->items.back().seq, 500);
  EXPECT_EQ(page->last, 600);
}

TEST(NewMail, ArrivalFields) {
  Pages p;
  p.conversation("c", kNow, "Subject line");
  const std::string long_preview = std::string(199, 'x') + "\u00e9zzz";
  p.mail({.id = "a", .conversation = "c", .date = 77, .unread = true, .author = " \"Ann Lee\" ",
          .endpoint = "ann@corp.example", .preview = long_preview});
  p.mail({.id = "b", .conversation = "c", .date = 78, .unread = true, .author = "",
          .endpoint = "bo@corp.example"});
  // A stored preview over several lines is shown on one.
  p.mail({.id = "d", .conversation = "c", .date = 79, .unread = true, .author = "Di",
          .endpoint = "di@corp.example", .preview = "  Lunch\n\n\tat noon?  "});
  p.run("INSERT INTO arrival(a,entry,conversation,at_ms) VALUES('acct','a','c',5),('acct','b','c',6),"
        "('acct','d','c',7)");
  auto page = new_mail(p.s, 0, 10);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->items.size(), 3u);
  EXPECT_EQ(page->items[2].preview, "Lunch at noon?");
  EXPECT_EQ(page->items[2].address, "di@corp.example");
  const auto& a = page->items[0];
  EXPECT_EQ(a.seq, 1);
  EXPECT_EQ(a.key, orvel_api::list::Key("acct", "c"));
  EXPECT_EQ(a.message, "a");
  EXPECT_EQ(a.from, "Ann Lee");
  EXPECT_EQ(a.address, "ann@corp.example");
  EXPECT_EQ(a.subject, "Subject line");
  EXPECT_EQ(a.preview, std::string(199, 'x') + "\u00e9");
  EXPECT_EQ(a.arrived_ms, 5);
  EXPECT_EQ(a.date_ms, 77);
  EXPECT_EQ(page->items[1].from, "bo@corp.example");
}

TEST(NewestSignin, LinkAndExpiry) {
  struct Case {
    std::string name;
    std::string text;
    std::string html;  // stored HTML body, none when empty
    std::optional<orvel_api::list::SignInFacts> want;
  };
  constexpr std::int64_t kDate = 1700000000000;
  const std::string anchor = "<p><a href=\"https://login.example.com/go?t=1\">Sign in now</a></p>";
  const std::vector<Case> cases = {
      {"expiry without link", "Your code is 123456. It expires in 10 minutes.", "",
       orvel_api::list::SignInFacts{std::nullopt, kDate + 600000}},
      {"link without expiry", "Hello", anchor,
       orvel_api::list::SignInFacts{"https://login.example.com/go?t=1", std::nullopt}},
      {"link and expiry", "This link is valid for 2 hours.", anchor,
       orvel_api::list::SignInFacts{"https://login.example.com/go?t=1", kDate + 7200000}},
      {"link in the text", "To sign in, open https://example.com/magic/abc now.", "",
       orvel_api::list::SignInFacts{"https://example.com/magic/abc", std::nullopt}},
      {"neither", "See you tomorrow", "", std::nullopt},
      // A broken byte in the markup does not hide the link.
      {"invalid UTF-8 in the markup", "Hello", "\xff" + anchor,
       orvel_api::list::SignInFacts{"https://login.example.com/go?t=1", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pages p;
    p.conversation("c", kDate);
    p.mail({.id = "m", .conversation = "c", .date = kDate, .author = "Example",
            .endpoint = "noreply@example.com", .preview = "preview"});
    p.run("INSERT INTO parts(a,entry,id,mime,filename,size,downloadable,readable) VALUES"
          "('acct','m','1','text/plain',NULL,1,1,'" + c.text + "')");
    if (!c.html.empty()) {
      auto r = p.c.execute(
          "INSERT INTO parts(a,entry,id,mime,filename,size,downloadable,original) VALUES"
          "('acct','m','2','text/html',NULL,1,1,?1)",
          orvel_store::Blob{c.html});
      ASSERT_TRUE(r) << r.error().message();
    }
    auto facts = newest_signin(p.s, orvel_api::list::Key("acct", "c"), kDate);
    ASSERT_TRUE(facts) << facts.error().message();
    EXPECT_EQ(*facts, c.want);
  }
  Pages p;
  auto none = newest_signin(p.s, orvel_api::list::Key("acct", "missing"), kDate);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

accounts::SyncState retry(Fault cause) {
  return accounts::SyncState::Retry{std::move(cause), accounts::Duration{30, 0}};
}

Fault provider(orvel_source::FailureKind kind, std::string_view reason, std::string_view domain) {
  orvel_source::ProviderFailure f;
  f.kind = kind;
  f.reason = orvel_domain::statics::keep(reason);
  f.domain = orvel_domain::statics::keep(domain);
  return Fault::Provider{f};
}

TEST(HistoryActivity, States) {
  using accounts::HistoryState;
  using accounts::SyncState;
  using orvel_source::FailureKind;
  struct Case {
    std::string name;
    accounts::SyncState state;
    bool offline = false;
    std::optional<std::string> hint;
    HistoryState want_state;
    std::string want_stage;
    std::optional<std::string> want_reason;
  };
  const std::vector<Case> cases = {
      {"sign-in needed", SyncState::SignInNeeded{}, true, "hint", HistoryState::Stopped,
       "scheduler", "signInNeeded"},
      {"failure at a place", retry(provider(FailureKind::Refused, "badReply", "client at list")),
       true, {}, HistoryState::Stopped, "list", "badReply"},
      {"rate limited", retry(Fault::RateLimited{30}), false, {}, HistoryState::Waiting,
       "scheduler", "serverSlowdown"},
      {"provider rate limited", retry(provider(FailureKind::RateLimited, "quota", "usageLimits")),
       false, {}, HistoryState::Waiting, "scheduler", "serverSlowdown"},
      {"offline cause, online", retry(Fault::Offline{}), false, {}, HistoryState::Waiting,
       "scheduler", "retryTime"},
      {"offline cause, offline", retry(Fault::Offline{}), true, {}, HistoryState::Waiting,
       "scheduler", "offline"},
      {"idle offline", SyncState::Idle{}, true, "paused", HistoryState::Waiting, "scheduler",
       "offline"},
      {"idle with hint", SyncState::Idle{}, false, "paused", HistoryState::Waiting, "scheduler",
       "paused"},
      {"syncing with hint", SyncState::Syncing{2}, false, "paused", HistoryState::Waiting,
       "scheduler", "paused"},
      {"syncing", SyncState::Syncing{2}, false, {}, HistoryState::Waiting, "scheduler",
       "accountWork"},
      {"idle", SyncState::Idle{}, false, {}, HistoryState::Waiting, "scheduler", "nextRound"},
      {"removed", SyncState::Removed{}, false, {}, HistoryState::Waiting, "scheduler",
       "nextRound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = history_activity(c.state, 1234, c.hint, c.offline, std::nullopt);
    EXPECT_EQ(a.state, c.want_state);
    EXPECT_EQ(a.stage.view(), c.want_stage);
    EXPECT_EQ(a.reason ? std::optional<std::string>(std::string(a.reason->view())) : std::nullopt,
              c.want_reason);
    EXPECT_EQ(a.retry_at_ms, 1234);
    EXPECT_EQ(a.position, std::nullopt);
  }
}

TEST(HistoryActivity, FromTheDownload) {
  using accounts::HistoryState;
  PinnedClock at{kNow};
  orvel_source::download::Progress progress;
  progress.stage(accounts::Kept("messages"), orvel_source::download::Counts{40, 100});
  {
    auto a = history_activity(accounts::SyncState::Syncing{1}, std::nullopt, std::nullopt, false,
                              progress.snapshot());
    EXPECT_EQ(a.state, HistoryState::Running);
    EXPECT_EQ(a.stage.view(), "messages");
    EXPECT_EQ(a.position, (std::pair<std::uint64_t, std::uint64_t>{40, 100}));
    EXPECT_EQ(a.reason, std::nullopt);
    EXPECT_EQ(a.retry_at_ms, std::nullopt);
  }
  {
    auto waiting = progress.waiting(orvel_source::download::WaitReason::Budget);
    auto a = history_activity(accounts::SyncState::Syncing{1}, 5, std::nullopt, false,
                              progress.snapshot());
    EXPECT_EQ(a.state, HistoryState::Waiting);
    EXPECT_EQ(a.reason->view(), "budget");
    EXPECT_EQ(a.retry_at_ms, 5);
  }
  progress.slowdown(orvel_source::download::Clock::now() + std::chrono::seconds(30));
  auto a = history_activity(accounts::SyncState::Syncing{1}, 5, std::nullopt, false,
                            progress.snapshot());
  EXPECT_EQ(a.state, HistoryState::Waiting);
  EXPECT_EQ(a.reason->view(), "serverSlowdown");
  ASSERT_TRUE(a.retry_at_ms);
  EXPECT_GT(*a.retry_at_ms, kNow + 29000);
  EXPECT_LE(*a.retry_at_ms, kNow + 30000);
  // An observation of an idle account is not looked at.
  auto idle = history_activity(accounts::SyncState::Idle{}, std::nullopt, std::nullopt, false,
                               progress.snapshot());
  EXPECT_EQ(idle.reason->view(), "nextRound");
  EXPECT_EQ(idle.position, std::nullopt);
}

struct Pace {
  Meta meta{std::make_shared<ReadFlags>()};
  void seed(std::vector<PaceSample> samples) {
    meta.pace.lock()->insert_or_assign("g", std::deque<PaceSample>(samples.begin(), samples.end()));
  }
  std::size_t samples() {
    auto pace = meta.pace.lock();
    auto it = pace->find("g");
    return it == pace->end() ? 0 : it->second.size();
  }
};

TEST(GmailEta, FromSamples) {
  struct Case {
    std::string name;
    std::vector<PaceSample> before;
    bool active;
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    std::optional<accounts::BackfillEta> want;
    std::size_t samples_after;
  };
  const std::vector<Case> cases = {
      {"first call", {}, true, 0, 1000, accounts::BackfillEta{211, 1000, 20000, kNow, false}, 1},
      {"measured", {{kNow - 30000, 700}}, true, 1000, 2000,
       accounts::BackfillEta{100, 1000, 20000, kNow, true}, 2},
      {"too short to measure", {{kNow - 19999, 700}}, true, 1000, 2000,
       accounts::BackfillEta{211, 1000, 20000, kNow, false}, 2},
      {"no progress", {{kNow - 30000, 1000}}, true, 1000, 2000,
       accounts::BackfillEta{211, 1000, 20000, kNow, false}, 2},
      {"same count, recent", {{kNow - 1999, 1000}}, true, 1000, 2000,
       accounts::BackfillEta{211, 1000, 20000, kNow, false}, 1},
      {"old samples dropped", {{kNow - 300001, 0}, {kNow - 300000, 100}}, true, 1000, 2000,
       accounts::BackfillEta{334, 1000, 20000, kNow, true}, 2},
      {"no total", {}, true, 10, std::nullopt, std::nullopt, 1},
      {"done", {}, true, 10, 10, std::nullopt, 1},
      {"inactive", {{kNow - 30000, 700}}, false, 1000, 2000, std::nullopt, 0},
  };
  PinnedClock at{kNow};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pace p;
    if (!c.before.empty()) p.seed(c.before);
    EXPECT_EQ(gmail_eta(p.meta, "g", c.active, c.done, c.total), c.want);
    EXPECT_EQ(p.samples(), c.samples_after);
  }
}

TEST(GmailEta, KeepsAtMost200Samples) {
  PinnedClock at{kNow};
  Pace p;
  std::vector<PaceSample> many;
  for (std::uint64_t i = 0; i < 250; ++i) many.push_back({kNow - 250 + static_cast<std::int64_t>(i), i});
  p.seed(many);
  gmail_eta(p.meta, "g", true, 999, 2000);
  EXPECT_EQ(p.samples(), 200u);
  EXPECT_EQ(p.meta.pace.lock()->at("g").front().done, 51u);
  forget_pace(p.meta, "g");
  EXPECT_EQ(p.samples(), 0u);
  forget_pace(p.meta, "g");  // nothing to forget is fine
}

}  // namespace mail_facts_test
}  // namespace mail_facts_test
}  // namespace orvel_engine::read
