#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_store/markup.hpp"
#include "orvel_store/pages_testing.hpp"
#include "orvel_store/reading/reader_reads.hpp"

namespace orvel_store {
namespace markup_test {

using testing::kNow;

std::string ld(const std::string& json) {
  return "<script type=\"application/ld+json\">" + json + "</script>";
}

MarkupFact kind(const char* k) { return {k, std::nullopt, std::nullopt, std::nullopt}; }
MarkupFact action(const char* k, const char* target, const char* domain) {
  return {k, std::nullopt, target, domain};
}

// `levels` objects around an Order, each the value of the one above it.
std::string nested(int levels) {
  std::string json = "{\"@type\":\"Order\"}";
  for (int i = 0; i < levels; ++i) json = "{\"x\":" + json + "}";
  return json;
}

TEST(Markup, FactsOfJsonLdAndMicrodata) {
  std::string many;
  for (int i = 0; i < 40; ++i)
    many += (i ? "," : "") + std::string("{\"@type\":\"ViewAction\",\"url\":\"https://v.example/") +
            std::to_string(i) + "\"}";
  struct Case {
    const char* name;
    std::string html;
    std::vector<MarkupFact> want;
  };
  const std::vector<Case> cases = {
      {"one block", ld(R"({"@context":"http://schema.org","@type":"Order"})"), {kind("Order")}},
      {"types in a list, every namespace form",
       ld(R"({"@type":[" https://www.schema.org/Invoice","schema:ParcelDelivery","http://schema.org/Order",
               "https://schema.org/SaveAction","Person","ftp://schema.org/Order"]})"),
       {kind("Invoice"), kind("ParcelDelivery"), kind("Order"), kind("SaveAction")}},
      {"an action inside a reservation",
       ld(R"({"@type":"FlightReservation","potentialAction":{"@type":"ViewAction",
               "target":"https://Air.Example:443/trip?x=1"}})"),
       {kind("FlightReservation"), action("ViewAction", "https://air.example/trip?x=1", "air.example")}},
      {"target forms",
       ld(R"([{"@type":"TrackAction","target":{"urlTemplate":"https://a.example/t","url":"https://b.example/"}},
              {"@type":"TrackAction","target":[7,{"url":"https://c.example/u"},"https://d.example/"]},
              {"@type":"ViewAction","target":7,"url":["https://e.example/v"]}])"),
       {action("TrackAction", "https://a.example/t", "a.example"),
        action("TrackAction", "https://c.example/u", "c.example"),
        action("ViewAction", "https://e.example/v", "e.example")}},
      {"an address that may not be followed keeps the kind alone",
       ld(R"([{"@type":"ViewAction","url":"http://plain.example/"},
              {"@type":"TrackAction","target":"https://localhost/x"},
              {"@type":"ConfirmAction","url":"https://c.example/"}])"),
       {kind("ViewAction"), kind("TrackAction"), kind("ConfirmAction")}},
      {"repeats are kept once", ld(R"({"@type":"Order"})") + ld(R"([{"@type":"Order"},{"@type":"Invoice"}])"),
       {kind("Order"), kind("Invoice")}},
      {"at most 32", ld("[" + many + "]"),
       [] {
         std::vector<MarkupFact> want;
         for (int i = 0; i < 32; ++i)
           want.push_back({"ViewAction", std::nullopt, "https://v.example/" + std::to_string(i),
                           "v.example"});
         return want;
       }()},
      {"a commented block", ld("\n <!-- {\"@type\":\"Order\"} --> \n"), {kind("Order")}},
      {"a block written with character references",
       ld("{&quot;@type&quot;:&quot;Invoice&quot;}"), {kind("Invoice")}},
      {"twelve levels deep", ld(nested(11)), {kind("Order")}},
      {"thirteen levels deep", ld(nested(12)), {}},
      {"a script of another type", "<script>{\"@type\":\"Order\"}</script>", {}},
      {"a block that does not read", ld("{\"@type\":\"Order\""), {}},
      {"an unclosed block", "<script type=\"Application/LD+JSON \">{\"@type\":\"Order\"}", {}},
      {"microdata",
       "<div itemscope itemtype=\"http://schema.org/ParcelDelivery\"><p>Your parcel</p>"
       "<div itemprop=\"potentialAction\" itemscope itemtype=\"http://schema.org/TrackAction\">"
       "<link itemprop=\"url\" href=\"https://track.example/p/1\"></div></div>"
       "<div itemscope itemtype=\"https://schema.org/ViewAction\"><b>Open:</b>"
       "<span itemprop=\"url\"> https://view.example/<i>2</i> </span></div>",
       {kind("ParcelDelivery"), action("TrackAction", "https://track.example/p/1", "track.example"),
        action("ViewAction", "https://view.example/2", "view.example")}},
      {"microdata left open", "<div itemscope itemtype=\"schema:Invoice\"><p>x", {kind("Invoice")}},
      {"no markup", "<p>@type Order</p>", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MarkupFact> found;
    // Only HTML that names the vocabulary is read at all.
    markup::facts("<!-- schema.org -->" + c.html, found);
    EXPECT_EQ(found, c.want);
  }
}

