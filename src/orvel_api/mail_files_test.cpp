// The JSON forms of what a message header lists: its files with their facts,
// its parts, the inline images of its HTML and the invitation it carries.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/mail_header.hpp"
#include "orvel_api/read_testing.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api::mail {
namespace files_test {

namespace json = orvel_core::json;
using orvel_api::testing::bare;
using orvel_api::testing::from_parsed;
using orvel_api::testing::text_outcome;
using orvel_api::testing::value_outcome;
using orvel_api::testing::expect_round_trips;

struct Refusal {
  std::string in;
  std::string want;  // "(read)", or the words without the position text adds
};

// Every case gives the same words from text (with a position) and from a tree.
template <class T>
void expect_outcomes(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(value_outcome<T>(c.in), c.want);
    const std::string t = text_outcome<T>(c.in);
    EXPECT_EQ(bare(t), c.want);
    if (c.want != "(read)") {
      EXPECT_NE(t.find(" at line 1 column "), std::string::npos) << t;
    }
  }
}

constexpr std::string_view kPdf =
    R"({"id":"1","name":"a.pdf","size":3,"mime":"application/pdf","downloadable":true,"inline":false,)"
    R"("cached":false,"size_estimated":false)";

TEST(MailFileInfo, WritesEveryKey) {
  FileInfo f;
  f.id = "1";
  f.name = "a.pdf";
  f.size = 3;
  f.mime = "application/pdf";
  f.downloadable = true;
  EXPECT_EQ(json::to_text(f),
            R"({"id":"1","name":"a.pdf","size":3,"mime":"application/pdf","downloadable":true,"inline":false,)"
            R"("cached":false,"detected":null,"size_estimated":false,"too_large":false,"calendar":null,"message":null,)"
            R"("original_name":null})");
  EXPECT_EQ(json::debug_text(f),
            R"(FileInfo { id: "1", name: "a.pdf", size: 3, mime: "application/pdf", downloadable: true, )"
            R"(inline: false, cached: false, detected: None, size_estimated: false, too_large: false, )"
            R"(calendar: None, message: None, original_name: None })");
  expect_round_trips(f);

  FileInfo full = f;
  full.name = "invite.ics";
  full.mime = "text/calendar";
  full.inline_ = true;
  full.cached = true;
  full.detected = "text/calendar";
  full.size = std::numeric_limits<uint64_t>::max();
  full.size_estimated = true;
  full.too_large = true;
  full.calendar = orvel_mail::facts::CalendarFacts{"REQUEST", "Review", "2026-01-02 10:00", "2026-01-02 11:00",
                                                   1767348000000, std::nullopt, false, "Room 4", "Bo", "bo@x"};
  full.message = orvel_mail::facts::MessageFacts{"Hi", "Ann <a@x>", "Fri, 2 Jan 2026 10:00:00 +0000", std::nullopt};
  full.original_name = "invite:1.ics";
  EXPECT_EQ(json::to_text(full),
            R"({"id":"1","name":"invite.ics","size":18446744073709551615,"mime":"text/calendar",)"
            R"("downloadable":true,"inline":true,"cached":true,"detected":"text/calendar","size_estimated":true,)"
            R"("too_large":true,"calendar":{"method":"REQUEST","title":"Review","start":"2026-01-02 10:00",)"
            R"("end":"2026-01-02 11:00","start_ms":1767348000000,"end_ms":null,"all_day":false,"location":"Room 4",)"
            R"("organizer":"Bo","organizer_address":"bo@x"},"message":{"subject":"Hi","from":"Ann <a@x>",)"
            R"("date":"Fri, 2 Jan 2026 10:00:00 +0000","date_ms":null},"original_name":"invite:1.ics"})");
  expect_round_trips(full);
  const std::vector<FileInfo> list = {f, full};
  EXPECT_EQ(*json::from_text<std::vector<FileInfo>>(json::to_text(list)), list);
  EXPECT_EQ(json::to_text(std::vector<FileInfo>{}), "[]");
}

