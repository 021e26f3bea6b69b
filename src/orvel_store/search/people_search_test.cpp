// The people search on a real profile: correspondents indexed as mail would
// index them, then searched by name, by address, folded and case-blind, per
// account or over all, with the bulk and role filter and the limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvel_api/mail_card.hpp"
#include "orvel_store/pages_testing.hpp"
#include "orvel_store/people.hpp"
#include "orvel_store/search/searcher.hpp"

namespace orvel_store {
namespace people_search_test {

using orvel_api::mail::PersonHit;
using testing::kNow;
using testing::kOneDay;

// A started profile with the real accounts "acct" and "other" and the
// demonstration account "demo", the clock pinned at kNow.
struct Rig : testing::StartedProfile {
  testing::PinnedClock clock{kNow};

  Rig() {
    run("INSERT INTO accounts VALUES('acct','Account','imap','Me','me@example.com',0.5,'folders',1),"
        "('other','Other','google','Me','me@other.example',0.5,'labels',1),"
        "('demo','Demo','synthetic','Me',NULL,0,'folders',1);"
        "INSERT INTO collections VALUES('acct','acct:inbox','INBOX','inbox'),"
        "('other','other:g:l:CATEGORY_PROMOTIONS','Promotions','custom');"
        "INSERT INTO conversations VALUES('acct','c','t',1,'People',0),('other','p','t',1,'People',0)");
  }

  void person(const std::string& account, const std::string& name, const std::string& address, std::int64_t t,
              bool written = false) {
    auto r = people::index(c, account, name, address, t, written);
    ASSERT_TRUE(r) << r.error().message();
  }

  // A message of `account` from `address`; `bits` are its signal bits, or a
  // promotions membership when negative.
  void sent_by(const std::string& account, const std::string& address, int bits) {
    static int n = 0;
    const std::string id = "m" + std::to_string(++n);
    const std::string conversation = account == "acct" ? "c" : "p";
    ASSERT_TRUE(c.execute("INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
                          "VALUES(?1,?2,?3,'',?4,1,'',0,0)",
                          account, id, conversation, address));
    if (bits >= 0) {
      ASSERT_TRUE(c.execute("INSERT INTO mail_signals VALUES(?1,?2,?3)", account, id, bits));
    } else {
      ASSERT_TRUE(c.execute("INSERT INTO memberships VALUES(?1,?2,?1||':g:l:CATEGORY_PROMOTIONS')", account, id));
    }
  }

  std::vector<PersonHit> find(std::optional<std::string_view> account, std::string_view query,
                              std::uint64_t limit = 8) {
    auto got = s.searcher().people(account, query, limit);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<PersonHit>{};
  }
};

std::string addresses(const std::vector<PersonHit>& hits) {
  std::string out;
  for (const auto& h : hits) out += (out.empty() ? "" : " ") + h.address;
  return out;
}

TEST(PeopleSearch, ByNameByAddressFoldedAndCaseBlind) {
  Rig rig;
  rig.person("acct", "Zoë Ångström", "zoe@example.com", kNow - 3 * kOneDay, true);
  rig.person("acct", "Bob Martin", "bob.martin@work.example", kNow - kOneDay);
  rig.person("acct", "Ann Lee", "ann@example.com", kNow - 2 * kOneDay);
  rig.person("acct", "Jose Nunez", "jose@example.com", kNow - 4 * kOneDay);
  struct Case {
    std::string query;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"zoe", "zoe@example.com"},
      {"ZOË", "zoe@example.com"},
      {"angst", "zoe@example.com"},
      {"Ångs", "zoe@example.com"},
      {"zoë å", "zoe@example.com"},
      {"josé", "jose@example.com"},
      {"NÚÑ", "jose@example.com"},
      {"bob.m", "bob.martin@work.example"},
      {"martin", "bob.martin@work.example"},
      {"work", "bob.martin@work.example"},
      {"  ann  ", "ann@example.com"},
      {"example", "zoe@example.com bob.martin@work.example ann@example.com jose@example.com"},
      {"lee ann", ""},
      {"nobody", ""},
      // Nothing typed: written to first, then the latest contact.
      {"", "zoe@example.com bob.martin@work.example ann@example.com jose@example.com"},
      {" \t", "zoe@example.com bob.martin@work.example ann@example.com jose@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("query '" + c.query + "'");
    EXPECT_EQ(addresses(rig.find("acct", c.query)), c.want);
  }
  const auto hits = rig.find("acct", "zoe");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0], (PersonHit{"Zoë Ångström", "zoe@example.com", true, kNow - 3 * kOneDay, 1}));
}

