#include "source_gmail/parts/node.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "source_gmail/answers_decode.hpp"
#include "source_gmail/wire/testing.hpp"
#include "source_gmail/wire/message.hpp"

namespace source_gmail::parts {
namespace {

using orvel_core::json::parse;

using source_gmail::testing::path_of;
using source_gmail::testing::place_of;
using source_gmail::testing::Reports;
using source_gmail::testing::words_of;

// A message answer around `payload`, read from text.
orvel_core::Result<Message, orvel_source::SourceError> with_payload(const std::string& payload) {
  return http::decode<Message>("messages.get", R"({"id":"m1","payload":)" + payload + "}");
}

// The same, read as one element of a thread's lenient list.
std::optional<Message> in_thread(const std::string& payload) {
  auto v = parse(R"({"messages":[{"id":"m1","payload":)" + payload + "}]}");
  EXPECT_TRUE(v);
  auto t = orvel_core::json::from_value<Thread>(*v);
  EXPECT_TRUE(t);
  if (!t || t->messages.items.empty()) return std::nullopt;
  return t->messages.items.front();
}

TEST(NodeRecord, ReadsARealMultipartPayload) {
  // multipart/mixed holding alternative (plain + related(html + image)) and a PDF.
  const std::string payload = R"({
    "partId": "", "mimeType": "multipart/mixed", "filename": "",
    "headers": [{"name": "Content-Type", "value": "multipart/mixed; boundary=\"b1\""},
                {"name": "Subject", "value": "Hello"}],
    "body": {"size": 0},
    "parts": [
      {"partId": "0", "mimeType": "multipart/alternative", "filename": "", "body": {"size": 0},
       "parts": [
         {"partId": "0.0", "mimeType": "text/plain", "filename": "",
          "headers": [{"name": "Content-Type", "value": "text/plain; charset=\"UTF-8\""}],
          "body": {"size": 5, "data": "aGVsbG8"}},
         {"partId": "0.1", "mimeType": "multipart/related", "filename": "", "body": {"size": 0},
          "parts": [
            {"partId": "0.1.0", "mimeType": "text/html", "filename": "",
             "body": {"size": 12, "data": "PGI-aGk8L2I-"}},
            {"partId": "0.1.1", "mimeType": "image/png", "filename": "logo.png",
             "headers": [{"name": "Content-ID", "value": "<logo>"}],
             "body": {"size": 2048, "attachmentId": "ANGjdJ_x-1"}}]}]},
      {"partId": "1", "mimeType": "application/pdf", "filename": "a.pdf",
       "body": {"size": 90000, "attachmentId": "ANGjdJ_y-2"}, "unknown": {"deep": [[1], {"a": 2}]}}]
  })";
  auto m = with_payload(payload);
  ASSERT_TRUE(m) << place_of(m.error());
  ASSERT_TRUE(m->payload);
  const Node& root = *m->payload;
  EXPECT_EQ(root.mime_type, "multipart/mixed");
  EXPECT_EQ(root.header("subject"), std::optional<std::string_view>("Hello"));
  EXPECT_EQ(root.header("X-None"), std::nullopt);
  ASSERT_EQ(root.parts.size(), 2u);
  const Node& related = root.parts[0].parts[1];
  ASSERT_EQ(related.parts.size(), 2u);
  EXPECT_EQ(related.parts[0].body.data, std::optional<std::string>("PGI-aGk8L2I-"));
  EXPECT_EQ(related.parts[1].body.attachment_id, std::optional<std::string>("ANGjdJ_x-1"));
  EXPECT_EQ(related.parts[1].body.size, 2048u);
  EXPECT_EQ(root.parts[1].filename, std::optional<std::string>("a.pdf"));
  // The same tree read as a thread element gives the same node.
  auto t = in_thread(payload);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->payload, m->payload);
}

