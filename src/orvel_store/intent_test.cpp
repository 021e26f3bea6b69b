// The name and entity cache: its word helpers, what a build learns from the
// stored mail, when it rebuilds, and how lookups find and rank people and
// organisations.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include "orvel_store/intent.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store::intent {
namespace intent_test {

constexpr std::int64_t kNow = 1'700'000'000'000;

TEST(IntentWords, Registrable) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"mail.acme.com", "acme.com"},     {"acme.co.uk", "acme.co.uk"},
      {"x.acme.co.uk", "acme.co.uk"},    {"a.b.acme.com.au", "acme.com.au"},
      {"x.acme.c1", "acme.c1"},          {"x.acme.xy.uk", "xy.uk"},
      {" Mail.ACME.com.. ", "acme.com"}, {"localhost", "localhost"},
      {"", ""},                          {"a..b", "a.b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(registrable(c.in), c.want);
  }
  EXPECT_TRUE(free_mail("gmail.com"));
  EXPECT_TRUE(free_mail("eu.GMAIL.com."));
  EXPECT_FALSE(free_mail("acme.com"));
  EXPECT_TRUE(free_mail(" Proton.Me "));
  EXPECT_TRUE(free_mail("mail.yahoo.co.uk"));
  EXPECT_FALSE(free_mail("gmail.com.evil.org"));
}

TEST(IntentWords, Stem) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"classes", "class"}, {"parties", "parti"},   {"party", "parti"},     {"boxes", "box"},
      {"churches", "church"}, {"cats", "cat"},      {"glass", "glass"},     {"virus", "virus"},
      {"basis", "basis"},   {"running", "run"},     {"falling", "fall"},    {"stopped", "stop"},
      {"invoice", "invoic"}, {"invoices", "invoic"}, {"string", "string"}, {"naïve", "naïve"},
      {"", ""},             {"meetings", "meet"},   {"crying", "cri"},      {"CATS", "CATS"},
      {"ab2s", "ab2s"},     {"fizzed", "fizz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(stem(c.in), c.want);
  }
}

TEST(IntentWords, CamelDistanceAndPrefix) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string_view in;
    V want;
  } cases[] = {
      {"McDonald", {"Mc", "Donald"}}, {"HTMLParser", {"HTML", "Parser"}}, {"iPhone", {"i", "Phone"}},
      {"ABC", {"ABC"}},               {"abc", {"abc"}},                   {"A", {"A"}},
      {"ÉmileZola", {"Émile", "Zola"}},
      // Letters without case are no lower-case letters.
      {"東京Tokyo", {"東京Tokyo"}},   {"ßMann", {"ß", "Mann"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(camel(c.in), c.want);
  }
  struct Dist {
    std::string_view a, b;
    std::uint32_t max;
    std::optional<std::uint32_t> want;
  } dists[] = {
      {"john", "john", 2, 0},   {"jonh", "john", 1, 1},     {"john", "jo", 1, std::nullopt},
      {"abc", "abd", 0, std::nullopt}, {"abc", "abc", 0, 0}, {"kitten", "sitting", 3, 3},
      {"ça", "ca", 1, 1},
      {"ab", "ba", 1, 1},       {"abcdef", "ghijkl", 1, std::nullopt},
      {"receipt", "reciept", 1, 1}, {"receipts", "reciepts", 2, 1},
  };
  for (const auto& d : dists) {
    SCOPED_TRACE(std::string(d.a) + "/" + std::string(d.b));
    EXPECT_EQ(distance(d.a, d.b, d.max), d.want);
  }
  EXPECT_EQ(prefix_of("héllo", 2), "hé");
  EXPECT_EQ(prefix_of("hi", 5), "hi");
  EXPECT_EQ(prefix_of("hi", 0), "");
  EXPECT_EQ(conversation_id("a", "bc"), conversation_id("a", "bc"));
  EXPECT_NE(conversation_id("ab", "c"), conversation_id("a", "bc"));
  EXPECT_NE(conversation_id("a", "b"), conversation_id("b", "a"));
}

TEST(IntentWords, KeySetHoldsEachKeyOnce) {
  KeySet set;
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.contains(0));
  std::set<std::uint64_t> want;
  // Keys that collide in the low bits, the key 0 and the largest, each twice.
  for (int round = 0; round < 2; ++round) {
    for (std::uint64_t i = 0; i < 5'000; ++i) {
      const std::uint64_t key = i % 7 == 0 ? i << 40 : i * 0x9e3779b97f4a7c15ULL;
      EXPECT_EQ(set.insert(key), want.insert(key).second) << key;
    }
    EXPECT_EQ(set.insert(~std::uint64_t{0}), want.insert(~std::uint64_t{0}).second);
  }
  EXPECT_EQ(set.size(), want.size());
  for (std::uint64_t key : want) EXPECT_TRUE(set.contains(key)) << key;
  EXPECT_FALSE(set.contains(12345));
}