TEST(PeopleSearch, BulkSendersAndRoleMailboxesOnlyWhenWrittenTo) {
  Rig rig;
  struct Case {
    std::string address;
    int bits;  // the signal bits of a message from it; -1 a promotions message; -2 none
    bool written;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"plain@example.com", -2, false, true},
      {"support@example.com", -2, false, false},
      {"Info+deals@example.com", -2, false, false},
      {"support@help.example", -2, true, true},
      {"supporter@example.com", -2, false, true},
      {"listed@example.com", 2, false, false},
      {"unsub@example.com", 4, false, false},
      {"bulk@example.com", 8, false, false},
      {"feedback-id@example.com", 32, false, false},
      {"signed@example.com", 1, false, true},
      {"promo@example.com", -1, false, false},
      {"pal@example.com", 4, true, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string account = c.bits == -1 ? "other" : "acct";
    rig.person(account, "", c.address, kNow - static_cast<std::int64_t>(i), c.written);
    // The message's address differs in case: the look ignores it.
    std::string upper = c.address;
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
    if (c.bits != -2) rig.sent_by(account, upper, c.bits);
  }
  const auto hits = rig.find(std::nullopt, "", 32);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::string address = c.address;
    for (char& ch : address) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const bool found = std::any_of(hits.begin(), hits.end(), [&](const PersonHit& h) { return h.address == address; });
    EXPECT_EQ(found, c.offered);
  }
}

TEST(PeopleSearch, RoleMailboxes) {
  struct Case {
    std::string address;
    bool role;
  };
  const std::vector<Case> cases = {
      {"Support+x@any.example", true}, {"supporter@example.com", false}, {"sales-team@example.com", false},
      {"HI@example.com", true},        {"marketing", true},              {"receipts+2024@shop.example", true},
      {"ann@example.com", false},      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(people::role_box(c.address), c.role);
  }
}

TEST(PeopleSearch, LimitsAndQueryLength) {
  Rig rig;
  for (int i = 0; i < 40; ++i) rig.person("acct", "Pat " + std::to_string(i), "pat" + std::to_string(i) + "@example.com", kNow - i);
  struct Case {
    std::uint64_t limit;
    std::size_t want;
  };
  for (const auto& c : {Case{0, 1}, Case{1, 1}, Case{5, 5}, Case{32, 32}, Case{100, 32}}) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(rig.find("acct", "pat", c.limit).size(), c.want);
    EXPECT_EQ(rig.find("acct", "", c.limit).size(), c.want);
  }
  // Typed text of 512 bytes is searched; 513 bytes are refused, blanks or not.
  EXPECT_EQ(rig.find("acct", std::string(512, 'p')).size(), 0u);
  EXPECT_EQ(rig.find("acct", "pat0" + std::string(508, ' ')).size(), 1u);
  for (const std::string& query : {std::string(513, 'p'), "pat" + std::string(510, ' ')}) {
    auto refused = rig.s.searcher().people("acct", query, 8);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error(Error::Invalid{"recipient query too long"}));
    EXPECT_EQ(to_fault(refused.error()), orvel_api::fault::Fault(orvel_api::fault::Fault::Invalid{}));
  }
}

TEST(PeopleSearch, AccountsAndTheMergeOfOneAddress) {
  Rig rig;
  rig.person("acct", "Kim", "kim@example.com", kNow - 5 * kOneDay);
  rig.person("other", "Kim Other", "kim@example.com", kNow - kOneDay);
  rig.person("acct", "Tie", "tie@example.com", kNow - kOneDay);
  rig.person("other", "Tie Other", "tie@example.com", kNow - kOneDay);
  rig.person("acct", "Lou", "lou@example.com", kNow - kOneDay);
  rig.person("other", "Lou Other", "lou@example.com", kNow - 9 * kOneDay, true);
  rig.person("demo", "Dee", "dee@example.com", kNow);
  auto name_of = [](const std::vector<PersonHit>& hits, std::string_view address) {
    for (const auto& h : hits)
      if (h.address == address) return h.name;
    return std::string("<none>");
  };
  const auto all = rig.find(std::nullopt, "");
  // The demonstration account is left out while real ones exist.
  EXPECT_EQ(addresses(all), "lou@example.com kim@example.com tie@example.com");
  EXPECT_EQ(name_of(all, "kim@example.com"), "Kim Other");  // the later contact
  EXPECT_EQ(name_of(all, "tie@example.com"), "Tie");        // a full tie: the account searched first
  EXPECT_EQ(name_of(all, "lou@example.com"), "Lou Other");  // written to outranks a later contact
  EXPECT_EQ(addresses(rig.find("acct", "")), "lou@example.com tie@example.com kim@example.com");
  EXPECT_EQ(addresses(rig.find("demo", "")), "dee@example.com");
  EXPECT_EQ(addresses(rig.find("nowhere", "")), "");
  // With only demonstration accounts, those are searched.
  rig.run("DELETE FROM correspondent WHERE a!='demo'; DELETE FROM conversations; DELETE FROM collections;"
          "DELETE FROM accounts WHERE id!='demo'");
  EXPECT_EQ(addresses(rig.find(std::nullopt, "dee")), "dee@example.com");
}

