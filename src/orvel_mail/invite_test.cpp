#include "orvel_mail/invite.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_mail::invite {
namespace invite_test {

namespace json = orvel_core::json;

// "(read)" or the reader's message without its position.
template <class T>
std::string outcome(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (r) return "(read)";
  return r.error().message;
}

constexpr std::string_view kBare =
    R"({"method":null,"uid":"u","sequence":0,"kind":"Other","summary":"","location":"","description":"",)"
    R"("start":null,"end":null,"all_day":false,"organizer":null,"attendees":[],"recurrence":null,)"
    R"("recurrence_id":null,"status":null,"url":null,"vtimezones":[]})";

TEST(InviteRecords, AbsentFieldsAreWrittenAsNull) {
  Invitation inv;
  inv.uid = "u";
  inv.kind = Kind::Other{};
  EXPECT_EQ(json::to_text(inv), kBare);
  EXPECT_EQ(*json::from_text<Invitation>(kBare), inv);
  EXPECT_EQ(*json::from_value<Invitation>(json::to_value(inv)), inv);
}

TEST(InviteRecords, Reading) {
  auto with = [](std::string_view from, std::string_view to) {
    std::string s(kBare);
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string name;
    std::string text;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"no attendees member", with(R"("attendees":[],)", ""), "missing field `attendees`"},
      {"null summary", with(R"("summary":"")", R"("summary":null)"), "invalid type: null, expected a string"},
      {"extra member", with(R"("uid":"u",)", R"("uid":"u","x-extra":{"a":[1,2]},)"), "(read)"},
      {"uid twice", with(R"("uid":"u",)", R"("uid":"u","uid":"u",)"), "duplicate field `uid`"},
      {"negative sequence", with(R"("sequence":0)", R"("sequence":-5)"), "(read)"},
      {"fractional sequence", with(R"("sequence":0)", R"("sequence":1.5)"),
       "invalid type: floating point `1.5`, expected i64"},
      {"missing zone and null zone", with(R"("start":null)", R"("start":{"utc_ms":0,"wall":"1970-01-01T00:00",)"
                                                             R"("floating":false,"date_only":false})"),
       "(read)"},
      {"start without wall",
       with(R"("start":null)", R"("start":{"utc_ms":0,"zone":null,"floating":false,"date_only":false})"),
       "missing field `wall`"},
      {"a string", R"("x")", "invalid type: string \"x\", expected struct Invitation"},
      {"sixteen elements", R"([null,"u",0,"Other","","","",null,null,false,null,[],null,null,null,null])",
       "invalid length 16, expected struct Invitation with 17 elements"},
      {"seventeen elements", R"([null,"u",0,"Other","","","",null,null,false,null,[],null,null,null,null,[]])",
       "(read)"},
      {"a short When", with(R"("end":null)", R"("end":[0,null,"x",false])"),
       "invalid length 4, expected struct When with 5 elements"},
      {"partstat other in lower case",
       with(R"("attendees":[])", R"("attendees":[{"name":"","address":"","role":"R","partstat":"other","rsvp":false}])"),
       "(refused)"},
      {"partstat other as a string",
       with(R"("attendees":[])", R"("attendees":[{"name":"","address":"","role":"R","partstat":"Other","rsvp":false}])"),
       "(refused)"},
      {"kind other as an object", with(R"("kind":"Other")", R"("kind":{"Other":null})"), "(read)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = outcome<Invitation>(c.text);
    if (c.outcome == "(refused)") {
      EXPECT_NE(got, "(read)");
    } else {
      EXPECT_EQ(got, c.outcome);
    }
  }
}

TEST(InviteRecords, Values) {
  const When epoch{0, "UTC", "1970-01-01T00:00", false, false};
  EXPECT_EQ(json::to_text(epoch), R"({"utc_ms":0,"zone":"UTC","wall":"1970-01-01T00:00","floating":false,"date_only":false})");
  EXPECT_EQ(json::to_text(Partstat(Partstat::Other{"X-Y"})), R"({"Other":"X-Y"})");
  EXPECT_EQ(*json::from_text<Partstat>(R"({"Other":"X-Y"})"), Partstat(Partstat::Other{"X-Y"}));
  EXPECT_EQ(json::to_text(Kind(Kind::Other{})), R"("Other")");
  EXPECT_EQ(json::to_text(Method(Method::DeclineCounter{})), R"("DeclineCounter")");
  EXPECT_EQ(*json::from_text<Method>(R"({"Request":null})"), Method(Method::Request{}));
}

}  // namespace invite_test
}  // namespace orvel_mail::invite