// A profile whose person is me@home.org, with helpers that store messages.
struct Mail : testing::StartedProfile {
  Mail()
      : StartedProfile(
            "INSERT INTO accounts VALUES('acct','Account','imap','Me','me@home.org',0,'folders',1);"
            "INSERT INTO collections VALUES('acct','acct:inbox','Inbox','inbox'),"
            "('acct','acct:drafts','Drafts','drafts');") {}

  int next = 0;
  // One message in conversation `conv`; `to` are (name, address) recipients.
  std::string message(std::string_view conv, std::string_view author,
                      std::optional<std::string> from, std::int64_t date,
                      std::vector<std::pair<std::string, std::string>> to = {},
                      std::string_view box = "acct:inbox", std::string_view account = "acct") {
    const std::string id = "m" + std::to_string(++next);
    auto r = c.execute(
        "INSERT OR IGNORE INTO conversations VALUES(?1,?2,'Title',0,'People',0)", account, conv);
    EXPECT_TRUE(r) << r.error().message();
    r = c.execute(
        "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
        "VALUES(?1,?2,?3,?4,?5,?6,'',0,0)",
        account, id, conv, author, from, date);
    EXPECT_TRUE(r) << r.error().message();
    r = c.execute("INSERT INTO memberships VALUES(?1,?2,?3)", account, id, box);
    EXPECT_TRUE(r) << r.error().message();
    for (std::size_t i = 0; i < to.size(); ++i) {
      r = c.execute("INSERT INTO recipients VALUES(?1,?2,'to',?3,?4,?5)", account, id,
                    static_cast<std::int64_t>(i), to[i].first, to[i].second);
      EXPECT_TRUE(r) << r.error().message();
    }
    return id;
  }

  Cache built() {
    Cache cache;
    auto r = cache.refresh(s, kNow);
    EXPECT_TRUE(r) << r.error().message();
    return cache;
  }
};

const Person* find(const Cache& cache, std::string_view address) {
  for (const auto& p : cache.people()) {
    if (p.address == address) return &p;
  }
  return nullptr;
}

std::map<std::string, bool> terms_of(const Cache& cache, Entity e) {
  std::map<std::string, bool> out;
  for (const auto& [term, list] : cache.postings()) {
    for (const auto& [who, leading] : list) {
      if (who == e) out[term] = leading;
    }
  }
  return out;
}