TEST(PeopleSearch, RecentSendsCountWithinTheWindow) {
  Rig rig;
  rig.person("acct", "Old", "old@example.com", kNow - 95 * kOneDay, true);
  for (int i = 0; i < 3; ++i) rig.person("acct", "Often", "often@example.com", kNow - 10 * kOneDay - i, true);
  rig.person("acct", "Once", "once@example.com", kNow - 90 * kOneDay, true);
  rig.person("acct", "Seen", "seen@example.com", kNow);
  const auto hits = rig.find("acct", "");
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(addresses(hits), "often@example.com once@example.com old@example.com seen@example.com");
  EXPECT_EQ(hits[0].written_recently, 3u);
  EXPECT_EQ(hits[1].written_recently, 1u);  // the window's first day counts
  EXPECT_TRUE(hits[2].written_to);
  EXPECT_EQ(hits[2].written_recently, 0u);
  EXPECT_FALSE(hits[3].written_to);
}

TEST(PeopleSearch, RarePeopleBeyondTheFirstCandidatesAreFoundThroughTheirTerms) {
  Rig rig;
  for (int i = 0; i < 80; ++i)
    rig.person("acct", "Common " + std::to_string(i), "c" + std::to_string(i) + "@example.com", kNow - i);
  rig.person("acct", "Rare Quill", "rq@far.example", kNow - 1000);
  rig.person("acct", "Ráre Second", "second@far.example", kNow - 2000);
  EXPECT_EQ(addresses(rig.find("acct", "quill")), "rq@far.example");
  EXPECT_EQ(addresses(rig.find("acct", "rare")), "rq@far.example second@far.example");
  EXPECT_EQ(addresses(rig.find("acct", "far")), "rq@far.example second@far.example");
  EXPECT_EQ(rig.find("acct", "common", 8).size(), 8u);
}

TEST(PeopleSearch, ACandidateRowReadsItsFiveColumns) {
  Rig rig;
  struct Case {
    std::string select;
    std::optional<PersonHit> want;  // none: the row fails the search
  };
  const std::vector<Case> cases = {
      {"'Ann','ann@x.example',1,5,3", PersonHit{"Ann", "ann@x.example", true, 5, 3}},
      {"'Ann','ann@x.example',0,-5,NULL", PersonHit{"Ann", "ann@x.example", false, -5, 0}},
      {"'Ann','ann@x.example',0,5,'many'", PersonHit{"Ann", "ann@x.example", false, 5, 0}},
      {"NULL,'ann@x.example',0,5,0", std::nullopt},
      {"'Ann','ann@x.example',0,'late',0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.select);
    auto st = rig.c.prepare_once("SELECT " + c.select);
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    auto got = people::hit(*st);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) { EXPECT_EQ(*got, *c.want); }
  }
}

TEST(PeopleSearch, TheTermReadNeedsItsIndex) {
  Rig rig;
  for (int i = 0; i < 70; ++i)
    rig.person("acct", "Common " + std::to_string(i), "c" + std::to_string(i) + "@example.com", kNow - i);
  rig.run("DROP INDEX correspondent_match");
  // Enough matches among the first candidates: the term index is not asked.
  EXPECT_EQ(rig.find("acct", "common").size(), 8u);
  auto rare = rig.s.searcher().people("acct", "rare", 8);
  ASSERT_FALSE(rare);
  EXPECT_TRUE(std::holds_alternative<Error::Sql>(rare.error().v)) << rare.error().message();
}

TEST(PeopleSearch, StatementsLookRowsUpByKey) {
  Rig rig;
  for (int i = 0; i < 70; ++i)
    rig.person("acct", "Name " + std::to_string(i), "n" + std::to_string(i) + "@example.com", kNow - i);
  rig.sent_by("acct", "n1@example.com", 4);
  std::vector<std::string> statements;
  for (std::string_view query : {"", "name", "zzz"}) {
    auto seen = testing::statements_of(rig.s, [&] { (void)rig.find(std::nullopt, query); });
    statements.insert(statements.end(), seen.begin(), seen.end());
  }
  int checked = 0;
  for (const auto& sql : statements) {
    if (sql.find("correspondent") == std::string::npos && sql.find("entries e") == std::string::npos) continue;
    ++checked;
    for (const auto& detail : testing::plan_lines(rig.c, sql)) {
      // Walked only: the one row of the bulk look and the addresses the term ranges found.
      const bool small = detail == "SCAN CONSTANT ROW" || detail == "SCAN t";
      EXPECT_TRUE(!detail.starts_with("SCAN ") || small) << detail << "  <- " << sql;
    }
  }
  // The ranked read, the term read and the bulk look.
  EXPECT_GE(checked, 3);
}

}  // namespace people_search_test
}  // namespace orvel_store