TEST(MailFileInfo, Reading) {
  const std::string pdf(kPdf);
  const std::string sizeless =
      R"({"id":"1","name":"a.pdf","mime":"application/pdf","downloadable":true,"inline":false,"cached":false,)"
      R"("size_estimated":false,"too_large":false)";
  const std::string cal =
      R"({"method":"","title":"t","start":"s","end":"e","all_day":true,"location":"","organizer":"",)"
      R"("organizer_address":""})";
  expect_outcomes<FileInfo>({
      {pdf + "}", "missing field `too_large`"},
      {pdf + R"(,"too_large":false})", "(read)"},
      {pdf + R"(,"too_large":false,"detected":null,"calendar":null,"message":null,"original_name":null,"x":[]})",
       "(read)"},
      {pdf + R"(,"too_large":false,"calendar":)" + cal + "}", "(read)"},
      {pdf + R"(,"too_large":false,"calendar":["","t","s","e",null,null,true,"","",""]})", "(read)"},
      {pdf + R"(,"too_large":false,"message":["s","f","d",5]})", "(read)"},
      {R"({"id":"1","name":"a.pdf","size":3,"mime":"","inline":false,"cached":false,"size_estimated":false,)"
       R"("too_large":false})",
       "missing field `downloadable`"},
      {sizeless + R"(,"size":-1})", "invalid value: integer `-1`, expected u64"},
      {sizeless + R"(,"size":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {sizeless + R"(,"size":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {pdf + R"(,"too_large":false,"calendar":{"method":""}})", "missing field `title`"},
      {pdf + R"(,"too_large":false,"calendar":[""]})",
       "invalid length 1, expected struct CalendarFacts with 10 elements"},
      {pdf + R"(,"too_large":false,"message":{"subject":"s","from":"f"}})", "missing field `date`"},
      {pdf + R"(,"too_large":false,"message":["s","f","d"]})",
       "invalid length 3, expected struct MessageFacts with 4 elements"},
      {pdf + R"(,"too_large":false,"message":"s"})", "invalid type: string \"s\", expected struct MessageFacts"},
      {pdf + R"(,"too_large":false,"calendar":1})", "invalid type: integer `1`, expected struct CalendarFacts"},
      {R"(["1","a.pdf",3,"application/pdf",true,false,false,null,false,false,null,null])",
       "invalid length 12, expected struct FileInfo with 13 elements"},
      {R"(["1","a.pdf",3,"application/pdf",true,false,false,null,false,false,null,null,null])", "(read)"},
      {R"("a.pdf")", "invalid type: string \"a.pdf\", expected struct FileInfo"},
  });
  auto f = json::from_text<FileInfo>(pdf + R"(,"too_large":false})");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->detected || f->calendar || f->message || f->original_name);
  EXPECT_EQ(bare(text_outcome<FileInfo>(pdf + R"(,"too_large":false,"inline":true})")), "duplicate field `inline`");
  EXPECT_EQ(value_outcome<FileInfo>(R"(["1","a.pdf",3,"application/pdf",true,false,false,null,false,false,null,null,null,1])"),
            "invalid length 14, expected fewer elements in array");
  // A list of files is an array only.
  EXPECT_EQ(bare(text_outcome<std::vector<FileInfo>>(pdf + R"(,"too_large":false})")),
            "invalid type: map, expected a sequence");
}

TEST(MailFileInfo, SizeLimit) {
  struct Case {
    uint64_t size;
    bool estimated;
    bool too_large;
  };
  const std::vector<Case> cases = {
      {0, false, false},
      {67108864, false, false},
      {67108865, false, true},
      {67108865, true, false},
      {68451041, true, false},
      {68451042, true, true},
      {std::numeric_limits<uint64_t>::max(), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.estimated ? " estimated" : " exact"));
    EXPECT_EQ(file_too_large(c.size, c.estimated), c.too_large);
  }
}

