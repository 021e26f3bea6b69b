// The file finder's page and hit records and the saved attachment file: each
// reads back from its compact text and from its value tree, the forms they
// are written in (every field, null for what is absent), the reading rules of
// objects and arrays, and the answers that carry them.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/files.hpp"
#include "orvel_api/read_testing.hpp"
#include "orvel_api/reader_files.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api {
namespace files_records_test {

namespace cj = orvel_core::json;
using answer::Answer;
using files::FileHit;
using files::FilePage;
using reader::AttachmentFile;
using testing::expect_refusals;

FileHit full_hit() {
  FileHit h;
  h.key = list::Key("a1", "c\"1");
  h.message = "m1";
  h.part = "10";
  h.name = "chart.png";
  h.original_name = "chart";
  h.mime = "image/png";
  h.detected = "image/png";
  h.size = 18446744073709551615u;
  h.size_estimated = true;
  h.cached = true;
  h.date_ms = -1;
  h.from = "Ann \\ \"A\"";
  h.address = "ann@example.com";
  h.from_me = true;
  h.subject = "Report \u00e9";
  return h;
}

FileHit bare_hit() {
  FileHit h;
  h.key = list::Key("a", "c");
  h.message = "m";
  h.part = "2";
  h.name = "x.pdf";
  h.mime = "application/pdf";
  return h;
}

FilePage full_page() {
  FilePage p;
  p.files = {full_hit(), bare_hit()};
  p.next = R"([-1,"a1","m1","10"])";
  p.total = 5000;
  p.capped = true;
  p.unlisted = {{list::Key("a1", "c2"), "m2"}, {list::Key("a1", "c3"), "m3"}};
  return p;
}

AttachmentFile saved() {
  return AttachmentFile{"report.pdf", "application/octet-stream", "application/pdf", 4096,
                        path::Path("/home/me/.orvel/attachments/ab12"), path::Path("/home/me/Downloads/report.pdf")};
}

template <class T>
void reads_back(const T& record) {
  testing::expect_round_trips(record);
  const std::string text = testing::text_of(record);
  auto bytes = cj::from_bytes<T>(text);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, record);
  auto parsed = testing::from_parsed<T>(text);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, record);
  auto again = cj::from_text<T>(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(testing::text_of(*again), text);
}

