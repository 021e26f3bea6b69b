#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "source_gmail/gmail.hpp"
#include "source_gmail/gmail_testing.hpp"
#include "source_gmail/http/api.hpp"

namespace source_gmail {
namespace {

using namespace std::chrono_literals;
using orvel_core::SecretText;
using orvel_source::CollectionRole;

const SourceError kDiscProtocol{SourceError::Protocol{}};
const SourceError kDiscAuthorization{SourceError::Authorization{}};

// Answers each request by its path under the API base, so that requests made
// at once are answered whatever order they arrive in. A held path answers
// only when its request is cancelled, and notes that it was.
class DiscRoutedHttp : public http::HttpClient {
 public:
  using Outcome = orvel_core::Result<http::HttpAnswer, http::TransportFailure>;

  void answer(const std::string& path, std::uint16_t status, std::string body) {
    http::HttpAnswer a;
    a.status = status;
    a.body = std::move(body);
    std::lock_guard lock(mu_);
    script_[path].emplace_back(std::move(a));
  }
  void hold(const std::string& path) {
    std::lock_guard lock(mu_);
    held_.insert(path);
  }

  boost::asio::awaitable<Outcome> send(http::HttpRequest request) override {
    std::string path = request.url;
    if (auto at = path.find("/users/me/"); at != std::string::npos) path = path.substr(at + 10);
    path = path.substr(0, path.find('?'));
    bool held = false;
    {
      std::lock_guard lock(mu_);
      sent_.push_back(request.url);
      limits_.push_back(request.answer_limit);
      held = held_.contains(path);
      if (!held) {
        auto& queue = script_[path];
        if (!queue.empty()) {
          Outcome next = std::move(queue.front());
          queue.pop_front();
          co_return next;
        }
      }
    }
    if (held) {
      // Bounded, so that a read that is never cancelled fails the test
      // instead of hanging it.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20s);
      try {
        co_await timer.async_wait(boost::asio::use_awaitable);
      } catch (const boost::system::system_error&) {
        std::lock_guard lock(mu_);
        abandoned_ = true;
        throw;
      }
    }
    co_return Outcome(orvel_core::Err(
        http::TransportFailure{http::TransportFailure::Kind::Other, true, "nothing scripted"}));
  }

  std::vector<std::string> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::uint64_t> limits() const {
    std::lock_guard lock(mu_);
    return limits_;
  }
  bool abandoned() const {
    std::lock_guard lock(mu_);
    return abandoned_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Outcome>> script_;
  std::set<std::string> held_;
  std::vector<std::string> sent_;
  std::vector<std::uint64_t> limits_;
  bool abandoned_ = false;
};

class GmailDiscover : public testing::GmailFixture {
 protected:
  void SetUp() override {
    GmailFixture::SetUp();
    fresh_client();
  }

  // A new client over a new routed stand-in.
  void fresh_client() {
    routed_ = std::make_shared<DiscRoutedHttp>();
    auto endpoints = oauth::Endpoints::make(std::nullopt);
    ASSERT_TRUE(endpoints);
    api_ = http::Api::assemble(std::move(*endpoints), routed_,
                               oauth::ClientConfig(oauth::ClientConfig::File{config_}),
                               oauth::Access{SecretText("token"), http::Clock::now() + 1h}, vault_);
    api_->pause = [](http::Clock::duration) -> boost::asio::awaitable<void> { co_return; };
  }

  // Scripts one catalog: the profile and the labels answers.
  void catalog(const std::string& profile, const std::string& labels) {
    routed_->answer("profile", 200, profile);
    routed_->answer("labels", 200, labels);
  }

  std::shared_ptr<DiscRoutedHttp> routed_;
};

std::string disc_profile(std::string_view address, std::string_view history = "55",
                         std::optional<std::uint64_t> total = 3) {
  std::string out = R"({"emailAddress":")" + std::string(address) + R"(","historyId":")" +
                    std::string(history) + '"';
  if (total) out += R"(,"messagesTotal":)" + std::to_string(*total);
  return out + "}";
}

std::string disc_labels(const std::vector<std::string>& items) {
  std::string out = R"({"labels":[)";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]}";
}

std::string disc_label(std::string_view id, std::string_view name = "N",
                       std::string_view type = "user") {
  return R"({"id":")" + std::string(id) + R"(","name":")" + std::string(name) +
         R"(","type":")" + std::string(type) + R"("})";
}

std::string disc_coloured(std::string_view id, std::string_view bg, std::string_view fg) {
  return R"({"id":")" + std::string(id) + R"(","name":"Tinted","type":"user","color":{)" +
         R"("backgroundColor":")" + std::string(bg) + R"(","textColor":")" + std::string(fg) +
         R"("}})";
}

