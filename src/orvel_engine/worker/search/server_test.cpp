// Server search on a real profile with a scripted provider: which mailboxes
// each scope searches and with what query, how found messages are read and
// taken in, the limits, and what a failing mailbox or read leaves.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_engine/worker/mail/job_rig.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/views/viewer.hpp"
#include "orvel_source/changes.hpp"

namespace orvel_engine::worker {
namespace server_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace task = orvel_core::task;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::Change;
using orvel_source::RemoteQuery;
using orvel_source::SourceError;

constexpr std::uint32_t kSeed = 20261228;
constexpr std::int64_t kNow = 1'800'000'000'000;

struct Pinned {
  Pinned() { orvel_core::time::NOW.store(kNow); }
  ~Pinned() { orvel_core::time::NOW.store(orvel_core::time::UNPINNED); }
};

// What the server finds in each mailbox ("" the whole account) and how it
// answers the reads of found messages.
struct Script {
  std::map<std::string, std::vector<std::string>> found;
  std::map<std::string, SourceError> box_fails;
  std::map<std::string, SourceError> read_fails;
  std::vector<RemoteQuery> asked;
  std::vector<std::string> read;
  std::string inbox;
};

class SearchSource : public testing::ForwardingSource {
 public:
  SearchSource(std::unique_ptr<orvel_source::Source> inner, std::shared_ptr<Script> script)
      : ForwardingSource(std::move(inner)), script_(std::move(script)) {}
  orvel_source::Pending<orvel_source::SearchPage> search(RemoteQuery query) override {
    script_->asked.push_back(query);
    const std::string box = query.folder.value_or("");
    if (auto failed = script_->box_fails.find(box); failed != script_->box_fails.end()) co_return Err(failed->second);
    orvel_source::SearchPage page;
    page.ids = script_->found[box];
    page.complete = true;
    co_return page;
  }
  orvel_source::Pending<std::vector<Change>> reread(std::string_view entry) override {
    const std::string id(entry);
    script_->read.push_back(id);
    if (auto failed = script_->read_fails.find(id); failed != script_->read_fails.end()) co_return Err(failed->second);
    std::vector<Change> changes;
    changes.emplace_back(Change::Conversation{orvel_source::Conversation{"conv-" + id, "Found " + id, "People", kNow, false}});
    orvel_source::Entry e;
    e.id = id;
    e.conversation = "conv-" + id;
    e.author = orvel_source::Actor{"Ann", "ann@x.example"};
    e.boxes = {script_->inbox};
    e.date_ms = kNow - static_cast<std::int64_t>(script_->read.size());
    changes.emplace_back(Change::Entry{std::move(e)});
    co_return changes;
  }

 private:
  std::shared_ptr<Script> script_;
};

class SearchOpener : public SourceOpener {
 public:
  explicit SearchOpener(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  asio::awaitable<Result<FreshSource, Fault>> open_source(const Remote& remote, const fs::path& profile) override {
    opened.push_back(remote.account);
    if (on_open) on_open();
    auto inner = co_await SourceOpener::open_source(remote, profile);
    if (!inner) co_return inner;
    inner->source = std::make_unique<SearchSource>(std::move(inner->source), script_);
    co_return inner;
  }

  std::vector<std::string> opened;  // the accounts, in the order opened
  std::function<void()> on_open;

 private:
  std::shared_ptr<Script> script_;
};

// The demonstration account, searched as an IMAP account with the given
// server capabilities.
struct Rig {
  explicit Rig(const std::string& caps = "IMAP4rev1") : r(kSeed) {
    r.w().sync().runs().set_opener(opener);
    r.run("INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
          "VALUES('" + r.account + "','127.0.0.1',1,'implicit','alice',NULL,'c',0,'" + caps + "')");
    script->inbox = box("inbox");
  }
  std::string box(const std::string& role) {
    auto id = r.w().store.connection().query_one<std::string>(
        "SELECT id FROM collections WHERE a=?1 AND role=?2 ORDER BY rowid LIMIT 1", r.account, role);
    return id ? *id : "";
  }
  // The account's mailboxes whose role passes `take`.
  std::set<std::string> boxes(const std::function<bool(const std::string&)>& take) {
    auto rows = r.w().store.connection().query_rows<std::string, std::string>(
        "SELECT id,role FROM collections WHERE a=?1", r.account);
    std::set<std::string> out;
    if (rows)
      for (auto& [id, role] : *rows)
        if (take(role)) out.insert(id);
    return out;
  }
  // A mailbox of the account other than its inbox.
  std::string other_box() {
    auto id = r.w().store.connection().query_one<std::string>(
        "SELECT id FROM collections WHERE a=?1 AND role!='inbox' ORDER BY rowid LIMIT 1", r.account);
    return id ? *id : "";
  }
  std::set<std::string> asked_boxes() const {
    std::set<std::string> out;
    for (const auto& q : script->asked) out.insert(q.folder.value_or(""));
    return out;
  }
  // A message of the profile, for a search to find.
  std::string known() {
    auto id = r.w().store.connection().query_one<std::string>(
        "SELECT id FROM entries WHERE a=?1 ORDER BY date_ms DESC,id LIMIT 1", r.account);
    return id ? *id : "";
  }
  Outcome search(const std::string& text, const std::string& scope, std::uint64_t limit) {
    auto [tx, rx] = task::oneshot<Outcome>();
    const std::uint64_t id = r.w().ask(std::move(tx));
    auto started = r.rt->block_on([](Worker& w, std::uint64_t id, std::string text, std::string scope,
                                     std::uint64_t limit) -> asio::awaitable<Result<void, Fault>> {
      co_return w.sync().search_server(id, text, scope, limit);
    }(r.w(), id, text, scope, limit));
    if (!started) return Outcome(Err(started.error()));
    busy_while_running = r.w().viewer().views().busy();
    r.rt->block_on([](Worker& w) -> asio::awaitable<void> {
      while (!w.jobs.is_empty()) {
        if (auto job = co_await w.jobs.async_join_next(); job && *job) co_await w.finish(std::move(**job));
      }
    }(r.w()));
    auto got = rx.try_take();
    EXPECT_TRUE(got) << "no answer";
    if (!got) return Outcome(Err(Fault(Fault::Closed{})));
    return std::move(*got);
  }
  static const orvel_api::list::ServerSearch& found(const Outcome& o) {
    return std::get<Answer::ServerSearch>(o->v).value;
  }