TEST(IntentCache, BuildLearnsPeopleAndTheirTerms) {
  Mail m;
  m.message("c1", "Anna McDonald", " Anna.McD@Mail.Acme.com ", 10);
  m.message("c1", "Me", "me@home.org", 20,
            {{"Anna", "anna.mcd@mail.acme.com"}, {"Bob", "bob@acme.com"},
             {"Bob again", "bob@acme.com"}, {"Me", "me@home.org"}, {"", "nobody"}});
  m.message("c2", "", std::nullopt, 30);
  m.message("c3", "x", "not-an-address", 40);
  m.message("c4", "Me", "me@home.org", 50, {{"Carol", "carol@zed.com"}}, "acct:drafts");
  m.message("c5", "Dan", "dan@gmail.com", 60);
  m.message("c6", "ACME billing", "billing@acme.com", 70);

  Cache cache = m.built();
  ASSERT_TRUE(cache.built());
  EXPECT_EQ(cache.last_row(), 7);
  EXPECT_EQ(cache.built_ms(), kNow);

  const Person* anna = find(cache, "anna.mcd@mail.acme.com");
  ASSERT_NE(anna, nullptr);
  EXPECT_EQ(anna->name, "Anna McDonald");  // a recipient's name never replaces one learned
  EXPECT_EQ(anna->received, 1u);
  EXPECT_EQ(anna->written, 1u);
  EXPECT_EQ(anna->last_ms, 20);
  EXPECT_EQ(anna->conversations.size(), 1u);

  const Person* bob = find(cache, "bob@acme.com");
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->written, 1u);  // To and Cc twice count once
  EXPECT_EQ(bob->name, "Bob");
  EXPECT_EQ(find(cache, "me@home.org"), nullptr);
  EXPECT_EQ(find(cache, "carol@zed.com"), nullptr);  // a draft counts for nothing
  EXPECT_TRUE(cache.wrote_in(conversation_id("acct", "c1")));
  EXPECT_FALSE(cache.wrote_in(conversation_id("acct", "c4")));

  const Person* dan = find(cache, "dan@gmail.com");
  ASSERT_NE(dan, nullptr);
  EXPECT_FALSE(dan->organisation);  // free mail has no organisation

  ASSERT_EQ(cache.organisations().size(), 1u);
  const Organisation& acme = cache.organisations()[0];
  EXPECT_EQ(acme.domain, "acme.com");
  EXPECT_EQ(acme.name, "ACME");  // "ACME" once beats nothing else
  EXPECT_EQ(acme.people.size(), 3u);
  EXPECT_EQ(acme.written, 2u);
  EXPECT_EQ(acme.received, 2u);

  const auto anna_index = static_cast<std::uint32_t>(anna - cache.people().data());
  EXPECT_EQ(terms_of(cache, Entity{Entity::Kind::Person, anna_index}),
            (std::map<std::string, bool>{{"acme", true},
                                         {"anna", true},
                                         {"donald", false},
                                         {"mc", false},
                                         {"mcd", false},
                                         {"mcdonald", false}}));
  EXPECT_EQ(terms_of(cache, Entity{Entity::Kind::Organisation, 0}),
            (std::map<std::string, bool>{{"acme", true}}));
  EXPECT_EQ(cache.index_terms().size(), cache.term_chars().size());
  EXPECT_EQ(cache.index_terms().size(), cache.term_masks().size());
  EXPECT_TRUE(std::is_sorted(cache.index_terms().begin(), cache.index_terms().end()));
}

TEST(IntentCache, NamesFollowTheNewestMessageAndSpellings) {
  Mail m;
  m.message("c1", "Old Name", "x@acme.com", 100);
  m.message("c2", "New Name", "x@acme.com", 200);
  m.message("c3", "Older Name", "x@acme.com", 50);
  m.message("c4", "X@ACME.COM", "x@acme.com", 300);  // the address is never a name
  m.message("c5", "Jo Acme", "jo@acme.com", 10);
  m.message("c6", "Al ACME", "al@acme.com", 10);
  m.message("c7", "Robot", "robot@other.org", 10);
  Cache cache = m.built();
  EXPECT_EQ(find(cache, "x@acme.com")->name, "New Name");
  ASSERT_EQ(cache.organisations().size(), 2u);
  // One "Acme" and one "ACME": the greater spelling in byte order wins.
  EXPECT_EQ(cache.organisations()[0].name, "Acme");
  EXPECT_EQ(cache.organisations()[1].name, "other.org");
}

