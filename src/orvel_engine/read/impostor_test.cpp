#include "orvel_engine/read/impostor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvel_store/pages_testing.hpp"

namespace orvel_engine::impostor {
// Named, so that its helpers stand apart from other tests built in one unit.
namespace impostor_test {
namespace impostor_test {

using orvel_api::reader::Impostor;
using namespace orvel_store::testing;

// A profile with an IMAP account "acct" (me@example.com) and a Google account
// "g" (me@gmail.com). The person wrote to Ann Lee at corp.example, Jo Smith
// at gmail.com, Kim Park at contoso.com, to billing@corp.example under the
// name "Billing Team", and at "g" to Ann Lee too. Bob only wrote to them.
struct Profile : Pages {
  Profile() {
    detail::forget_written();
    run("INSERT INTO accounts VALUES('g','Google','google','Me','me@gmail.com',0.5,'labels',1);"
        "INSERT INTO collections VALUES('g','g:inbox','INBOX','inbox');"
        "INSERT INTO correspondent VALUES"
        "('acct','ann@corp.example','Ann Lee',300,1),"
        "('acct','jo.smith@gmail.com','Jo Smith',300,1),"
        "('acct','kim@contoso.com','Kim Park',300,1),"
        "('acct','billing@corp.example','Billing Team',300,1),"
        "('acct','bob@fabrikam.example','Bob Ray',300,0),"
        "('g','ann@corp.example','Ann Lee',300,1);"
        "INSERT INTO correspondent_term VALUES"
        "('acct','ann@corp.example','ann lee'),('acct','ann@corp.example','ann'),"
        "('acct','jo.smith@gmail.com','jo smith'),('acct','kim@contoso.com','kim park'),"
        "('acct','billing@corp.example','billing team'),"
        "('acct','bob@fabrikam.example','bob ray');");
    conversation("c", kNow);
    conversation("gc", kNow, "title", "g");
    for (const char* id : {"m-none", "m-empty", "m-signed"}) {
      mail({.id = id, .conversation = "c", .date = kNow});
      mail({.id = id, .conversation = "gc", .date = kNow, .boxes = {"g:inbox"}, .account = "g"});
    }
    run("INSERT INTO mail_auth VALUES('acct','m-empty',''),('g','m-empty',''),"
        "('g','m-signed','corp.example')");
  }
  ~Profile() { detail::forget_written(); }
};

struct Case {
  std::string name;  // of the row
  std::string from_name;
  std::optional<std::string> address;
  std::optional<Impostor> want;
  std::string account = "acct";
  std::string entry = "m-none";
  std::optional<std::string> raw;  // the name before cleaning; from_name when none
  std::optional<std::string> text;
  std::string preview = "";
  bool bulk = false;
};

Impostor lookalike(std::string domain, std::string like) {
  return Impostor::Lookalike{std::move(domain), std::move(like)};
}

TEST(ImpostorCheck, Cases) {
  Profile p;
  const std::string long_pad(4000, 'x');
  const std::vector<Case> cases = {
      // The cheap exits.
      {.name = "no address", .from_name = "PayPal", .address = std::nullopt, .want = std::nullopt},
      {.name = "blank address", .from_name = "PayPal", .address = "  ", .want = std::nullopt},
      {.name = "no at sign", .from_name = "PayPal", .address = "paypa1.com", .want = std::nullopt},
      {.name = "own address", .from_name = "Me", .address = " ME@Example.COM ",
       .want = std::nullopt},
      {.name = "list mail", .from_name = "PayPal", .address = "x@paypa1.com", .want = std::nullopt,
       .bulk = true},
      {.name = "relay before cleaning", .from_name = "Ann Lee", .address = "x@paypa1.com",
       .want = std::nullopt, .raw = "Ann Lee VIA Docs"},
      {.name = "relay after cleaning", .from_name = "Ann via Docs", .address = "x@paypa1.com",
       .want = std::nullopt, .raw = "Ann"},
      {.name = "real correspondent", .from_name = "Jo Smith", .address = "Ann@Corp.Example",
       .want = std::nullopt},

      // A known person's name on another address.
      {.name = "name elsewhere", .from_name = "Ann Lee", .address = "ann.lee@evil.example",
       .want = Impostor::Name{"ann@corp.example"}},
      {.name = "name quoted", .from_name = "\"ANN  lee\"", .address = "ann.lee@evil.example",
       .want = Impostor::Name{"ann@corp.example"}},
      {.name = "same company", .from_name = "Ann Lee", .address = "ann.lee@corp.example",
       .want = std::nullopt},
      {.name = "same free mail", .from_name = "Jo Smith", .address = "jo.smith2@gmail.com",
       .want = Impostor::Name{"jo.smith@gmail.com"}},
      {.name = "one word", .from_name = "Ann", .address = "ann@evil.example",
       .want = std::nullopt},
      {.name = "role words", .from_name = "Billing Team", .address = "billing@evil.example",
       .want = std::nullopt},
      {.name = "never written to", .from_name = "Bob Ray", .address = "bob@evil.example",
       .want = std::nullopt},

      // Look-alike domains.
      {.name = "digit for letter", .from_name = "Service", .address = "x@paypa1.com",
       .want = lookalike("paypa1.com", "paypal.com")},
      {.name = "rn for m", .from_name = "Service", .address = "x@mail.arnazon.com",
       .want = lookalike("arnazon.com", "amazon.com")},
      {.name = "cyrillic a, punycode", .from_name = "Service", .address = "x@XN--PYPAL-4VE.com",
       .want = lookalike("xn--pypal-4ve.com", "paypal.com")},
      {.name = "greek o", .from_name = "Service", .address = "x@xn--micrsoft-2dg.com",
       .want = lookalike("xn--micrsoft-2dg.com", "microsoft.com")},
      {.name = "folded known domain, other ending", .from_name = "Kim", .address = "k@c0ntoso.org",
       .want = lookalike("c0ntoso.org", "contoso.com")},
      {.name = "folded own domain", .from_name = "IT", .address = "it@examp1e.com",
       .want = lookalike("examp1e.com", "example.com")},
      {.name = "one edit", .from_name = "Kim", .address = "k@contosso.com",
       .want = lookalike("contosso.com", "contoso.com")},
      {.name = "one edit, other ending", .from_name = "Kim", .address = "k@contosso.net",
       .want = std::nullopt},
      {.name = "one edit, five letters", .from_name = "Bank", .address = "x@chasee.com",
       .want = std::nullopt},
      {.name = "brand and word", .from_name = "Service", .address = "x@paypal-secure.com",
       .want = lookalike("paypal-secure.com", "paypal.com")},
      {.name = "word and brand", .from_name = "Service", .address = "x@my-apple.com",
       .want = lookalike("my-apple.com", "apple.com")},
      {.name = "brand and word without hyphen", .from_name = "Service",
       .address = "x@paypalsecure.com", .want = std::nullopt},
      {.name = "brand domain in front", .from_name = "Service",
       .address = "x@paypal.com.evil.example", .want = lookalike("evil.example", "paypal.com")},
      {.name = "the brand itself", .from_name = "Service", .address = "x@paypal.com",
       .want = std::nullopt},
      {.name = "written-to domain", .from_name = "Dave", .address = "dave@corp.example",
       .want = std::nullopt},
      {.name = "own domain", .from_name = "Dave", .address = "dave@example.com",
       .want = std::nullopt},

      // Unauthenticated requests in a Google account.
      {.name = "money", .from_name = "Dave", .address = "dave@fabrikam.example",
       .want = Impostor::Unverified{"fabrikam.example", true}, .account = "g",
       .entry = "m-empty", .text = "Please make the WIRE\n transfer today"},
      {.name = "password", .from_name = "Dave", .address = "dave@fabrikam.example",
       .want = Impostor::Unverified{"fabrikam.example", false}, .account = "g",
       .entry = "m-empty", .text = "Reset your password here"},
      {.name = "money and password", .from_name = "Dave", .address = "dave@fabrikam.example",
       .want = Impostor::Unverified{"fabrikam.example", true}, .account = "g",
       .entry = "m-empty", .text = "verify your account and send a gift card"},
      {.name = "preview without text", .from_name = "Dave", .address = "dave@fabrikam.example",
       .want = Impostor::Unverified{"fabrikam.example", true}, .account = "g",
       .entry = "m-empty", .preview = "bitcoin please"},
      {.name = "written-to domain still unverified", .from_name = "Dave",
       .address = "dave@corp.example", .want = Impostor::Unverified{"corp.example", true},
       .account = "g", .entry = "m-empty", .text = "urgent payment"},
      {.name = "nothing asked", .from_name = "Dave", .address = "dave@fabrikam.example",
       .want = std::nullopt, .account = "g", .entry = "m-empty", .text = "lunch?"},
      {.name = "past the first 4000 characters", .from_name = "Dave",
       .address = "dave@fabrikam.example", .want = std::nullopt, .account = "g",
       .entry = "m-empty", .text = long_pad + " wire transfer"},
      {.name = "authenticated", .from_name = "Dave", .address = "dave@fabrikam.example",
       .want = std::nullopt, .account = "g", .entry = "m-signed", .text = "wire transfer"},
      {.name = "no authentication record", .from_name = "Dave", .address = "dave@fabrikam.example",
       .want = std::nullopt, .account = "g", .entry = "m-none", .text = "wire transfer"},
      {.name = "not a Google account", .from_name = "Dave", .address = "dave@fabrikam.example",
       .want = std::nullopt, .entry = "m-empty", .text = "wire transfer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvel_api::mail::Header h;
    h.id = c.entry;
    h.from = {c.from_name, c.address};
    h.text = c.text;
    h.preview = c.preview;
    if (c.bulk) h.unsubscribe = orvel_api::mail::Unsubscribe{};
    const std::vector<std::string> own = {c.account == "g" ? "me@gmail.com" : " me@example.com"};
    EXPECT_EQ(check(p.s, c.account, h, c.raw.value_or(c.from_name), own), c.want);
  }
}

TEST(ImpostorCheck, RegistrableDomains) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mail.example.com.", "example.com"}, {"MAIL.Example.COM", "example.com"},
      {"a.b.co.uk", "b.co.uk"},             {"b.co.uk", "b.co.uk"},
      {"b.co.com", "co.com"},               {"x.B.CO.uk", "co.uk"},  // compared as written
      {"shop.gov.au", "shop.gov.au"},       {"localhost", "localhost"},
      {"a..b", "a.b"},                      {"", ""},
  };
  for (const auto& [host, want] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(registrable(host), want);
  }
  EXPECT_EQ(domain_of("a@b@c.example"), "c.example");
  EXPECT_EQ(domain_of("nobody"), "");
}

TEST(ImpostorCheck, PunycodeLabels) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"xn--bcher-kva.example", "b\u00fccher.example"},
      {"mail.xn--pple-43d.com", "mail.\u0430pple.com"},
      {"xn--.com", ".com"},
      {"xn-.com", "xn-.com"},
      {"xn--bcher-kv!.example", "xn--bcher-kv!.example"},  // not Punycode: as written
      {"xn--99999999999.com", "xn--99999999999.com"},        // beyond Unicode
      {"plain..example.", "plain..example."},
      // Longer than any label of a domain name: as written.
      {"xn--" + std::string(60, 'a') + "-99e.com", "xn--" + std::string(60, 'a') + "-99e.com"},
      {"xn--" + std::string(51, 'a') + "-bke.com", std::string(51, 'a') + "\u00e4.com"},
  };
  for (const auto& [domain, want] : cases) {
    SCOPED_TRACE(domain);
    EXPECT_EQ(decoded(domain), want);
  }
}