TEST(MailPartMeta, Forms) {
  const PartMeta p{"2", "image/png", 0, false, false};
  EXPECT_EQ(json::to_text(p), R"({"id":"2","mime":"image/png","bytes":0,"attachment":false,"cached":false})");
  EXPECT_EQ(json::debug_text(p), R"(PartMeta { id: "2", mime: "image/png", bytes: 0, attachment: false, cached: false })");
  expect_round_trips(p);
  expect_round_trips(PartMeta{"1.1", "text/plain", std::numeric_limits<uint64_t>::max(), true, true});
  EXPECT_EQ(*json::from_text<PartMeta>(R"(["2","image/png",0,false,false])"), p);
  EXPECT_EQ(*json::from_text<PartMeta>(R"({"cached":false,"x":1,"attachment":false,"bytes":0,"mime":"image/png","id":"2"})"), p);
  expect_outcomes<PartMeta>({
      {R"({"id":"2","mime":"image/png","bytes":0,"attachment":false,"cached":false})", "(read)"},
      {R"({"id":"2","mime":"image/png","bytes":0,"attachment":false})", "missing field `cached`"},
      {R"({"id":"2","mime":"image/png","bytes":-1,"attachment":false,"cached":false})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":"2","mime":"image/png","bytes":2.5,"attachment":false,"cached":false})",
       "invalid type: floating point `2.5`, expected u64"},
      {R"({"id":"2","mime":null,"bytes":0,"attachment":false,"cached":false})",
       "invalid type: null, expected a string"},
      {R"(["2","image/png",0,false])", "invalid length 4, expected struct PartMeta with 5 elements"},
      {R"(2)", "invalid type: integer `2`, expected struct PartMeta"},
  });
  EXPECT_EQ(value_outcome<PartMeta>(R"(["2","image/png",0,false,false,1])"),
            "invalid length 6, expected fewer elements in array");
  EXPECT_NE(text_outcome<PartMeta>(R"(["2","image/png",0,false,false,1])"), "(read)");
}

