// The JSON forms of the search results: pages, server searches, conversation,
// entity and message hits, read from text and from a parsed value alike.

#include "orvel_api/list_search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_api/read_testing.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api::list {
namespace {

namespace cj = orvel_core::json;

using testing::expect_refusals;
using testing::expect_round_trips;
using testing::Refusal;

SearchHit server_hit() {
  SearchHit h;
  h.row.key = Key{"a1", "c1"};
  h.server = true;
  return h;
}

EntityHit organisation() {
  return EntityHit{EntityKind::Organisation, "Zoë & Co", "zoe.example", {{0, 5}}, 3, false, -7};
}

const std::string kEmptyPage =
    R"({"revision":4,"top":0,"hits":[],"total":0,"more":false,"next":null,"indexing":0,)"
    R"("changed":false,"rejected":[],"entities":[],"ranked":false})";

TEST(ListSearch, PagesAreWrittenWithEveryMember) {
  SearchPage page;
  page.revision = 4;
  EXPECT_EQ(cj::to_text(page), kEmptyPage);
  page.hits = {server_hit()};
  page.next = "search:3:50";
  page.rejected = {Rejected{"is:x", "unknownIs"}};
  page.entities = {organisation()};
  page.ranked = true;
  page.total = 1000;
  page.more = true;
  expect_round_trips(page);
  expect_round_trips(SearchPage{});
}

TEST(ListSearch, PageReading) {
  const std::string hit = cj::to_text(server_hit());
  expect_refusals<SearchPage>({
      {"without next, entities and ranked",
       R"({"revision":1,"top":0,"hits":[],"total":0,"more":false,"indexing":0,"changed":false,)"
       R"("rejected":[]})",
       ""},
      {"any top", R"({"revision":1,"top":9,"hits":[],"total":0,"more":false,"indexing":0,)"
                  R"("changed":false,"rejected":[]})",
       ""},
      {"without top", R"({"revision":1,"hits":[],"total":0,"more":false,"indexing":0,)"
                      R"("changed":false,"rejected":[]})",
       "`top`"},
      {"an unknown member holding an object",
       R"({"x":{"y":[1]},"revision":1,"top":0,"hits":[],"total":0,"more":false,"indexing":0,)"
       R"("changed":false,"rejected":[]})",
       ""},
      {"hits twice", R"({"revision":1,"top":0,"hits":[],"hits":[],"total":0,"more":false,)"
                     R"("indexing":0,"changed":false,"rejected":[]})",
       "`hits`", false},
      {"the first missing member is named",
       R"({"top":0,"total":0,"more":false,"indexing":0,"changed":false,"rejected":[]})",
       "`revision`"},
      {"negative revision", R"({"revision":-1,"top":0,"hits":[],"total":0,"more":false,)"
                            R"("indexing":0,"changed":false,"rejected":[]})",
       "-1"},
      {"array through rejected", R"([1,0,[)" + hit + R"(],1,false,null,0,false,[]])", ""},
      {"array of 8", R"([1,0,[],0,false,null,0,false])", "11 elements"},
      {"array of 12", R"([1,0,[],0,false,null,0,false,[],[],false,1])", "trailing"},
      {"a string", R"("page")", "struct SearchPage"},
  });
  auto r = cj::from_text<SearchPage>(R"([1,0,[],0,false,null,0,false,[]])");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->entities.empty());
  EXPECT_FALSE(r->ranked);
  EXPECT_FALSE(r->next);
}

TEST(ListSearch, ServerSearchReading) {
  ServerSearch all_turned_away;
  all_turned_away.not_searched = {{"a1", "noProviderSearch"}, {"a2", "searchDeadline"}};
  EXPECT_EQ(cj::to_text(all_turned_away),
            R"({"ran":false,"messages":[],"partial":[],"hits":[],"searched":[],)"
            R"("not_searched":[["a1","noProviderSearch"],["a2","searchDeadline"]]})");
  expect_round_trips(all_turned_away);
  ServerSearch found{true, {Key{"a1", "m1"}}, {"a1"}, {server_hit()}, {"a1"}, {}};
  expect_round_trips(found);

  expect_refusals<ServerSearch>({
      {"only the members without defaults", R"({"hits":[],"searched":[],"not_searched":[]})", ""},
      {"without searched", R"({"hits":[],"not_searched":[]})", "`searched`"},
      {"empty array", "[]", "invalid length 3"},
      {"array of 3", R"([true,[],[]])", "6 elements"},
      {"array of 6", R"([true,[],[],[],[],[["a","b"]]])", ""},
      {"a pair of one", R"({"hits":[],"searched":[],"not_searched":[["a"]]})", "*"},
      {"a pair of three", R"({"hits":[],"searched":[],"not_searched":[["a","b","c"]]})", "*"},
  });
}

