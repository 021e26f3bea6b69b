#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_engine/read/impostor.hpp"
#include "orvel_engine/read/mail_facts.hpp"
#include "orvel_store/pages_testing.hpp"

namespace orvel_engine::read {
// Named, so that its helpers stand apart from other tests built in one unit.
namespace mail_facts_guarded_test {
namespace mail_facts_guarded_test {

using orvel_api::mail::Header;
using orvel_api::mail::Person;
using orvel_api::reader::Impostor;
using namespace orvel_store::testing;

// The Pages profile where the person wrote to Ann Lee at corp.example.
struct Profile : Pages {
  Profile() {
    impostor::detail::forget_written();
    run("INSERT INTO correspondent VALUES('acct','ann@corp.example','Ann Lee',300,1);"
        "INSERT INTO correspondent_term VALUES('acct','ann@corp.example','ann lee')");
  }
  ~Profile() { impostor::detail::forget_written(); }
};

TEST(GuardedHeader, CleansNamesAndCutsThePreview) {
  Profile p;
  Header h;
  h.id = "m1";
  h.from = Person{"  \"Zed   Quist\"  ", std::string("zed@fabrikam.example")};
  h.to = {Person{"'Ann Lee'", std::string("ann@corp.example")},
          Person{"ann@corp.example", std::string("ann@corp.example")}, Person{"Bo", std::nullopt}};
  h.cc = {Person{"\"Cy\"", std::string("cy@corp.example")}};
  h.preview = std::string(999, 'p') + "\u00e9";  // 1000 characters
  const auto g = guarded(p.s, "acct", h, {"me@example.com"});
  EXPECT_EQ(g.raw_name, "  \"Zed   Quist\"  ");
  EXPECT_EQ(g.header.from.name, "Zed Quist");
  EXPECT_EQ(g.header.to[0].name, "Ann Lee");
  EXPECT_EQ(g.header.to[1].name, "ann@corp.example");  // no better name: kept
  EXPECT_EQ(g.header.to[2].name, "Bo");
  EXPECT_EQ(g.header.cc[0].name, "Cy");
  EXPECT_EQ(g.header.preview, std::string(300, 'p'));
  EXPECT_EQ(g.impostor, std::nullopt);
  // Everything else is the header as given.
  Header rest = g.header;
  rest.from = h.from;
  rest.to = h.to;
  rest.cc = h.cc;
  rest.preview = h.preview;
  EXPECT_EQ(rest, h);
}

TEST(GuardedHeader, JudgesTheSender) {
  Profile p;
  struct Case {
    std::string name;  // of the row
    std::string from;
    std::string address;
    std::optional<Impostor> want;
  };
  const std::vector<Case> cases = {
      {"known name elsewhere", "Ann Lee", "ann.lee@evil.example",
       Impostor::Name{"ann@corp.example"}},
      // The address in the display name goes before the name is judged.
      {"name carrying an address", "Ann Lee <ann@corp.example>", "ann.lee@evil.example",
       Impostor::Name{"ann@corp.example"}},
      {"relay name", "\"Ann Lee\" via Docs", "ann.lee@evil.example", std::nullopt},
      {"look-alike domain", "Billing", "billing@paypa1.com",
       Impostor::Lookalike{"paypa1.com", "paypal.com"}},
      {"real correspondent", "Ann Lee", "ann@corp.example", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Header h;
    h.from = Person{c.from, c.address};
    const auto g = guarded(p.s, "acct", h, {"me@example.com"});
    EXPECT_EQ(g.raw_name, c.from);
    EXPECT_EQ(g.impostor, c.want);
  }
  // Judged alone, a display name that is an address is no person's name.
  Header bare;
  bare.from = Person{"ann@corp.example", std::string("ann.lee@evil.example")};
  EXPECT_EQ(impostor::check(p.s, "acct", bare, bare.from.name, {"me@example.com"}), std::nullopt);
}

}  // namespace mail_facts_guarded_test
}  // namespace mail_facts_guarded_test
}  // namespace orvel_engine::read