TEST(FilesRecords, EveryRecordReadsBackFromItsOwnJson) {
  struct Case {
    std::string name;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"full hit", [] { reads_back(full_hit()); }},
      {"bare hit", [] { reads_back(bare_hit()); }},
      {"full page", [] { reads_back(full_page()); }},
      {"empty page", [] { reads_back(FilePage{}); }},
      {"saved file", [] { reads_back(saved()); }},
      {"cached file only", [] {
         reads_back(AttachmentFile{"image-1.png", "image/png", std::nullopt, 0, path::Path("/p/attachments/1"),
                                   std::nullopt});
       }},
      {"page answer", [] { reads_back(Answer(Answer::FilePage{full_page()})); }},
      {"attachment answer", [] { reads_back(Answer(Answer::Attachment{saved()})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
  // The answers as the engine writes them, read back by the answer reader.
  for (const Answer& a : {Answer(Answer::FilePage{full_page()}), Answer(Answer::Attachment{saved()}),
                          Answer(Answer::FilePage{FilePage{}})}) {
    auto text = answer::to_text(a);
    ASSERT_TRUE(text);
    auto back = answer::answer_from_text(*text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(*back == a) << *text;
    auto value = answer::to_value(a);
    ASSERT_TRUE(value);
    auto tree = answer::answer_from_value(*value);
    ASSERT_TRUE(tree) << tree.error().text();
    EXPECT_TRUE(*tree == a) << *text;
  }
}

TEST(FilesRecords, WrittenForms) {
  struct Form {
    std::string name, got, want;
  };
  const std::vector<Form> forms = {
      {"empty page", cj::to_text(FilePage{}), R"({"files":[],"next":null,"total":0,"capped":false,"unlisted":[]})"},
      {"bare hit", cj::to_text(bare_hit()),
       R"({"key":{"account":"a","id":"c"},"message":"m","part":"2","name":"x.pdf","original_name":null,)"
       R"("mime":"application/pdf","detected":null,"size":0,"size_estimated":false,"cached":false,"date_ms":0,)"
       R"("from":"","address":null,"from_me":false,"subject":""})"},
      {"page with a cursor and unlisted", cj::to_text(FilePage{{}, R"([5,"a","m","1"])", 3, false,
                                                               {{list::Key("a", "c"), "m"}}}),
       R"({"files":[],"next":"[5,\"a\",\"m\",\"1\"]","total":3,"capped":false,)"
       R"("unlisted":[[{"account":"a","id":"c"},"m"]]})"},
      {"page answer", *answer::to_text(Answer(Answer::FilePage{FilePage{}})),
       R"({"FilePage":{"files":[],"next":null,"total":0,"capped":false,"unlisted":[]}})"},
      {"saved", cj::to_text(saved()),
       R"({"name":"report.pdf","mime":"application/octet-stream","detected":"application/pdf","bytes":4096,)"
       R"("path":"/home/me/.orvel/attachments/ab12","saved_to":"/home/me/Downloads/report.pdf"})"},
      {"cached only", cj::to_text(AttachmentFile{"a", "b", std::nullopt, 1, path::Path("/p"), std::nullopt}),
       R"({"name":"a","mime":"b","detected":null,"bytes":1,"path":"/p","saved_to":null})"},
      {"attachment answer",
       *answer::to_text(Answer(Answer::Attachment{AttachmentFile{"a", "b", std::nullopt, 1, path::Path("/p"),
                                                                 std::nullopt}})),
       R"({"Attachment":{"name":"a","mime":"b","detected":null,"bytes":1,"path":"/p","saved_to":null}})"},
      // A value tree keeps its keys sorted.
      {"saved as a value", cj::render(cj::to_value(AttachmentFile{"a", "b", std::nullopt, 1, path::Path("/p"),
                                                                  std::nullopt})),
       R"({"bytes":1,"detected":null,"mime":"b","name":"a","path":"/p","saved_to":null})"},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.got, f.want);
  }
}

TEST(FilesRecords, APathThatIsNotUtf8FailsTheWholeAnswer) {
  struct Case {
    std::string name;
    AttachmentFile file;
  };
  AttachmentFile in_path = saved();
  in_path.path = path::Path(std::string("/p/\xff"));
  AttachmentFile in_copy = saved();
  in_copy.saved_to = path::Path(std::string("/home/\xc3("));
  for (const Case& c : {Case{"cached path", in_path}, Case{"saved copy", in_copy}}) {
    SCOPED_TRACE(c.name);
    auto text = answer::to_text(Answer(Answer::Attachment{c.file}));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text, "path contains invalid UTF-8 characters");
    EXPECT_FALSE(answer::to_value(Answer(Answer::Attachment{c.file})));
  }
  // Any JSON string is a path, taken unchanged.
  auto odd = cj::from_text<AttachmentFile>(R"({"name":"n","mime":"m","bytes":0,"path":"rel/../x\u0000y"})");
  ASSERT_TRUE(odd) << odd.error().text();
  EXPECT_EQ(odd->path.native(), std::string("rel/../x\0y", 10));
}

std::string hit_with(std::string_view more) {
  std::string out =
      R"({"key":{"account":"a","id":"c"},"message":"m","part":"2","name":"x.pdf","mime":"application/pdf",)"
      R"("size":1,"size_estimated":false,"cached":false,"date_ms":0,"from":"","from_me":false,"subject":"")";
  if (!more.empty()) {
    out += ',';
    out += more;
  }
  return out + "}";
}

// The required-only hit with one member's text `from` replaced by `to`.
std::string hit_swap(std::string_view from, std::string_view to) {
  std::string out = hit_with("");
  const auto at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

const std::string kFifteen =
    R"([{"account":"a","id":"c"},"m","2","x.pdf",null,"application/pdf",null,1,false,false,0,"",null,false,"")";

TEST(FilesRecords, HitReading) {
  expect_refusals<FileHit>({
      {"required only", hit_with(""), ""},
      {"optionals null", hit_with(R"("original_name":null,"detected":null,"address":null)"), ""},
      {"keys in another order", R"({"subject":"","from_me":false,"from":"","date_ms":0,"cached":false,)"
                                R"("size_estimated":false,"size":1,"mime":"m","name":"n","part":"2","message":"m",)"
                                R"("key":{"account":"a","id":"c"}})",
       ""},
      {"extra key holding an object", hit_with(R"("extra":{"size":-1,"key":null})"), ""},
      {"negative size", hit_swap(R"("size":1)", R"("size":-1)"), "*"},
      {"without subject", R"({"key":{"account":"a","id":"c"},"message":"m","part":"2","name":"x","mime":"m",)"
                          R"("size":1,"size_estimated":false,"cached":false,"date_ms":0,"from":"","from_me":false})",
       "missing field `subject`"},
      {"name twice", hit_with(R"("name":"y")"), "duplicate field `name`", false},
      {"null name", hit_swap(R"("x.pdf")", "null"), "*"},
      {"null from_me", hit_swap(R"("from_me":false)", R"("from_me":null)"), "*"},
      {"cached as a string", hit_swap(R"("cached":false)", R"("cached":"no")"), "*"},
      {"fractional size", hit_swap(R"("size":1)", R"("size":1.5)"), "*"},
      {"a key of one text", hit_swap(R"({"account":"a","id":"c"})", R"("a")"), "*"},
      {"fifteen values", kFifteen + "]", ""},
      {"fourteen values", R"([{"account":"a","id":"c"},"m","2","x.pdf",null,"application/pdf",null,1,false,false,0,"",null,false])",
       "invalid length 14"},
      {"sixteen values", kFifteen + ",null]", "*"},
      {"a string", R"("hit")", "*"},
      {"a number", "5", "*"},
  });
  auto plain = cj::from_text<FileHit>(hit_with(""));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->original_name || plain->detected || plain->address);
}

TEST(FilesRecords, PageReading) {
  const std::string hit = hit_with("");
  expect_refusals<FilePage>({
      {"every field", R"({"files":[],"next":null,"total":0,"capped":false,"unlisted":[]})", ""},
      {"without unlisted", R"({"files":[],"next":"c","total":0,"capped":false})", ""},
      {"without next", R"({"files":[],"total":0,"capped":false,"unlisted":[]})", ""},
      {"without capped", R"({"files":[],"next":null,"total":0,"unlisted":[]})", "missing field `capped`"},
      {"without files", R"({"next":null,"total":0,"capped":false})", "missing field `files`"},
      {"null files", R"({"files":null,"total":0,"capped":false})", "*"},
      {"null total", R"({"files":[],"total":null,"capped":false})", "*"},
      {"negative total", R"({"files":[],"total":-1,"capped":false})", "*"},
      {"fractional total", R"({"files":[],"total":0.5,"capped":false})", "*"},
      {"total twice", R"({"files":[],"total":0,"total":1,"capped":false})", "duplicate field `total`", false},
      {"extra key holding an array", R"({"files":[],"x":[1,{"files":2}],"total":0,"capped":false})", ""},
      {"a file that fails", R"({"files":[{}],"total":0,"capped":false})", "missing field"},
      {"a file", R"({"files":[)" + hit + R"(],"total":1,"capped":false})", ""},
      {"unlisted pair", R"({"files":[],"total":0,"capped":false,"unlisted":[[{"account":"a","id":"c"},"m"]]})", ""},
      {"unlisted pair of one", R"({"files":[],"total":0,"capped":false,"unlisted":[[{"account":"a","id":"c"}]]})", "*"},
      {"unlisted pair of three",
       R"({"files":[],"total":0,"capped":false,"unlisted":[[{"account":"a","id":"c"},"m","x"]]})", "*"},
      {"four values", R"([[],null,0,false])", ""},
      {"five values", R"([[],"c",1,true,[[["a","c"],"m"]]])", ""},
      {"three values", R"([[],null,0])", "*"},
      {"six values", R"([[],null,0,false,[],null])", "*"},
      {"a string", R"("page")", "*"},
      {"true", "true", "*"},
  });
  auto four = cj::from_text<FilePage>(R"([[],null,0,false])");
  ASSERT_TRUE(four) << four.error().text();
  EXPECT_EQ(*four, FilePage{});
  auto bare = cj::from_text<FilePage>(R"({"files":[],"total":7,"capped":true})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->next);
  EXPECT_TRUE(bare->unlisted.empty());
  EXPECT_EQ(bare->total, 7u);
}

TEST(FilesRecords, SavedFileReading) {
  const std::string six = R"(["n","application/pdf",null,3,"/c/1",null])";
  expect_refusals<AttachmentFile>({
      {"required only", R"({"name":"n","mime":"m","bytes":3,"path":"/c/1"})", ""},
      {"every field", R"({"saved_to":"/s","path":"/c/1","bytes":3,"detected":"x/y","mime":"m","name":"n"})", ""},
      {"nulls", R"({"name":"n","mime":"m","detected":null,"bytes":3,"path":"/c/1","saved_to":null})", ""},
      {"without path", R"({"name":"n","mime":"m","bytes":3})", "missing field `path`"},
      {"without bytes", R"({"name":"n","mime":"m","path":"/c"})", "missing field `bytes`"},
      {"null path", R"({"name":"n","mime":"m","bytes":3,"path":null})", "*"},
      {"null mime", R"({"name":"n","mime":null,"bytes":3,"path":"/c"})", "*"},
      {"a number for path", R"({"name":"n","mime":"m","bytes":3,"path":7})", "*"},
      {"negative bytes", R"({"name":"n","mime":"m","bytes":-1,"path":"/c"})", "*"},
      {"fractional bytes", R"({"name":"n","mime":"m","bytes":1.5,"path":"/c"})", "*"},
      {"name twice", R"({"name":"n","name":"o","mime":"m","bytes":3,"path":"/c"})", "duplicate field `name`", false},
      {"extra key holding an array", R"({"name":"n","x":[{"path":1}],"mime":"m","bytes":3,"path":"/c"})", ""},
      {"six values", six, ""},
      {"five values", R"(["n","application/pdf",null,3,"/c/1"])", "invalid length 5"},
      {"seven values", R"(["n","application/pdf",null,3,"/c/1",null,null])", "*"},
      {"a string", R"("file")", "*"},
  });
  auto plain = cj::from_text<AttachmentFile>(R"({"name":"n","mime":"m","bytes":3,"path":"/c/1"})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->detected || plain->saved_to);
  auto arr = cj::from_text<AttachmentFile>(six);
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (AttachmentFile{"n", "application/pdf", std::nullopt, 3, path::Path("/c/1"), std::nullopt}));
}

}  // namespace files_records_test
}  // namespace orvel_api