TEST(ListSearch, HitReading) {
  const std::string row = cj::to_text(Summary{});
  const std::string matches = cj::to_text(Matches{});
  expect_refusals<SearchHit>({
      {"object", R"({"row":)" + row + R"(,"matches":)" + matches + R"(,"server":false})", ""},
      {"row twice", R"({"row":)" + row + R"(,"row":)" + row + R"(,"matches":)" + matches +
                        R"(,"server":false})",
       "`row`", false},
      {"without server", R"({"row":)" + row + R"(,"matches":)" + matches + "}", "`server`"},
      {"array of 3", "[" + row + "," + matches + ",true]", ""},
      {"array of 2", "[" + row + "," + matches + "]", "struct SearchHit with 3 elements"},
  });
  const SearchHit h = server_hit();
  EXPECT_NE(cj::to_text(h).find(R"("server":true)"), std::string::npos);
  EXPECT_NE(cj::to_text(h).find(R"("body":null)"), std::string::npos);
  expect_round_trips(h);
}

TEST(ListSearch, EntityHits) {
  EXPECT_EQ(cj::to_text(organisation()),
            R"({"kind":"organisation","name":"Zoë & Co","address":"zoe.example",)"
            R"("ranges":[[0,5]],"conversations":3,"written":false,"last_ms":-7})");
  expect_round_trips(organisation());
  const std::string rest = R"(,"name":"n","address":"a","ranges":[],"conversations":1,)"
                           R"("written":true,"last_ms":1})";
  expect_refusals<EntityHit>({
      {"kind as a string", R"({"kind":"person")" + rest, ""},
      {"kind as an object holding null", R"({"kind":{"person":null})" + rest, ""},
      {"kind spelled with a z", R"({"kind":"organization")" + rest, "organization"},
      {"kind holding 1", R"({"kind":{"person":1})" + rest, "expected"},
      {"kind with two members", R"({"kind":{"person":null,"organisation":null})" + rest, "*"},
      {"kind with no member", R"({"kind":{})" + rest, "*"},
      {"array of 7", R"(["person","n","a",[[1,2]],1,true,1])", ""},
      {"array of 6", R"(["person","n","a",[],1,true])", "struct EntityHit with 7 elements"},
      {"array of 8", R"(["person","n","a",[],1,true,1,1])", "trailing"},
      {"a range of three", R"(["person","n","a",[[1,2,3]],1,true,1])", "*"},
      {"a negative range", R"(["person","n","a",[[-1,2]],1,true,1])", "-1"},
      {"a fractional count", R"(["person","n","a",[],1.5,true,1])", "1.5"},
  });
  auto p = cj::from_text<EntityHit>(R"({"kind":{"person":null})" + rest);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, EntityKind::Person);
}

Matches filled_matches() {
  Matches m;
  m.subject = {{0, 5}};
  m.sender = {{5, 8}};
  m.preview = {{0, 3}, {9, 12}};
  m.addresses = {AddressMatch{"Zoë Ann", "ann@x.test", {{0, 3}, {0, 7}}, true},
                 AddressMatch{"", "bob@x.test", {{0, 3}}, false}};
  m.body = Excerpt{"…ann said", {{4, 7}}};
  return m;
}

TEST(ListSearch, MatchRecordsAreWrittenWithEveryMember) {
  EXPECT_EQ(cj::to_text(Matches{}),
            R"({"subject":[],"sender":[],"participants":[],"preview":[],"addresses":[],)"
            R"("body":null})");
  EXPECT_EQ(cj::to_text(AddressMatch{"Ann", "ann@x.test", {{0, 3}}, false}),
            R"({"name":"Ann","address":"ann@x.test","ranges":[[0,3]],"sender":false})");
  EXPECT_EQ(cj::to_text(Excerpt{"…a b", {{3, 4}}}), R"({"text":"…a b","ranges":[[3,4]]})");
  EXPECT_EQ(cj::to_text(MessageMatch{"m1", {}, {{1, 2}}, true}),
            R"({"message":"m1","sender":[],"text":[[1,2]],"loaded":true})");
  expect_round_trips(filled_matches());
  expect_round_trips(Matches{});
  expect_round_trips(MessageMatch{"m1", {{0, 4}}, {}, false});
  expect_round_trips(AddressMatch{"Zoë", "zoe@x.test", {{0, 3}}, true});
  expect_round_trips(Excerpt{"", {}});
}