// Addresses enter the cache as SQLite's lower(trim(...)) gives them, for
// senders and recipients alike: spaces cut at both ends (other white space
// kept), ASCII letters lower-cased, other bytes as they are. A message in
// another account's drafts folder is no draft of its own account.
TEST(IntentCache, AddressesAreTrimmedAndLowerCasedAsTheDatabaseDoes) {
  Mail m;
  m.run("INSERT INTO accounts VALUES('b2','Second','imap','Me','me@home.org',0,'folders',1);"
        "INSERT INTO collections VALUES('b2','b2:drafts','Drafts','drafts');");
  const std::string_view given[] = {
      "  Ann@Acme.COM  ", "\tbob@acme.com", "ÄRNE@Acme.com", "cid@ACME.com\t ", "dee@acme.com",
  };
  std::vector<std::pair<std::string, std::string>> to;
  for (std::size_t i = 0; i < std::size(given); ++i) {
    m.message("s" + std::to_string(i), "", std::string(given[i]), 10);
    to.emplace_back("", " Eve." + std::string(1, static_cast<char>('A' + i)) + "@Zed.com ");
  }
  m.message("w1", "Me", " ME@Home.org ", 20, to);
  // The same box name in another account: not a drafts folder of this one.
  m.run("INSERT INTO collections VALUES('acct','b2:drafts','Elsewhere','custom');");
  m.message("w2", "Me", "me@home.org", 30, {{"", "fay@zed.com"}}, "b2:drafts");
  Cache cache = m.built();

  std::vector<std::string> want;
  auto database_form = [&](std::string_view address) {
    auto v = m.c.query_one<std::string>("SELECT lower(trim(?1))", address);
    return v ? *v : v.error().message();
  };
  for (std::string_view g : given) want.push_back(database_form(g));
  for (const auto& [name, address] : to) want.push_back(database_form(address));
  want.emplace_back("fay@zed.com");
  std::vector<std::string> got;
  for (const auto& p : cache.people()) got.push_back(p.address);
  EXPECT_EQ(got, want);
  EXPECT_EQ(want[2], "Ärne@acme.com");
  EXPECT_EQ(want[5], "eve.a@zed.com");
  for (std::size_t i = std::size(given); i < want.size(); ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(find(cache, want[i])->written, 1u);
  }
  EXPECT_TRUE(cache.wrote_in(conversation_id("acct", "w1")));
  EXPECT_TRUE(cache.wrote_in(conversation_id("acct", "w2")));
}

TEST(IntentCache, DemonstrationMailCountsOnlyAlone) {
  Mail m;
  m.run("INSERT INTO accounts VALUES('demo','Demo','synthetic','Me',NULL,0,'folders',1);"
        "INSERT INTO collections VALUES('demo','demo:inbox','Inbox','inbox');");
  m.message("d1", "Zed", "zed@demo.test", 10, {}, "demo:inbox", "demo");
  m.message("c1", "Yan", "yan@real.test", 10);
  Cache cache = m.built();
  EXPECT_EQ(find(cache, "zed@demo.test"), nullptr);
  EXPECT_NE(find(cache, "yan@real.test"), nullptr);

  Mail alone;
  alone.run("DELETE FROM collections; DELETE FROM accounts;"
            "INSERT INTO accounts VALUES('demo','Demo','synthetic','Me',NULL,0,'folders',1);"
            "INSERT INTO collections VALUES('demo','demo:inbox','Inbox','inbox');");
  alone.message("d1", "Zed", "zed@demo.test", 10, {}, "demo:inbox", "demo");
  EXPECT_NE(find(alone.built(), "zed@demo.test"), nullptr);
}