TEST(ImpostorCheck, TextFolds) {
  const std::vector<std::pair<std::string, std::string>> skeletons = {
      {"PayPa1", "paypal"},      {"rnicrosoft", "microsoft"},  {"vvells", "wells"},
      {"cl0ud", "doud"},         {"my-bank_x", "mybankx"},     {"\u0430\u0440\u0440le", "apple"},
      {"\u0261oo\u0261le", "google"}, {"\u0391\u039c", "a\u03bc"},  {"3|5@", "elsa"},
  };
  for (const auto& [label, want] : skeletons) {
    SCOPED_TRACE(label);
    EXPECT_EQ(skeleton(label), want);
  }
  EXPECT_EQ(name_of("  \"Ann   LEE\"  "), "ann lee");
  EXPECT_EQ(name_of("'\u00c9MILE  Zola'"), "\u00e9mile zola");
  const std::vector<std::pair<std::string, bool>> names = {
      {"ann lee", true},    {"jo li", true},      {"\u00e9mile zola", true}, {"ann", false},
      {"a lee", false},     {"ann lee2", false},  {"billing team", false},   {"ann@x lee", false},
      {"ann the lee", false}, {"ab c", false},
      // Letters are alphabetic characters: a superscript or a non-ASCII digit is none.
      {"j\u00b2 smith", false}, {"jo\u00b2 smith", true}, {"\u0661\u0662 lee", false},
  };
  for (const auto& [name, want] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(counts(name), want);
  }
  EXPECT_TRUE(via("Ann VIA Docs"));
  EXPECT_FALSE(via("Olivia Smith"));
  EXPECT_FALSE(via("via Docs"));
  EXPECT_EQ(read_text("  Wire\t\nTRANSFER  now "), "wire transfer now");
  EXPECT_EQ(read_text(std::string(3999, 'a') + "\u00e9b"), std::string(3999, 'a') + "\u00e9");
  const std::vector<std::pair<std::string, std::optional<bool>>> asked = {
      {"please send money", true},
      {"your password expires", false},
      {"confirm your password and the bank details", true},
      {"see you at lunch", std::nullopt},
      {"wire  transfer", std::nullopt},  // callers normalize first
  };
  for (const auto& [text, want] : asked) {
    SCOPED_TRACE(text);
    EXPECT_EQ(asks(text), want);
  }
}