TEST_F(GmailDiscover, TurnsTheCatalogIntoTheAccountsCollections) {
  auto g = gmail("me@example.com");
  catalog(disc_profile("me@example.com", "55", 1234),
          disc_labels({disc_label("INBOX", "INBOX", "system"), disc_label("STARRED", "Stars", "user"),
                       disc_label("CHAT", "Chat", "system"), disc_label("Label_3", "Shouty", "System"),
                       disc_label("CATEGORY_SOCIAL", "Social", "system"), disc_label("Label_9", ""),
                       disc_coloured("Label_1", "#FFAA00", "#000000"),
                       disc_coloured("Label_2", "#ffaa00", "#000"),
                       R"({"id":"Label_4","name":"Bare","type":"user","color":{}})"}));
  auto d = run(g->discover());
  ASSERT_TRUE(d) << d.error();

  EXPECT_EQ(d->account, "acct7");
  EXPECT_EQ(d->name, "acct7");
  EXPECT_EQ(d->kind, "google");
  EXPECT_EQ(d->identity, (orvel_source::Actor{"acct7", "me@example.com"}));
  const std::vector<orvel_source::Collection> want = {
      {"acct7:g:l:INBOX", "INBOX", CollectionRole::Inbox},
      // The role comes from the id, whatever the type.
      {"acct7:g:l:STARRED", "Stars", CollectionRole::Flagged},
      {"acct7:g:l:CHAT", "Chat", CollectionRole::System},
      // Only the exact type "system" makes a system label.
      {"acct7:g:l:Label_3", "Shouty", CollectionRole::Custom},
      {"acct7:g:l:CATEGORY_SOCIAL", "Social", CollectionRole::Category},
      // An empty name falls back to the id.
      {"acct7:g:l:Label_9", "Label_9", CollectionRole::Custom},
      {"acct7:g:l:Label_1", "Tinted", CollectionRole::Custom},
      {"acct7:g:l:Label_2", "Tinted", CollectionRole::Custom},
      {"acct7:g:l:Label_4", "Bare", CollectionRole::Custom},
      {"acct7:g:all", "All mail", CollectionRole::All},
  };
  EXPECT_EQ(d->collections, want);
  // Lowered; a three-digit colour or a missing one makes no entry.
  EXPECT_EQ(d->colors, (std::vector<orvel_source::LabelColor>{
                           {"acct7:g:l:Label_1", "#ffaa00", "#000000"}}));
  EXPECT_EQ(d->capabilities, (std::vector<std::pair<orvel_source::Capability, bool>>{
                                 {0, false}, {13, false}}));
  EXPECT_EQ(d->stream, "gmail-history-v1");
  EXPECT_FLOAT_EQ(d->hue, 220.0f);
  EXPECT_TRUE(d->labels);

  // The slots the first sync starts from.
  EXPECT_EQ(*run(g->latest_history.lock()), std::optional<std::string>("55"));
  EXPECT_EQ(*run(g->message_total.lock()), std::optional<std::uint64_t>(1234));
  EXPECT_EQ(api_->verified_address, std::optional<std::string>("me@example.com"));
  EXPECT_EQ(*run(g->known_labels.lock()),
            (std::set<std::string>{"CATEGORY_SOCIAL", "CHAT", "INBOX", "Label_1", "Label_2",
                                   "Label_3", "Label_4", "Label_9", "STARRED"}));

  // Both reads ask for the fields they use, within their caps.
  auto sent = routed_->sent();
  ASSERT_EQ(sent.size(), 2u);
  std::multiset<std::string> urls(sent.begin(), sent.end());
  EXPECT_EQ(urls.count("https://gmail.googleapis.com/gmail/v1/users/me/"
                       "profile?fields=emailAddress%2ChistoryId%2CmessagesTotal"),
            1u)
      << sent[0] << "\n"
      << sent[1];
  EXPECT_EQ(urls.count("https://gmail.googleapis.com/gmail/v1/users/me/"
                       "labels?fields=labels%28id%2Cname%2Ctype%2Ccolor%29"),
            1u)
      << sent[0] << "\n"
      << sent[1];
  auto limits = routed_->limits();
  std::multiset<std::uint64_t> caps(limits.begin(), limits.end());
  EXPECT_EQ(caps, (std::multiset<std::uint64_t>{65'536, 1'048'576}));
}

TEST_F(GmailDiscover, AnAccountWithoutLabelsHasAllMailAlone) {
  auto g = gmail();
  catalog(disc_profile("anyone@example.com", "9", std::nullopt), "{}");
  // A total left by an earlier discovery is replaced by none.
  *run(g->message_total.lock()) = 77;
  auto d = run(g->discover());
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->collections, (std::vector<orvel_source::Collection>{
                                {"acct7:g:all", "All mail", CollectionRole::All}}));
  EXPECT_TRUE(d->colors.empty());
  EXPECT_EQ(*run(g->message_total.lock()), std::nullopt);
  EXPECT_EQ(*run(g->latest_history.lock()), std::optional<std::string>("9"));
  EXPECT_TRUE(run(g->known_labels.lock())->empty());
}

TEST_F(GmailDiscover, AFreshCatalogIsUsedWithoutAsking) {
  catalog(disc_profile("me@example.com"), disc_labels({disc_label("INBOX")}));
  catalog(disc_profile("me@example.com", "56"), disc_labels({disc_label("INBOX")}));
  auto first = run(gmail()->discover());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(routed_->sent().size(), 2u);

  struct Case {
    const char* name;
    std::chrono::seconds age;
    size_t sent_after;
  };
  const std::vector<Case> cases = {
      {"just fetched", 0s, 2},
      {"599 seconds old", 599s, 2},
      {"600 seconds old", 600s, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->catalog.lock()->value().at = http::Clock::now() - c.age;
    auto g = gmail();
    auto again = run(g->discover());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->collections, first->collections);
    EXPECT_EQ(routed_->sent().size(), c.sent_after);
    // Every discovery primes its own object, from the cache too.
    EXPECT_TRUE(run(g->latest_history.lock())->has_value());
  }
}

TEST_F(GmailDiscover, TheAddressMustBeTheExpectedOne) {
  struct Case {
    const char* name;
    std::optional<std::string> expected;
    std::string address;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"the same but for ASCII case", "Me@Example.com", "mE@example.COM", true},
      {"any address when none is expected", std::nullopt, "who@example.com", true},
      {"another account", "me@example.com", "you@example.com", false},
      {"a longer address", "me@example.com", "me@example.com.evil", false},
      {"no address", std::nullopt, "", false},
      {"no address but one expected", "me@example.com", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->forget_catalog();
    api_->verified_address.reset();
    catalog(disc_profile(c.address), disc_labels({disc_label("INBOX")}));
    auto g = gmail(c.expected);
    auto d = run(g->discover());
    if (c.passes) {
      ASSERT_TRUE(d) << d.error();
      EXPECT_EQ(api_->verified_address, std::optional<std::string>(c.address));
      EXPECT_TRUE(api_->catalog.lock()->has_value());
      continue;
    }
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), kDiscAuthorization);
    // The other mailbox's catalog is forgotten and nothing is primed.
    EXPECT_FALSE(api_->catalog.lock()->has_value());
    EXPECT_EQ(*run(g->latest_history.lock()), std::nullopt);
    EXPECT_EQ(*run(g->message_total.lock()), std::nullopt);
    EXPECT_FALSE(api_->verified_address.has_value());
    EXPECT_TRUE(run(g->known_labels.lock())->empty());
  }
}