TEST(IntentCache, BulkMailNeedsTheSignalsTable) {
  Mail m;
  const std::string id = m.message("c1", "News", "news@letters.test", 10);
  m.message("c2", "News", "news@letters.test", 20);
  ASSERT_TRUE(m.c.execute("INSERT INTO mail_signals VALUES('acct',?1,8)", id));
  EXPECT_EQ(find(m.built(), "news@letters.test")->bulk, 1u);
  m.run("DROP TABLE mail_signals");
  const auto cache = m.built();
  const Person* p = find(cache, "news@letters.test");
  EXPECT_EQ(p->bulk, 0u);
  EXPECT_EQ(p->received, 2u);
}

// Signal bits that are no number fail the build whether read whole or folded;
// the signals of a message that is not read fail nothing.
TEST(IntentCache, SignalBitsThatAreNoNumberFailTheBuild) {
  Mail m;
  const std::string id = m.message("c1", "News", "news@letters.test", 10);
  ASSERT_TRUE(m.c.execute("INSERT INTO mail_signals VALUES('acct',?1,'x')", id));
  Cache cache;
  EXPECT_FALSE(cache.refresh(m.s, kNow));
  EXPECT_FALSE(cache.built());

  Mail other;
  other.message("c1", "Ann", "ann@acme.test", 10);
  ASSERT_TRUE(cache.refresh(other.s, kNow));
  const std::string later = other.message("c2", "News", "news@letters.test", 20);
  ASSERT_TRUE(other.c.execute("INSERT INTO mail_signals VALUES('acct',?1,'x')", later));
  EXPECT_FALSE(cache.refresh(other.s, kNow));

  // Demonstration mail is not read once a real account exists.
  Mail unread;
  unread.run("INSERT INTO accounts VALUES('demo','Demo','synthetic','Me',NULL,0,'folders',1);"
             "INSERT INTO collections VALUES('demo','demo:inbox','Inbox','inbox');");
  const std::string demo = unread.message("d1", "Zed", "zed@demo.test", 10, {}, "demo:inbox", "demo");
  ASSERT_TRUE(unread.c.execute("INSERT INTO mail_signals VALUES('demo',?1,'x')", demo));
  unread.message("c1", "Ann", "ann@acme.test", 20);
  EXPECT_EQ(find(unread.built(), "ann@acme.test")->received, 1u);
}

// A full build reads the signals in key order beside the messages, a fold of
// new rows looks each one up: both count the same list and bulk mail, over
// accounts and ids whose byte order is not the order they were stored in.
TEST(IntentCache, BulkMailCountsAlikeBuiltWholeOrFolded) {
  Mail m;
  m.run("INSERT INTO accounts VALUES('b2','Second','imap','Me',NULL,0,'folders',1),"
        "('aaa','Demo','synthetic','Me',NULL,0,'folders',1);"
        "INSERT INTO collections VALUES('b2','b2:inbox','Inbox','inbox'),"
        "('aaa','aaa:inbox','Inbox','inbox');");
  struct Sent {
    std::string_view account, from;
    std::int64_t bits;  // 0: no signals row
  } sent[] = {
      {"acct", "news@letters.test", 8},  {"b2", "news@letters.test", 0},
      {"aaa", "news@letters.test", 8},   {"acct", "ann@acme.test", 1},
      {"b2", "news@letters.test", 32},   {"acct", "news@letters.test", 0},
      {"b2", "ann@acme.test", 2},        {"aaa", "ann@acme.test", 2},
      {"acct", "news@letters.test", 4},  {"b2", "bob@acme.test", 128},
      {"acct", "ann@acme.test", 0},      {"b2", "news@letters.test", 8},
  };
  Cache folded;
  for (const auto& [account, from, bits] : sent) {
    const std::string box = std::string(account) + ":inbox";
    const std::string id = m.message("c" + std::to_string(m.next), "Sender", std::string(from),
                                     10 * m.next, {}, box, account);
    if (bits) {
      auto r = m.c.execute("INSERT INTO mail_signals VALUES(?1,?2,?3)", account, id, bits);
      ASSERT_TRUE(r) << r.error().message();
    }
    auto r = folded.refresh(m.s, kNow);  // the first builds, the others fold one row each
    ASSERT_TRUE(r) << r.error().message();
  }
  const Cache whole = m.built();
  struct Want {
    std::string_view address;
    std::uint64_t received, bulk;
  } wants[] = {{"news@letters.test", 6, 4}, {"ann@acme.test", 3, 1}, {"bob@acme.test", 1, 0}};
  for (const Cache* cache : {&whole, static_cast<const Cache*>(&folded)}) {
    SCOPED_TRACE(cache == &whole ? "whole" : "folded");
    for (const auto& w : wants) {
      SCOPED_TRACE(w.address);
      const Person* p = find(*cache, w.address);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->received, w.received);
      EXPECT_EQ(p->bulk, w.bulk);
    }
    ASSERT_EQ(cache->organisations().size(), 2u);
  }
}