TEST(ImpostorCheck, EditDistance) {
  struct Case {
    std::u32string a, b;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {U"", U"", 0},           {U"abc", U"abc", 0},       {U"", U"abc", 3},
      {U"ab", U"ba", 1},       {U"contoso", U"contsoo", 1}, {U"kitten", U"sitting", 3},
      {U"ca", U"abc", 3},      {U"p\u0430ypal", U"paypal", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(edit_distance(c.a, c.b), c.want);
}

TEST(ImpostorCheck, WrittenDomainsAreKeptForAMinute) {
  Profile p;
  // Two domains under one registrable domain stay two entries.
  p.run("INSERT INTO correspondent VALUES('acct','lee@sub.contoso.com','Lee',1,1)");
  PinnedClock at{kNow};
  auto first = written_domains(p.s, "acct");
  auto sorted = *first;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"contoso.com", "contoso.com", "corp.example",
                                              "gmail.com"}));
  p.run("INSERT INTO correspondent VALUES('acct','z@mail.new.example','Z',1,1)");
  {
    PinnedClock later{kNow + 59999};
    EXPECT_EQ(written_domains(p.s, "acct"), first);  // the same shared list
  }
  {
    PinnedClock later{kNow + 60000};
    auto fresh = written_domains(p.s, "acct");
    EXPECT_NE(fresh, first);
    EXPECT_EQ(std::count(fresh->begin(), fresh->end(), "new.example"), 1);
  }
  {
    PinnedClock back{kNow - 1};  // a clock that went back reads again
    EXPECT_EQ(written_domains(p.s, "acct")->size(), 5u);
  }
}