// Messages with stored HTML, the facts a pass finds in them, and the counts.
TEST(Markup, PassScansEachStoredHtmlOnceAndCounts) {
  testing::Pages p;
  p.conversation("c", kNow);
  for (const char* id : {"m1", "m2", "m3", "m4", "m5"}) p.mail({.id = id, .conversation = "c", .date = kNow});
  const std::string order = ld(R"({"@context":"https://schema.org","@type":"Order","potentialAction":{"@type":"ViewAction",
                                   "target":"https://shop.example/o/1"}})");
  auto part = [&](const char* entry, const char* id, const char* mime, const std::string& bytes,
                  std::optional<std::string> filename = std::nullopt) {
    auto r = p.c.execute("INSERT INTO parts VALUES('acct',?1,?2,?3,?4,?5,1,?6,NULL)", entry, id, mime,
                         filename, static_cast<std::int64_t>(bytes.size()), Blob{bytes});
    ASSERT_TRUE(r) << r.error().message();
  };
  part("m1", "1", "text/html", order);
  part("m2", "1", "text/html", order);
  // A part in the character set its descriptor names.
  std::string wide;
  for (char ch : ld(R"({"@context":"https://schema.org","@type":"Invoice"})")) wide += std::string{ch, '\0'};
  part("m3", "1", "text/html", wide);
  p.run("INSERT INTO mime_descriptor VALUES('acct','m3','1','utf-16le',NULL)");
  part("m4", "1", "text/plain", order);                   // no HTML
  part("m5", "1", "text/html", order, std::string("a.html"));  // an attached file
  p.run(
      "INSERT INTO mail_signals VALUES('acct','m1',1|2),('acct','m2',1);"
      "INSERT INTO mail_auth VALUES('acct','m1','shop.example'),('acct','m2','other.example'),"
      "('acct','m3','')");

  std::vector<MarkupPass> passes;
  for (;;) {
    auto pass = orvel_store::markup::pass(p.s, 2);
    ASSERT_TRUE(pass) << pass.error().message();
    passes.push_back(*pass);
    if (pass->read == 0) break;
  }
  EXPECT_EQ(passes, (std::vector<MarkupPass>{{2, 4}, {1, 1}, {0, 0}}));

  auto facts = p.s.reader_reads().markup("acct", "m1");
  ASSERT_TRUE(facts) << facts.error().message();
  EXPECT_EQ(*facts, (std::vector<MarkupFact>{
                        kind("Order"), action("ViewAction", "https://shop.example/o/1", "shop.example")}));
  auto counts = orvel_store::markup::counts(p.s);
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (MarkupCounts{3, 3,
                                   {{"Invoice", "unknown", "no target", 1},
                                    {"Order", "list", "no target", 1},
                                    {"Order", "person", "no target", 1},
                                    {"ViewAction", "list", "yes", 1},
                                    {"ViewAction", "person", "no", 1}}}));

  // A message scanned again keeps one set of facts.
  p.run("DELETE FROM markup_scan WHERE entry='m1'");
  auto again = orvel_store::markup::pass(p.s, 10);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, (MarkupPass{1, 2}));
  EXPECT_EQ(p.count("SELECT count(*) FROM mail_markup WHERE entry='m1'"), 2);
}

}  // namespace markup_test
}  // namespace orvel_store