TEST(ListSearch, MatchRecordReading) {
  const std::string lists = R"("subject":[],"sender":[],"participants":[],)";
  expect_refusals<Matches>({
      {"without body", "{" + lists + R"("preview":[],"addresses":[]})", ""},
      {"body null", "{" + lists + R"("preview":[],"addresses":[],"body":null})", ""},
      {"without preview", "{" + lists + R"("addresses":[]})", "`preview`"},
      {"another member", "{" + lists + R"("preview":[],"addresses":[],"x":{"y":[1]}})", ""},
      {"subject twice", "{" + lists + R"("subject":[],"preview":[],"addresses":[]})",
       "`subject`", false},
      {"array of 6", R"([[],[],[],[[0,1]],[],{"text":"t","ranges":[]}])", ""},
      {"array of 5", R"([[],[],[],[],[]])", "struct Matches with 6 elements"},
      {"array of 7", R"([[],[],[],[],[],null,1])", "*"},
      {"a string", R"("matches")", "struct Matches"},
      {"a span of three", "{" + lists + R"("preview":[[1,2,3]],"addresses":[]})", "*"},
      {"a negative span", "{" + lists + R"("preview":[[-1,2]],"addresses":[]})", "-1"},
      {"a fractional span", "{" + lists + R"("preview":[[1.5,2]],"addresses":[]})", "1.5"},
      {"a span of one", "{" + lists + R"("preview":[[1]],"addresses":[]})", "*"},
      {"a span as a number", "{" + lists + R"("preview":[1],"addresses":[]})", "*"},
      {"a reversed span", "{" + lists + R"("preview":[[9,2]],"addresses":[]})", ""},
  });
  expect_refusals<AddressMatch>({
      {"without sender", R"({"name":"Ann","address":"ann","ranges":[[0,3]]})", ""},
      {"without ranges", R"({"name":"Ann","address":"ann","sender":true})", "`ranges`"},
      {"array of 3", R"(["Ann","ann",[[0,3]]])", ""},
      {"array of 4", R"(["Ann","ann",[[0,3]],true])", ""},
      {"array of 2", R"(["Ann","ann"])", "struct AddressMatch with 4 elements"},
      {"array of 5", R"(["Ann","ann",[],true,1])", "*"},
      {"a number", "7", "struct AddressMatch"},
      {"name twice", R"({"name":"A","name":"B","address":"a","ranges":[]})", "`name`", false},
  });
  auto short_form = cj::from_text<AddressMatch>(R"(["Ann","ann",[[0,3]]])");
  ASSERT_TRUE(short_form);
  EXPECT_FALSE(short_form->sender);
  expect_refusals<Excerpt>({
      {"object", R"({"ranges":[],"text":"t","other":null})", ""},
      {"without text", R"({"ranges":[]})", "`text`"},
      {"array of 1", R"(["t"])", "struct Excerpt with 2 elements"},
      {"true", "true", "struct Excerpt"},
  });
  expect_refusals<MessageMatch>({
      {"object", R"({"loaded":false,"text":[],"sender":[[0,2]],"message":"m"})", ""},
      {"without loaded", R"({"message":"m","sender":[],"text":[]})", "`loaded`"},
      {"array of 4", R"(["m",[],[[0,1]],true])", ""},
      {"array of 3", R"(["m",[],[]])", "struct MessageMatch with 4 elements"},
      {"null", "null", "struct MessageMatch"},
      {"message twice", R"({"message":"m","message":"n","sender":[],"text":[],"loaded":true})",
       "`message`", false},
  });
}

TEST(ListSearch, MessageHitsNameTheirOwnMembersFirst) {
  MessageHit h;
  h.message_id = "m1";
  h.account = "a1";
  h.from = mail::Person{"Ann", std::nullopt};
  EXPECT_EQ(cj::to_text(h).find("\"headers\""), std::string::npos);
  EXPECT_NE(cj::to_text(h).find(R"("unread":false,"message_id_header":null,"reply_to":[],)"
                                R"("list_unsubscribe":null,"delivered_to":null})"),
            std::string::npos)
      << cj::to_text(h);
  expect_round_trips(h);
  const std::string own =
      R"("message_id":"m","conversation_id":"c","from":{"name":"A","address":null},"to":[],)"
      R"("cc":[],"date_ms":1,"subject":"s","snippet":"","unread":true)";
  expect_refusals<MessageHit>({
      {"without account and reply_to", "{" + own + "}", "`account`"},
      {"without the optional headers", "{" + own + R"(,"account":"a","reply_to":[]})", ""},
      {"with another member holding an object",
       "{" + own + R"(,"account":"a","reply_to":[],"extra":{"x":1}})", ""},
  });
}

}  // namespace
}  // namespace orvel_api::list