TEST(MailInlineImage, BytesAreStrictBase64) {
  const InlineImage img{"logo@x", "image/png", {0x00, 0x01}};
  EXPECT_EQ(json::to_text(img), R"({"content_id":"logo@x","mime":"image/png","bytes":"AAE="})");
  EXPECT_EQ(json::render(json::to_value(img)), R"({"bytes":"AAE=","content_id":"logo@x","mime":"image/png"})");
  expect_round_trips(img);
  expect_round_trips(InlineImage{"", "image/gif", {}});
  EXPECT_EQ(json::to_text(InlineImage{"c", "m", {0xfb, 0xff, 0xbf}}), R"({"content_id":"c","mime":"m","bytes":"+/+/"})");
  const std::string head = R"({"content_id":"c","mime":"m","bytes":)";
  expect_outcomes<InlineImage>({
      {head + R"("AAE="})", "(read)"},
      {head + R"(""})", "(read)"},
      {head + R"("AAE="})", "(read)"},
      {head + R"("AAE"})", "not base64"},
      {head + R"("AAF="})", "not base64"},
      {head + R"("AA E="})", "not base64"},
      {head + R"("_-8="})", "not base64"},
      {head + R"("AAE=\n"})", "not base64"},
      {head + R"("AAE=="})", "not base64"},
      {head + R"([0,1]})", "invalid type: sequence, expected a string"},
      {R"({"content_id":"c","mime":"m","alt":"logo","bytes":"AAE="})", "(read)"},
      {R"({"content_id":"c","mime":"m"})", "missing field `bytes`"},
      {R"(["c","m","AAE="])", "(read)"},
      {R"(["c","m"])", "invalid length 2, expected struct InlineImage with 3 elements"},
      {R"(null)", "invalid type: null, expected struct InlineImage"},
  });
  auto back = json::from_text<InlineImage>(head + R"("AAE="})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes, (bytes::Bytes{0x00, 0x01}));
  auto empty = json::from_text<InlineImage>(head + R"(""})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bytes.empty());
}

TEST(MailInvitation, Forms) {
  const Invitation review{"Review", 0, 3600000, ""};
  EXPECT_EQ(json::to_text(review), R"({"title":"Review","start":0,"end":3600000,"location":""})");
  EXPECT_EQ(json::render(json::to_value(review)), R"({"end":3600000,"location":"","start":0,"title":"Review"})");
  EXPECT_EQ(json::debug_text(review), R"(Invitation { title: "Review", start: 0, end: 3600000, location: "" })");
  expect_round_trips(review);
  // Nothing ties the end to the start.
  expect_round_trips(Invitation{"t", std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), "x"});
  EXPECT_EQ(*json::from_text<Invitation>(R"(["Review",0,3600000,"Room 4"])"),
            (Invitation{"Review", 0, 3600000, "Room 4"}));
  EXPECT_EQ(*json::from_text<Invitation>(R"({"title":"Review","start":-1,"end":0,"location":""})"),
            (Invitation{"Review", -1, 0, ""}));
  expect_outcomes<Invitation>({
      {R"({"title":"Review","start":0,"end":0,"location":""})", "(read)"},
      {R"({"title":"Review","start":0,"end":0})", "missing field `location`"},
      {R"({"title":"Review","start":1.0,"end":0,"location":""})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"title":"Review","start":"0","end":0,"location":""})", "invalid type: string \"0\", expected i64"},
      {R"({"title":"Review","start":null,"end":0,"location":""})", "invalid type: null, expected i64"},
      {R"(["Review",0,3600000])", "invalid length 3, expected struct Invitation with 4 elements"},
      {R"("Review")", "invalid type: string \"Review\", expected struct Invitation"},
  });
  EXPECT_EQ(value_outcome<Invitation>(R"(["Review",0,3600000,"",1])"),
            "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(bare(text_outcome<Invitation>(R"({"title":"a","title":"b","start":0,"end":0,"location":""})")),
            "duplicate field `title`");
}

// What the other tests leave out: null and wrong kinds for required fields,
// repeated keys, and whole-range numbers.
TEST(MailFileRecords, NullWrongKindsAndRepeats) {
  const std::string pdf(kPdf);
  expect_outcomes<FileInfo>({
      {R"({"id":"1","name":null,"size":3,"mime":"","downloadable":true,"inline":false,"cached":false,)"
       R"("size_estimated":false,"too_large":false})",
       "invalid type: null, expected a string"},
      {pdf + R"(,"too_large":1})", "invalid type: integer `1`, expected a boolean"},
      {pdf + R"(,"too_large":false,"detected":3})", "invalid type: integer `3`, expected a string"},
      {R"(["1","a.pdf",18446744073709551615,"",false,false,true,"text/plain",true,true,null,null,"a:b.pdf"])", "(read)"},
  });
  expect_outcomes<PartMeta>({
      {R"({"id":"2","mime":"image/png","bytes":0,"attachment":false,"cached":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"id":"2","mime":"image/png","bytes":0,"attachment":null,"cached":false})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"2","mime":"image/png","bytes":18446744073709551615,"attachment":false,"cached":false})", "(read)"},
  });
  expect_outcomes<InlineImage>({
      {R"({"content_id":"c","mime":"m","bytes":null})", "invalid type: null, expected a string"},
      {R"({"content_id":null,"mime":"m","bytes":""})", "invalid type: null, expected a string"},
  });
  expect_outcomes<Invitation>({
      {R"({"title":"t","start":9223372036854775807,"end":-9223372036854775808,"location":""})", "(read)"},
      {R"({"title":"t","start":9223372036854775808,"end":0,"location":""})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"title":null,"start":0,"end":0,"location":""})", "invalid type: null, expected a string"},
      {R"({"title":"t","start":0,"end":0,"location":null})", "invalid type: null, expected a string"},
  });
  // A key given twice is refused by the text reader; a tree keeps the later one.
  struct Twice {
    std::string in;
    std::string text;  // the text reader's words
  };
  const std::vector<Twice> twice = {
      {pdf + R"(,"too_large":false,"size":4})", "duplicate field `size`"},
      {R"({"id":"2","mime":"a","bytes":0,"bytes":1,"attachment":false,"cached":false})", "duplicate field `bytes`"},
      {R"({"content_id":"c","mime":"m","bytes":"","mime":"n"})", "duplicate field `mime`"},
      {R"({"title":"t","start":0,"end":0,"end":1,"location":""})", "duplicate field `end`"},
  };
  EXPECT_EQ(bare(text_outcome<FileInfo>(twice[0].in)), twice[0].text);
  EXPECT_EQ(bare(text_outcome<PartMeta>(twice[1].in)), twice[1].text);
  EXPECT_EQ(bare(text_outcome<InlineImage>(twice[2].in)), twice[2].text);
  EXPECT_EQ(bare(text_outcome<Invitation>(twice[3].in)), twice[3].text);
  EXPECT_EQ(from_parsed<FileInfo>(twice[0].in)->size, 4u);
  EXPECT_EQ(from_parsed<PartMeta>(twice[1].in)->bytes, 1u);
  EXPECT_EQ(from_parsed<InlineImage>(twice[2].in)->mime, "n");
  EXPECT_EQ(from_parsed<Invitation>(twice[3].in)->end, 1);
}

}  // namespace files_test
}  // namespace orvel_api::mail