TEST(NodeRecord, FieldRulesAndDefaults) {
  struct Case {
    const char* payload;
    std::optional<Node> want;  // none: the answer fails
    const char* failure = "";
  };
  Node empty;
  Node named_empty;
  named_empty.filename = "";
  Node pair;
  pair.part_id = "1";
  pair.mime_type = "text/plain";
  std::vector<Case> cases = {
      {"{}", empty},
      {"[]", empty},
      {R"({"filename":null})", empty},
      {R"({"filename":""})", named_empty},
      {R"({"parts":[],"headers":[]})", empty},
      {R"(["1","text/plain"])", pair},
      {R"({"PartId":"x","MIMETYPE":"y","other":1,"other":[2]})", empty},
      {R"({"\u0070artId":"1","mimeType":"text/plain"})", pair},
      {"null", {}, "payload"},
      {R"({"parts":null})", {}, "payload.parts"},
      {R"({"headers":null})", {}, "payload.headers"},
      {R"({"body":null})", {}, "payload.body"},
      {R"({"body":"x"})", {}, "payload.body"},
      {R"({"partId":1})", {}, "payload.partId"},
      {R"({"parts":[null]})", {}, "payload.parts[0]"},
      {R"({"parts":[{},{"body":{"size":-1}}]})", {}, "payload.parts[1].body.size"},
      {R"({"partId":"1","partId":"1"})", {}, "payload"},
      {R"({"filename":null,"filename":"a"})", {}, "payload"},
      {R"(["1","t",null,[],{},[],7])", {}, "payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto m = with_payload(c.payload);
    if (std::string_view(c.payload) == "null") {
      // A null payload is no payload, not a failure.
      ASSERT_TRUE(m);
      EXPECT_FALSE(m->payload);
      continue;
    }
    if (c.want) {
      ASSERT_TRUE(m) << place_of(m.error());
      ASSERT_TRUE(m->payload);
      EXPECT_EQ(*m->payload, *c.want);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(path_of(m.error()), c.failure);
    }
  }
}

TEST(NodeRecord, RepeatedKeyInAThreadReadsTheLastValue) {
  auto t = in_thread(R"({"partId":"1","partId":"2","body":{"size":1,"size":2}})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->payload->part_id, "2");
  EXPECT_EQ(t->payload->body.size, 2u);
}

TEST(NodeRecord, TooDeepATreeFailsTheAnswer) {
  std::string payload;
  for (int i = 0; i < 70; ++i) payload += R"({"parts":[)";
  payload += "{}";
  for (int i = 0; i < 70; ++i) payload += "]}";
  EXPECT_FALSE(with_payload(payload));
}

TEST(BodyRecord, ReadsSizeDataAndAttachmentId) {
  struct Case {
    const char* json;
    std::optional<Body> want;
    const char* failure = "";
  };
  std::vector<Case> cases = {
      {"{}", Body{}},
      {R"({"data":null,"attachmentId":null})", Body{}},
      {R"({"data":""})", Body{0, "", std::nullopt}},
      {R"({"size":18446744073709551615})", Body{UINT64_MAX, {}, {}}},
      {R"({"Size":4,"attachment_id":"x"})", Body{}},
      {R"({"size":3,"x":[[{"y":[1]}]]})", Body{3, {}, {}}},
      {R"([5,"abc"])", Body{5, "abc", {}}},
      {"[]", Body{}},
      {R"({"size":null})", {}, "size"},
      {R"({"size":"12"})", {}, "size"},
      {R"({"size":12.0})", {}, "size"},
      {R"({"size":1e3})", {}, "size"},
      {R"({"size":-1})", {}, "size"},
      {R"({"size":18446744073709551616})", {}, "size"},
      {R"({"data":5})", {}, "data"},
      {R"({"size":1,"size":2})", {}, "(the answer)"},
      {R"({"data":null,"data":"x"})", {}, "(the answer)"},
      {R"([1,"a","b",4])", {}, "(the answer)"},
      {R"("x")", {}, "(the answer)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = http::decode<Body>("messages.attachments.get", std::string_view(c.json));
    if (c.want) {
      ASSERT_TRUE(r) << place_of(r.error());
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(path_of(r.error()), c.failure);
    }
  }
}

TEST(BodyRecord, SizeGivenTwiceIsWordedForPeople) {
  auto r = http::decode<Body>("messages.attachments.get", std::string_view(R"({"size":1,"size":2})"));
  ASSERT_FALSE(r);
  auto* p = std::get_if<orvel_source::SourceError::Provider>(&r.error().v);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p->value.message().find("field size written twice"), std::string::npos) << p->value.message();
}

TEST(HeaderRecord, ReadsNamesAndValuesStrictly) {
  struct Case {
    const char* headers;
    std::optional<std::vector<Header>> want;
    const char* failure = "";
  };
  std::vector<Case> cases = {
      {"[{}]", std::vector<Header>{{"", ""}}},
      {R"([{"name":"Subject"}])", std::vector<Header>{{"Subject", ""}}},
      {R"([["Subject"]])", std::vector<Header>{{"Subject", ""}}},
      {R"([{"name":"DKIM-Signature","value":"a"},{"name":"DKIM-Signature","value":"b"}])",
       std::vector<Header>{{"DKIM-Signature", "a"}, {"DKIM-Signature", "b"}}},
      {R"([{"name":null}])", {}, "payload.headers[0].name"},
      {R"([{},{},{"name":"a","value":7}])", {}, "payload.headers[2].value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    auto m = with_payload(std::string(R"({"headers":)") + c.headers + "}");
    if (c.want) {
      ASSERT_TRUE(m) << place_of(m.error());
      EXPECT_EQ(m->payload->headers, *c.want);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(path_of(m.error()), c.failure);
    }
  }
}

TEST(RootHint, NamesASingleTextRoot) {
  struct Case {
    const char* name;
    std::optional<std::string> filename;
    std::string mime;
    std::vector<Header> headers;
    bool children;
    std::optional<std::string_view> want;
  };
  const std::vector<Header> plain = {{"Content-Type", "text/plain; charset=UTF-8"}};
  std::vector<Case> cases = {
      {"plain", "", "text/plain", plain, false, kRootPlain},
      {"html", "", "TEXT/HTML", {{"content-type", " text/html ; charset=\"utf-8\" "}}, false, kRootHtml},
      {"charset in capitals", "", "text/plain", {{"Content-Type", "text/plain; CHARSET=UTF-8"}}, false,
       kRootPlain},
      {"no parameters", "", "text/plain", {{"Content-Type", "text/plain"}}, false, kRootPlain},
      {"inline disposition", "", "text/plain",
       {{"Content-Type", "text/plain"}, {"Content-Disposition", " INLINE "}}, false, kRootPlain},
      {"no filename", std::nullopt, "text/plain", plain, false, std::nullopt},
      {"a filename", "a.txt", "text/plain", plain, false, std::nullopt},
      {"children", "", "text/plain", plain, true, std::nullopt},
      {"two content types", "", "text/plain", {plain[0], plain[0]}, false, std::nullopt},
      {"no content type", "", "text/plain", {}, false, std::nullopt},
      {"other parameter", "", "text/plain", {{"Content-Type", "text/plain; format=flowed"}}, false,
       std::nullopt},
      {"trailing semicolon", "", "text/plain", {{"Content-Type", "text/plain; charset=UTF-8;"}}, false,
       std::nullopt},
      {"type differs", "", "text/plain", {{"Content-Type", "text/html"}}, false, std::nullopt},
      {"attachment", "", "text/plain", {plain[0], {"Content-Disposition", "attachment"}}, false,
       std::nullopt},
      {"not text", "", "image/png", {{"Content-Type", "image/png"}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n;
    n.filename = c.filename;
    n.mime_type = c.mime;
    n.headers = c.headers;
    if (c.children) n.parts.push_back(Node{});
    EXPECT_EQ(root_hint(n), c.want);
  }
}

}  // namespace
}  // namespace source_gmail::parts