TEST(IntentCache, SyncFoldsNewRowsAndRebuildsWhenNeeded) {
  Mail m;
  m.message("c1", "Ann", "ann@a.test", 10);
  Cache cache;
  struct Step {
    std::string name;
    std::function<void()> change;
    std::int64_t now;
    bool rebuild_if_old;
    bool want_full;
  };
  std::vector<Step> steps = {
      {"first build", [] {}, kNow, false, true},
      {"nothing new", [] {}, kNow + 1, false, false},
      {"a new message is folded in", [&] { m.message("c2", "Ben", "ben@b.test", 20); }, kNow + 2,
       false, false},
      {"a new own address", [&] {
         m.run("INSERT INTO accounts VALUES('b','B','imap','Me','me2@home.org',0,'folders',1)");
       },
       kNow + 3, false, true},
      {"a throwaway message", [&] { m.message("c3", "Cy", "cy@c.test", 30); }, kNow + 4, false,
       false},
      {"rows removed below the last row", [&] {
         m.run("DELETE FROM entries WHERE row_id=(SELECT max(row_id) FROM entries)");
       },
       kNow + 4, false, true},
      {"young enough", [] {}, kNow + 4 + 1'799'999, true, false},
      {"half an hour old", [] {}, kNow + 4 + 1'800'000, true, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    auto r = step.rebuild_if_old ? cache.rebuild_if_old(m.s, step.now) : cache.sync(m.s, step.now);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, step.want_full);
    EXPECT_TRUE(cache.built());
  }
  EXPECT_NE(find(cache, "ben@b.test"), nullptr);
  EXPECT_EQ(cache.built_ms(), kNow + 4 + 1'800'000);
}

TEST(IntentCache, AFailedBuildLeavesItEmptyAndUnbuilt) {
  Mail m;
  m.message("c1", "Ann", "ann@a.test", 10);
  Cache cache = m.built();
  ASSERT_FALSE(cache.people().empty());
  m.run("ALTER TABLE recipients RENAME TO gone");
  m.message("c2", "Me", "me@home.org", 20);
  auto own = m.s.searcher().every_own_address();
  ASSERT_TRUE(own);
  EXPECT_FALSE(cache.build(m.s, *own, 0, kNow));
  EXPECT_FALSE(cache.built());
  EXPECT_TRUE(cache.people().empty());
}

// A cache of named people for the lookup tests.
struct People : Mail {
  People() {
    // Each person writes once; the person writes back to those marked.
    add("John Smith", "john@smithco.test", true);
    add("Jonathan Price", "jp@gmail.com", false);
    add("Anna Vanderbilt", "anna@vb.test", false);
    add("Ronald McDonald", "ronald@gmail.com", true);
    add("Weekly News", "news@letters.test", false, 8);
    add("Kate Moss", "kate@acme.test", true);
    add("Kim Acme", "kim@acme.test", true);
  }
  void add(std::string name, std::string address, bool written, std::int64_t bits = 0) {
    const std::string conv = "c" + std::to_string(next);
    const std::string id = message(conv, name, address, 1000 + next);
    if (bits) {
      auto r = c.execute("INSERT INTO mail_signals VALUES('acct',?1,?2)", id, bits);
      EXPECT_TRUE(r) << r.error().message();
    }
    if (written) message(conv, "Me", "me@home.org", 2000 + next, {{name, address}});
  }
};

