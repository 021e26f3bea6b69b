#include <gtest/gtest.h>

#include "orvel_engine/worker/mail/mail_testing.hpp"

namespace orvel_engine::worker::upkeep_test {
namespace {

namespace cmd = orvel_api::command;
using orvel_api::accounts::NetworkPath;
using orvel_api::answer::Answer;
using orvel_api::mail::ImageSender;
using testing::DemoMail;
using testing::ok_text;
using testing::run;
using testing::text;
using Upkeep = DemoMail;

std::vector<ImageSender> senders(const std::optional<Outcome>& got) {
  if (!got || !*got) {
    ADD_FAILURE() << text(got);
    return {};
  }
  auto* s = std::get_if<Answer::ImageSenders>(&(**got).v);
  if (!s) ADD_FAILURE() << text(got);
  return s ? s->value : std::vector<ImageSender>{};
}

TEST_F(Upkeep, ImagePermissionsAreKeptOrderedAndAnnounced) {
  Worker& w = worker();
  (void)rig.changes();
  const auto before = orvel_core::time::now_ms();
  auto got = run(w, cmd::AllowImages{"Ann <Ann@Example.com>", a, std::nullopt});
  const auto after = orvel_core::time::now_ms();
  auto rows = senders(got);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].sender, "ann@example.com");
  EXPECT_EQ(rows[0].account, a);
  EXPECT_GE(rows[0].added_ms, before);
  EXPECT_LE(rows[0].added_ms, after);
  auto seen = rig.changes();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].reader);
  EXPECT_FALSE(seen[0].directory);
  EXPECT_TRUE(seen[0].accounts.empty());

  struct Case {
    const char* name;
    cmd::Command command;
    std::vector<ImageSender> table;  // the whole table answered
  } cases[] = {
      {"a domain with its given time",
       cmd::AllowImages{"news.example.org", std::nullopt, 10},
       {{"ann@example.com", a, rows[0].added_ms}, {"@news.example.org", std::nullopt, 10}}},
      {"the same sender replaced",
       cmd::AllowImages{"ann@example.com", b, 5},
       {{"@news.example.org", std::nullopt, 10}, {"ann@example.com", b, 5}}},
      {"a sender without a row forbidden",
       cmd::ForbidImages{"nobody@example.com"},
       {{"@news.example.org", std::nullopt, 10}, {"ann@example.com", b, 5}}},
      {"a domain forbidden", cmd::ForbidImages{"NEWS.example.org"}, {{"ann@example.com", b, 5}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(senders(run(w, std::move(c.command))), c.table);
    auto notices = rig.changes();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].reader);
    EXPECT_EQ(senders(run(w, cmd::ImageSenders{})), c.table);
  }

  // Neither an address nor a domain: refused, nothing announced or changed.
  for (cmd::Command bad : {cmd::Command(cmd::AllowImages{"not a sender", std::nullopt, 1}),
                           cmd::Command(cmd::ForbidImages{"localhost"})}) {
    EXPECT_EQ(text(run(w, std::move(bad))), testing::fault_text(Fault(Fault::Invalid{})));
    EXPECT_TRUE(rig.changes().empty());
  }
  EXPECT_EQ(senders(run(w, cmd::ImageSenders{})).size(), 1u);
}

TEST_F(Upkeep, UnreadableListsOneOrEveryAccount) {
  Worker& w = worker();
  // The rows name real entries: the table follows its entries out.
  auto first = [&](const std::string& account, int n) {
    auto ids = w.store.connection().query_rows<std::string>(
        "SELECT id FROM entries WHERE a=?1 ORDER BY id LIMIT ?2", account, n);
    std::vector<std::string> out;
    if (ids) for (auto& [id] : *ids) out.push_back(id);
    return out;
  };
  const auto of_a = first(a, 2);
  const auto of_b = first(b, 1);
  ASSERT_EQ(of_a.size(), 2u);
  ASSERT_EQ(of_b.size(), 1u);
  ASSERT_TRUE(rig.sql("INSERT INTO entry_problem(a,entry,reason,tries,next_ms) VALUES('" + b + "','" + of_b[0] +
                      "','encrypted',0,NULL),('" + a + "','" + of_a[1] + "','x',1,500),('" + a + "','" + of_a[0] +
                      "','y',2,900)"));
  auto list = [&](std::optional<std::string> account) {
    auto got = run(w, cmd::Unreadable{std::move(account)});
    std::vector<std::string> out;
    if (!got || !*got) return std::vector<std::string>{text(got)};
    for (const auto& p : std::get<Answer::Unreadable>((**got).v).value) out.push_back(p.a + " " + p.entry);
    return out;
  };
  EXPECT_EQ(list(std::nullopt), (std::vector<std::string>{a + " " + of_a[0], a + " " + of_a[1], b + " " + of_b[0]}));
  EXPECT_EQ(list(b), (std::vector<std::string>{b + " " + of_b[0]}));
  EXPECT_EQ(list("no such account"), (std::vector<std::string>{testing::fault_text(Fault(Fault::Invalid{}))}));

  // A retry makes the waiting rows due and answers Count 0, as no re-read is under way.
  auto got = run(w, cmd::RetryUnreadable{a}, api::Asker::Local, 41);
  EXPECT_EQ(text(got), "left to a job");
  bool answered = false;
  while (auto e = rig.events->try_recv()) {
    if (auto* r = std::get_if<orvel_api::answer::Event::Reply>(&e->v); r && r->id == 41) {
      EXPECT_EQ(text(std::optional<Outcome>(r->result)), ok_text(Answer::Count{0}));
      answered = true;
    }
  }
  EXPECT_TRUE(answered);
  // The turn postponed a's rows; b's row, without a retry time, stays so.
  EXPECT_EQ(testing::count(w, "SELECT count(*) FROM entry_problem WHERE next_ms IS NULL"), 1);
  EXPECT_EQ(text(run(w, cmd::RetryUnreadable{std::string("nobody")})),
            testing::fault_text(Fault(Fault::Invalid{})));
}

TEST_F(Upkeep, DismissRepairAndDownloadAnywayAnnounceTheDirectory) {
  Worker& w = worker();
  rig.track();
  (void)rig.changes();
  EXPECT_EQ(text(run(w, cmd::DismissRepair{})), ok_text(Answer::Configured{}));
  auto seen = rig.changes();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].directory);
  EXPECT_TRUE(seen[0].accounts.empty());

  struct Case {
    const char* name;
    NetworkPath reported;
    bool on;
    NetworkPath effective;
  } cases[] = {
      {"metered, let through", NetworkPath::Metered, true, NetworkPath::Unmetered},
      {"metered, back to the path", NetworkPath::Metered, false, NetworkPath::Metered},
      {"constrained, let through", NetworkPath::Constrained, true, NetworkPath::Unmetered},
      {"unmetered stays", NetworkPath::Unmetered, true, NetworkPath::Unmetered},
      {"offline stays", NetworkPath::Offline, true, NetworkPath::Offline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(w.set_network(c.reported));
    (void)rig.changes();
    EXPECT_EQ(text(run(w, cmd::DownloadAnyway{c.on})), ok_text(Answer::Configured{}));
    EXPECT_EQ(w.read->download_anyway.load(), c.on);
    EXPECT_EQ(w.read->download_path.load(), c.effective);
    EXPECT_EQ(w.read->network_path.load(), c.reported);
    auto notices = rig.changes();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].directory);
    std::vector<std::string> accounts(notices[0].accounts.begin(), notices[0].accounts.end());
    EXPECT_EQ(accounts, rig.accounts);
  }
}

}  // namespace
}  // namespace orvel_engine::worker::upkeep_test