TEST_F(GmailDiscover, ALabelIdOfTheWrongFormFailsTheDiscovery) {
  struct Case {
    const char* name;
    std::string id;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"512 characters", std::string(512, 'L'), true},
      {"513 characters", std::string(513, 'L'), false},
      {"a dot", "Label.1", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->forget_catalog();
    catalog(disc_profile("me@example.com", "70"),
            disc_labels({disc_label("INBOX"), disc_label(c.id), disc_label("SENT")}));
    auto g = gmail("me@example.com");
    auto d = run(g->discover());
    if (c.passes) {
      ASSERT_TRUE(d) << d.error();
      EXPECT_EQ(d->collections.size(), 4u);
      continue;
    }
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), kDiscProtocol);
    // What came before the bad label stays; the catalog is kept.
    EXPECT_EQ(*run(g->latest_history.lock()), std::optional<std::string>("70"));
    EXPECT_EQ(*run(g->message_total.lock()), std::optional<std::uint64_t>(3));
    EXPECT_EQ(*run(g->known_labels.lock()), (std::set<std::string>{"INBOX"}));
    EXPECT_TRUE(api_->catalog.lock()->has_value());
  }
}

TEST_F(GmailDiscover, TheHistoryIdIsKeptUncheckedWhileProfileRefusesIt) {
  const std::string history(513, '7');
  catalog(disc_profile("me@example.com", history), disc_labels({}));
  auto g = gmail();
  auto d = run(g->discover());
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*run(g->latest_history.lock()), std::optional<std::string>(history));

  routed_->answer("profile", 200, disc_profile("me@example.com", history));
  auto p = run(g->profile());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), kDiscProtocol);
}