TEST(IntentLookup, PiecesMatchByTier) {
  People p;
  Cache cache = p.built();
  auto best_of = [&](std::string_view piece, bool prefix, std::string_view address)
      -> std::optional<Best> {
    for (const auto& [e, best] : cache.match_piece(piece, prefix)) {
      if (e.kind == Entity::Kind::Person && cache.people()[e.index].address == address) return best;
    }
    return std::nullopt;
  };
  struct Case {
    std::string_view piece;
    bool prefix;
    std::string_view address;
    std::optional<Tier> tier;
    float score;
  } cases[] = {
      {"john", false, "john@smithco.test", Tier::Exact, 1.0f},
      {"joh", false, "john@smithco.test", Tier::Prefix, 0.925f},
      {"jonh", false, "john@smithco.test", Tier::Typo, 0.75f},
      {"jon", false, "john@smithco.test", std::nullopt, 0},
      {"jomat", true, "jp@gmail.com", Tier::Typo, 0.65f},
      {"jomat", false, "jp@gmail.com", std::nullopt, 0},
      {"j", false, "john@smithco.test", std::nullopt, 0},
      {"jo", false, "john@smithco.test", Tier::Prefix, 0.85f},
      {"nald", false, "ronald@gmail.com", Tier::Inside, 0.5f},
      {"na", false, "ronald@gmail.com", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.piece) + (c.prefix ? " (prefix)" : ""));
    auto best = best_of(c.piece, c.prefix, c.address);
    ASSERT_EQ(best.has_value(), c.tier.has_value());
    if (!best) continue;
    EXPECT_EQ(best->tier, *c.tier);
    EXPECT_NEAR(best->score, c.score, 1e-5);
  }
}