TEST(ImpostorCheck, WrittenDomainsHoldAtMost64Accounts) {
  Profile p;
  PinnedClock at{kNow};
  for (int i = 0; i < 64; ++i) written_domains(p.s, "a" + std::to_string(i));
  EXPECT_EQ(detail::written_entries(), 64u);
  written_domains(p.s, "acct");
  EXPECT_EQ(detail::written_entries(), 1u);
  // A failed read is kept as an empty list like any other.
  p.run("DROP TABLE correspondent_sent; DROP TABLE correspondent_term; DROP TABLE correspondent");
  PinnedClock later{kNow + 60000};
  EXPECT_TRUE(written_domains(p.s, "g")->empty());
  EXPECT_EQ(detail::written_entries(), 2u);
}

TEST(ImpostorCheck, QueryThreadsShareTheWrittenDomains) {
  Profile p;
  PinnedClock at{kNow};
  orvel_api::mail::Header fake;
  fake.id = "m-none";
  fake.from = {"Service", std::string("x@c0ntoso.org")};
  orvel_api::mail::Header known;
  known.id = "m-none";
  known.from = {"Ann Lee", std::string("ann@corp.example")};
  const std::vector<std::string> own = {"me@example.com"};
  // Each thread reads through its own connection, as the query threads do;
  // only the cache of written-to domains is shared, and it is filled anew
  // while the others read it.
  std::vector<std::thread> threads;
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto store = orvel_store::Store::open(p.tmp.path(), false);
      if (!store) {
        ++wrong;
        return;
      }
      for (int i = 0; i < 40; ++i) {
        if (check(*store, "acct", fake, "Service", own) != lookalike("c0ntoso.org", "contoso.com")) ++wrong;
        if (check(*store, "acct", known, "Ann Lee", own)) ++wrong;
        if (written_domains(*store, "a" + std::to_string((t * 40 + i) % 70))->size() != 0) ++wrong;
        if (i % 10 == t) detail::forget_written();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(detail::written_entries(), 64u);
}

}  // namespace impostor_test
}  // namespace impostor_test
}  // namespace orvel_engine::impostor