TEST_F(GmailDiscover, AnAnswerThatDoesNotDecodeFailsAgainFromTheCache) {
  struct Case {
    const char* name;
    std::string profile;
    std::string labels;
    std::string call;
  };
  const std::vector<Case> cases = {
      {"a profile without an address", R"({"historyId":"5"})", "{}", "getProfile"},
      {"an empty history id", disc_profile("me@example.com", ""), "{}", "getProfile"},
      {"labels that are no record", disc_profile("me@example.com"), R"([1,2])",
       "labels.list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->forget_catalog();
    catalog(c.profile, c.labels);
    const size_t before = routed_->sent().size();
    for (int round = 0; round < 2; ++round) {
      auto g = gmail();
      auto d = run(g->discover());
      ASSERT_FALSE(d);
      auto* p = std::get_if<SourceError::Provider>(&d.error().v);
      ASSERT_NE(p, nullptr) << d.error();
      ASSERT_TRUE(p->value.at().has_value()) << d.error();
      EXPECT_TRUE(p->value.at()->starts_with(c.call)) << *p->value.at();
      EXPECT_EQ(*run(g->latest_history.lock()), std::nullopt);
    }
    EXPECT_EQ(routed_->sent().size(), before + 2);
    EXPECT_TRUE(api_->catalog.lock()->has_value());
  }
}

TEST_F(GmailDiscover, AFailedReadAbandonsTheOther) {
  const std::string kNotFound =
      R"({"error":{"code":404,"message":"Requested entity was not found.","status":"NOT_FOUND"}})";
  for (std::string failing : {"profile", "labels"}) {
    SCOPED_TRACE(failing);
    fresh_client();
    routed_->answer(failing, 404, kNotFound);
    routed_->hold(failing == "profile" ? "labels" : "profile");
    auto g = gmail();
    auto d = run(g->discover());
    ASSERT_FALSE(d);
    auto* p = std::get_if<SourceError::Provider>(&d.error().v);
    ASSERT_NE(p, nullptr) << d.error();
    EXPECT_EQ(p->value.kind, orvel_source::FailureKind::NotFound);
    EXPECT_TRUE(routed_->abandoned());
    EXPECT_EQ(routed_->sent().size(), 2u);
    EXPECT_FALSE(api_->catalog.lock()->has_value());
    EXPECT_EQ(*run(g->latest_history.lock()), std::nullopt);
    EXPECT_FALSE(api_->verified_address.has_value());
  }
}

TEST_F(GmailDiscover, ProfileChecksTheAccountAndWritesNoSlot) {
  struct Case {
    const char* name;
    std::optional<std::string> expected;
    std::string answer;
    std::optional<SourceError> refused;
  };
  const std::vector<Case> cases = {
      {"the expected account", "me@example.com", disc_profile("me@example.com"), std::nullopt},
      {"ASCII case aside", "ME@example.com", disc_profile("me@EXAMPLE.com"), std::nullopt},
      {"no account expected", std::nullopt, disc_profile("x@example.com"), std::nullopt},
      {"another account", "me@example.com", disc_profile("you@example.com"), kDiscAuthorization},
      {"no address", std::nullopt, disc_profile(""), kDiscAuthorization},
      // The address is looked at before the history id.
      {"no address and a bad history id", std::nullopt, disc_profile("", std::string(513, '1')),
       kDiscAuthorization},
      {"a history id too long", std::nullopt, disc_profile("me@example.com", std::string(513, '1')),
       kDiscProtocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routed_->answer("profile", 200, c.answer);
    auto g = gmail(c.expected);
    auto p = run(g->profile());
    if (c.refused) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error(), *c.refused);
    } else {
      ASSERT_TRUE(p) << p.error();
      EXPECT_EQ(p->history_id.value, "55");
      EXPECT_EQ(p->messages_total.value, std::optional<std::uint64_t>(3));
    }
    EXPECT_EQ(*run(g->latest_history.lock()), std::nullopt);
    EXPECT_EQ(*run(g->message_total.lock()), std::nullopt);
    EXPECT_FALSE(api_->verified_address.has_value());
  }
  EXPECT_EQ(routed_->sent().size(), cases.size());
  EXPECT_FALSE(api_->catalog.lock()->has_value());
}

}  // namespace
}  // namespace source_gmail