  Pinned pinned;
  job_rig::JobRig r;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<SearchOpener> opener = std::make_shared<SearchOpener>(script);
  bool busy_while_running = false;
};

TEST(ServerSearch, TheScopeChoosesTheMailboxesAndTheQuery) {
  auto all = [](const std::string&) { return true; };
  auto live = [](const std::string& role) { return role != "junk" && role != "trash"; };
  auto only = [](std::string wanted) { return [wanted](const std::string& role) { return role == wanted; }; };
  struct Case {
    const char* name;
    std::string scope;
    std::function<bool(const std::string&)> roles;
    bool spam_and_trash;
    std::optional<bool> starred;
  };
  const std::vector<Case> cases = {
      {"the inboxes", "@inboxes", only("inbox"), false, std::nullopt},
      {"live mail", "@live", live, false, std::nullopt},
      {"starred mail", "@starred", live, true, true},
      {"everywhere", "@everywhere", all, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig g;
    const auto wanted = g.boxes(c.roles);
    ASSERT_FALSE(wanted.empty());
    auto answer = g.search("invoice", c.scope, 10);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_TRUE(g.found(answer).ran);
    EXPECT_EQ(g.found(answer).searched, std::vector<std::string>{g.r.account});
    EXPECT_EQ(g.asked_boxes(), wanted);
    EXPECT_EQ(g.script->asked.size(), wanted.size()) << "each mailbox once";
    for (const auto& q : g.script->asked) {
      EXPECT_EQ(q.text, "invoice");
      EXPECT_EQ(q.words, std::vector<std::string>{"invoice"});
      EXPECT_EQ(q.spam_and_trash, c.spam_and_trash);
      EXPECT_EQ(q.starred, c.starred);
      EXPECT_FALSE(q.box_only);
      EXPECT_EQ(q.limit, 10u);
    }
  }
  {
    SCOPED_TRACE("the account by its id");
    Rig g;
    auto answer = g.search("invoice", "@account:" + g.r.account, 10);
    ASSERT_TRUE(answer);
    EXPECT_EQ(g.asked_boxes(), g.boxes(all));
    auto other = g.search("invoice", "@account:nobody", 10);
    ASSERT_TRUE(other);
    EXPECT_FALSE(g.found(other).ran);
  }
  {
    SCOPED_TRACE("one mailbox");
    Rig g;
    const std::string inbox = g.box("inbox");
    auto answer = g.search("invoice", inbox, 10);
    ASSERT_TRUE(answer);
    EXPECT_EQ(g.asked_boxes(), std::set<std::string>{inbox});
    ASSERT_EQ(g.script->asked.size(), 1u);
    EXPECT_TRUE(g.script->asked.front().box_only);
  }
  {
    SCOPED_TRACE("no such mailbox");
    Rig g;
    auto answer = g.search("invoice", "@nowhere", 10);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(g.found(answer).ran);
    EXPECT_EQ(g.found(answer).not_searched,
              (std::vector<std::pair<std::string, std::string>>{{g.r.account, "noMatchingMailbox"}}));
    EXPECT_TRUE(g.script->asked.empty());
  }
}

TEST(ServerSearch, AGmailAccountOverImapSearchesItsArchiveForLiveMail) {
  Rig g("IMAP4rev1 x-gm-ext-1");
  if (g.box("archive").empty())
    g.r.run("INSERT INTO collections VALUES('" + g.r.account + "','" + g.r.account + ":all','All Mail','archive')");
  const std::string archive = g.box("archive");
  auto answer = g.search("invoice", "@live", 10);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(g.asked_boxes(), std::set<std::string>{archive});
  g.script->asked.clear();
  answer = g.search("invoice", "@everywhere", 10);
  ASSERT_TRUE(answer);
  EXPECT_EQ(g.asked_boxes(), g.boxes([](const std::string& role) {
    return role == "archive" || role == "junk" || role == "trash";
  }));
}

TEST(ServerSearch, FoundMessagesAreReadOnceTakenInAndListed) {
  Rig g;
  const std::string inbox = g.box("inbox");
  const std::string sent = g.other_box();
  ASSERT_FALSE(sent.empty());
  // A first search takes in the message found next time as known.
  const std::string known = g.r.account + ":old";
  g.script->found[inbox] = {known};
  ASSERT_TRUE(g.search("invoice", "@inboxes", 10));
  g.script->read.clear();
  // The new message is in two mailboxes; the known one is not read again.
  g.script->found[inbox] = {g.r.account + ":new", known};
  g.script->found[sent] = {g.r.account + ":new"};
  auto answer = g.search("invoice", "@everywhere", 10);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(g.busy_while_running);
  EXPECT_FALSE(g.r.w().viewer().views().busy());
  const auto& found = g.found(answer);
  EXPECT_EQ(g.script->read, std::vector<std::string>{g.r.account + ":new"});
  EXPECT_EQ(found.messages,
            (std::vector<orvel_api::list::Key>{{g.r.account, g.r.account + ":new"}, {g.r.account, known}}));
  ASSERT_EQ(found.hits.size(), 2u);
  for (const auto& hit : found.hits) {
    EXPECT_TRUE(hit.server);
    EXPECT_EQ(hit.matches, orvel_api::list::Matches{});
  }
  EXPECT_GE(found.hits[0].row.facts.date, found.hits[1].row.facts.date) << "newest first";
  EXPECT_TRUE(found.partial.empty());
  EXPECT_EQ(g.r.count("SELECT count(*) FROM entries WHERE id='" + g.r.account + ":new'"), 1);
  // Found again: nothing is read, the message is listed from the profile.
  g.script->read.clear();
  answer = g.search("invoice", "@everywhere", 10);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(g.script->read.empty());
  EXPECT_EQ(g.found(answer).messages.size(), 2u);
}

TEST(ServerSearch, TheLimitBoundsTheReadsAndMarksTheSearchPartial) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::uint64_t asked_limit;
    int found;
    std::size_t read;
    bool partial;
  };
  const std::vector<Case> cases = {
      {"0 searches with 1", 0, 1, 3, 1, true},
      {"1000 searches with 200", 1000, 200, 500, 200, true},
      {"within the limit", 10, 10, 3, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig g;
    auto& ids = g.script->found[g.box("inbox")];
    for (int i = 0; i < c.found; ++i) ids.push_back(g.r.account + ":far" + std::to_string(i));
    auto answer = g.search("invoice", "@inboxes", c.limit);
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_FALSE(g.script->asked.empty());
    EXPECT_EQ(g.script->asked.front().limit, c.asked_limit);
    EXPECT_EQ(g.script->read.size(), c.read);
    EXPECT_EQ(g.found(answer).messages.size(), c.read) << "only messages in the profile are listed";
    EXPECT_EQ(g.found(answer).partial.empty(), !c.partial);
  }
}

TEST(ServerSearch, FailingMailboxesAndReads) {
  orvel_source::ProviderFailure refused;
  refused.kind = orvel_source::FailureKind::Permission;
  {
    SCOPED_TRACE("a mailbox the server cannot search is skipped");
    Rig g;
    g.script->box_fails.emplace(g.box("inbox"), SourceError(SourceError::Unsupported{}));
    g.script->found[g.other_box()] = {g.r.account + ":one"};
    auto answer = g.search("invoice", "@everywhere", 10);
    ASSERT_TRUE(answer);
    EXPECT_EQ(g.found(answer).partial, std::vector<std::string>{g.r.account});
    EXPECT_EQ(g.found(answer).messages.size(), 1u);
  }
  {
    SCOPED_TRACE("no mailbox could be searched");
    Rig g;
    g.script->box_fails.emplace(g.box("inbox"), SourceError(SourceError::Gone{}));
    auto answer = g.search("invoice", "@inboxes", 10);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(g.found(answer).ran);
    EXPECT_TRUE(g.found(answer).searched.empty());
    EXPECT_EQ(g.found(answer).not_searched,
              (std::vector<std::pair<std::string, std::string>>{{g.r.account, Fault(Fault::Invalid{}).message()}}));
  }
  {
    SCOPED_TRACE("a server failure is the account's");
    Rig g;
    g.script->box_fails.emplace(g.box("inbox"), SourceError(SourceError::Provider{refused}));
    auto answer = g.search("invoice", "@inboxes", 10);
    ASSERT_TRUE(answer);
    ASSERT_EQ(g.found(answer).not_searched.size(), 1u);
    EXPECT_EQ(g.found(answer).not_searched.front().second,
              Fault::from(SourceError(SourceError::Provider{refused})).message());
  }
  {
    SCOPED_TRACE("a message gone before its read is left out");
    Rig g;
    g.script->found[g.box("inbox")] = {g.r.account + ":gone", g.r.account + ":here"};
    g.script->read_fails.emplace(g.r.account + ":gone", SourceError(SourceError::Gone{}));
    auto answer = g.search("invoice", "@inboxes", 10);
    ASSERT_TRUE(answer);
    EXPECT_EQ(g.found(answer).searched, std::vector<std::string>{g.r.account});
    EXPECT_EQ(g.found(answer).messages, (std::vector<orvel_api::list::Key>{{g.r.account, g.r.account + ":here"}}));
  }
  {
    SCOPED_TRACE("a failed read fails the account and takes nothing in");
    Rig g;
    g.script->found[g.box("inbox")] = {g.r.account + ":here", g.r.account + ":bad"};
    g.script->read_fails.emplace(g.r.account + ":bad", SourceError(SourceError::Provider{refused}));
    auto answer = g.search("invoice", "@inboxes", 10);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(g.found(answer).searched.empty());
    EXPECT_EQ(g.found(answer).not_searched.size(), 1u);
    EXPECT_EQ(g.r.count("SELECT count(*) FROM entries WHERE id='" + g.r.account + ":here'"), 0);
  }
}

TEST(ServerSearch, FiltersNoServerKnowsAreSearchedNowhere) {
  struct Case {
    const char* name;
    bool google;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"unanswered over IMAP", false, "is:unanswered"},
      {"unanswered through the Gmail API", true, "is:unanswered invoice"},
      {"waiting through the Gmail API", true, "is:waiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig g;
    if (c.google) {
      g.r.run("DELETE FROM imap_accounts");
      g.r.run("UPDATE accounts SET kind='google' WHERE id='" + g.r.account + "'");
    }
    auto answer = g.search(c.text, "@everywhere", 10);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_FALSE(g.found(answer).ran);
    EXPECT_EQ(g.found(answer).not_searched,
              (std::vector<std::pair<std::string, std::string>>{{g.r.account, "filterNotOnServer"}}));
    EXPECT_TRUE(g.opener->opened.empty());
  }
}

TEST(ServerSearch, AccountsLeftWhenTheSearchTimeIsUpAreNotSearched) {
  Rig g;
  // A second account searched over IMAP, with an inbox to search.
  g.r.run("INSERT INTO accounts VALUES('late','Late','synthetic','Me','me@late.example',0.9,'folders',1)");
  g.r.run("INSERT INTO collections VALUES('late','late:inbox','Inbox','inbox')");
  g.r.run("INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
          "VALUES('late','127.0.0.1',1,'implicit','bob',NULL,'c2',0,'IMAP4rev1')");
  // The first account searched takes 31 s of the search's 30.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  g.r.w().sync().set_search_clock([now] { return *now; });
  g.opener->on_open = [now] { *now += std::chrono::seconds(31); };
  auto answer = g.search("invoice", "@inboxes", 10);
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(g.opener->opened.size(), 1u);
  const std::string first = g.opener->opened.front();
  const std::string second = first == "late" ? g.r.account : "late";
  EXPECT_TRUE(g.found(answer).ran);
  const auto& skipped = g.found(answer).not_searched;
  EXPECT_NE(std::ranges::find(skipped, std::pair<std::string, std::string>{second, "searchDeadline"}), skipped.end());
  for (const auto& [account, why] : skipped) {
    SCOPED_TRACE(account);
    EXPECT_EQ(account == second, why == "searchDeadline");
  }
}

}  // namespace server_test
}  // namespace orvel_engine::worker
