#include <gtest/gtest.h>

#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace send_checks_test {

using testing::StartedProfile;

constexpr std::string_view kAccounts = R"sql(
INSERT INTO accounts VALUES('i','Work','imap','Me','me@work.example',0.1,'folders',1);
INSERT INTO accounts VALUES('g','Gmail','google','G','g@gmail.example',0.2,'labels',1);
INSERT INTO google_accounts(a,config_path,credential) VALUES('g','builtin:google','cg');
INSERT INTO send_as VALUES('g','g@gmail.example','G',1,1);
INSERT INTO send_as VALUES('g','Alias@Other.example','A',0,1);
INSERT INTO send_as VALUES('g','unverified@other.example','U',0,0);
)sql";

std::string reason(const Error& e) {
  auto* i = std::get_if<Error::Invalid>(&e.v);
  return i ? std::string(i->value.str()) : e.message();
}

TEST(SendChecks, SendAsListsAreDueAfterFifteenMinutes) {
  StartedProfile p(kAccounts);
  const std::int64_t now = 10'000'000;
  EXPECT_TRUE(*p.s.outbox().aliases_due("g", now));  // never refreshed
  struct Case {
    const char* name;
    std::int64_t refreshed;
    bool due;
  };
  for (const auto& c : std::vector<Case>{{"14 minutes ago", now - 840'000, false},
                                          {"just under 15 minutes", now - 899'999, false},
                                          {"15 minutes ago", now - 900'000, true},
                                          {"an hour ago", now - 3'600'000, true}}) {
    SCOPED_TRACE(c.name);
    p.run("INSERT OR REPLACE INTO send_as_refresh VALUES('g'," + std::to_string(c.refreshed) + ")");
    auto due = p.s.outbox().aliases_due("g", now);
    ASSERT_TRUE(due) << due.error().message();
    EXPECT_EQ(*due, c.due);
  }
}

TEST(SendChecks, TheDefaultSenderMustBeAVerifiedIdentity) {
  StartedProfile p(kAccounts);
  struct Case {
    const char* name;
    std::string account;
    std::optional<std::string> address;
    std::string refused;  // empty: stored
    std::string stored;   // the stored default after, or "-"
  };
  const std::vector<Case> cases = {
      {"a verified alias in another letter case", "g", "alias@other.EXAMPLE", "", "alias@other.EXAMPLE"},
      {"an unverified alias", "g", "unverified@other.example", "from not verified", "alias@other.EXAMPLE"},
      {"an address of nobody", "g", "x@y.example", "from not verified", "alias@other.EXAMPLE"},
      {"none clears it", "g", std::nullopt, "", "-"},
      {"an IMAP account's own address", "i", "ME@work.example", "", "ME@work.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = p.s.outbox().set_default_from(c.account, c.address);
    if (c.refused.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(reason(r.error()), c.refused);
    }
    auto stored = p.c.query_optional<std::string>("SELECT address FROM default_from WHERE a=?1", c.account);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value_or("-"), c.stored);
  }
  // The chosen one comes first among the identities.
  ASSERT_TRUE(p.s.outbox().set_default_from("g", std::string("alias@other.example")));
  auto ids = p.s.account_book().identities("g");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->front().address, "Alias@Other.example");
}

TEST(SendChecks, UnsentMailAndConfirmedChecks) {
  StartedProfile p(kAccounts);
  const auto add = [&](std::string_view account, std::string_view state, std::string_view check_to, int reply,
                       int confirmed, std::string_view mid) {
    p.run("INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,check_to,reply,confirmed) VALUES('" +
          std::string(account) + "','" + std::string(state) + "',0,'" + std::string(mid) + "','{}',x'','[]','s','n'," +
          (check_to.empty() ? std::string("NULL") : "'" + std::string(check_to) + "'") + "," + std::to_string(reply) +
          "," + std::to_string(confirmed) + ")");
  };
  EXPECT_FALSE(*p.s.outbox().sends_pending("i"));
  add("i", "accepted", "", 0, 0, "<1@x>");
  add("i", "canceled", "", 0, 0, "<2@x>");
  EXPECT_FALSE(*p.s.outbox().sends_pending("i"));
  for (std::string state : {"held", "scheduled", "submitting", "uncertain", "unconfirmed"}) {
    SCOPED_TRACE(state);
    add("i", state, "", 0, 0, "<" + state + "@x>");
    EXPECT_TRUE(*p.s.outbox().sends_pending("i"));
    EXPECT_FALSE(*p.s.outbox().sends_pending("g"));
    p.run("DELETE FROM submission WHERE state='" + state + "'");
  }

  auto none = p.s.outbox().checked_root("i", "g");
  ASSERT_FALSE(none);
  EXPECT_EQ(reason(none.error()), "no confirmed check for these accounts");
  add("i", "accepted", "g", 0, 0, "<unconfirmed@x>");
  add("i", "accepted", "g", 1, 1, "<a-reply@x>");
  add("i", "rejected", "g", 0, 1, "<rejected@x>");
  EXPECT_FALSE(p.s.outbox().checked_root("i", "g"));
  add("i", "accepted", "g", 0, 1, "<older@x>");
  add("i", "accepted", "g", 0, 1, "<newest@x>");
  add("g", "accepted", "i", 0, 1, "<other-way@x>");
  auto root = p.s.outbox().checked_root("i", "g");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->second, "<newest@x>");
}

}  // namespace send_checks_test
}  // namespace orvel_store