TEST(IntentLookup, WordsNameEntitiesBestFirst) {
  People p;
  Cache cache = p.built();
  using orvel_api::list::EntityKind;
  struct Case {
    std::string name;
    std::vector<std::string> words;
    bool prefix;
    std::vector<std::pair<EntityKind, std::string>> want;  // (kind, address)
  } cases[] = {
      {"prefix", {"joh"}, false, {{EntityKind::Person, "john@smithco.test"}}},
      {"two words both match", {"john", "smith"}, false, {{EntityKind::Person, "john@smithco.test"}}},
      {"one word of two matches nothing", {"john", "price"}, false, {}},
      {"joined pieces", {"vander", "bilt"}, false, {{EntityKind::Person, "anna@vb.test"}}},
      {"camel pieces", {"mc", "donald"}, false, {{EntityKind::Person, "ronald@gmail.com"}}},
      {"unfinished last word", {"jomat"}, true, {{EntityKind::Person, "jp@gmail.com"}}},
      {"finished word", {"jomat"}, false, {}},
      {"bulk sender by its leading term", {"weekly"}, false,
       {{EntityKind::Person, "news@letters.test"}}},
      {"bulk sender not by a later word", {"news"}, false, {}},
      {"the organisation instead of its people", {"acme"}, false,
       {{EntityKind::Organisation, "acme.test"}}},
      {"no letters", {"--", "!"}, false, {}},
      {"accents fold", {"Jóhn"}, false, {{EntityKind::Person, "john@smithco.test"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [matches, named] = cache.lookup(c.words, c.prefix, 3, kNow);
    std::vector<std::pair<EntityKind, std::string>> got;
    for (const auto& m : matches) got.emplace_back(m.kind, m.address);
    EXPECT_EQ(got, c.want);
  }

  auto [matches, named] = cache.lookup({"vander", "bilt"}, false, 3, kNow);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_FLOAT_EQ(matches[0].score, 1.0f);
  EXPECT_EQ(matches[0].name, "Anna Vanderbilt");
  EXPECT_EQ(matches[0].ranges, (std::vector<orvel_api::list::Span>{{5, 15}}));
  EXPECT_EQ(matches[0].conversations, 1u);

  // A limit of 0 still gives every score.
  auto [none, all] = cache.lookup({"acme"}, false, 0, kNow);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(all.domains.contains("acme.test"));
  EXPECT_TRUE(all.addresses.contains("kim@acme.test"));
  EXPECT_EQ(all.quality("Kim@ACME.test "), all.addresses.at("kim@acme.test"));
  EXPECT_EQ(all.quality("someone@acme.test"), all.domains.at("acme.test"));
  EXPECT_EQ(all.quality("kim"), std::nullopt);
}

TEST(IntentLookup, EqualKeysFallBackToTheNewerThenTheName) {
  Mail m;
  // Three strangers who wrote once, equally long ago: only dates and names differ.
  m.message("c1", "Sam Bee", "sam@one.test", 500);
  m.message("c2", "Sam Cee", "sam@two.test", 500);
  m.message("c3", "Sam Ale", "sam@three.test", 400);
  Cache cache = m.built();
  auto [matches, named] = cache.lookup({"sam"}, false, 3, 500);
  std::vector<std::string> names;
  for (const auto& x : matches) names.push_back(x.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Sam Bee", "Sam Cee", "Sam Ale"}));
}

TEST(IntentLookup, RelationStrength) {
  People p;
  Cache cache = p.built();
  const float john = cache.relation(" JOHN@smithco.test", kNow);
  EXPECT_GT(john, 0.45f);
  EXPECT_LE(john, 1.0f);
  const float anna = cache.relation("anna@vb.test", kNow);
  EXPECT_GT(anna, 0);
  EXPECT_LE(anna, 0.25f);
  // A stranger at an organisation the person writes to, and at free mail.
  const Organisation* acme = nullptr;
  for (const auto& o : cache.organisations()) {
    if (o.domain == "acme.test") acme = &o;
  }
  ASSERT_NE(acme, nullptr);
  EXPECT_FLOAT_EQ(cache.relation("new@mail.acme.test", kNow), 0.8f * strength(*acme, kNow));
  EXPECT_EQ(cache.relation("new@gmail.com", kNow), 0);
  EXPECT_EQ(cache.relation("nobody", kNow), 0);

  Counts c;
  c.received = 20;
  c.bulk = 1;
  c.last_received_ms = kNow;
  EXPECT_NEAR(strength(c, kNow), 0.25f, 1e-6);
  c.written = 19;
  c.last_written_ms = kNow;
  EXPECT_FLOAT_EQ(strength(c, kNow), 1.0f);
}

TEST(IntentLookup, OfferKeepsTheBest) {
  PieceMatches m;
  const Entity e{Entity::Kind::Person, 0};
  offer(m, e, Tier::Typo, false, 0.6f);
  EXPECT_EQ(m.at(e), (Best{0.6f, Tier::Typo, false}));
  offer(m, e, Tier::Prefix, true, 0.6f);
  EXPECT_EQ(m.at(e), (Best{0.6f, Tier::Prefix, true}));
  offer(m, e, Tier::Inside, false, 0.6f);
  EXPECT_EQ(m.at(e), (Best{0.6f, Tier::Prefix, true}));
  offer(m, e, Tier::Exact, false, 0.5f);
  EXPECT_EQ(m.at(e), (Best{0.6f, Tier::Prefix, true}));
  offer(m, e, Tier::Typo, false, 0.9f);
  EXPECT_EQ(m.at(e), (Best{0.9f, Tier::Typo, false}));
}

}  // namespace intent_test
}  // namespace orvel_store::intent
