#include "source_gmail/parts/materialize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "source_gmail/parts/data.hpp"
#include "source_gmail/parts/testing.hpp"
#include "source_gmail/parts/thread.hpp"
#include "source_gmail/parts/trace.hpp"
#include "source_gmail/testing.hpp"

namespace source_gmail::parts {
namespace {

using testing::b64;
using testing::container;
using testing::FakeGmail;
using testing::leaf;

std::string text_of(const std::vector<std::byte>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

const Header kPlainType{"Content-Type", "text/plain; charset=\"UTF-8\""};
const Header kHtmlType{"Content-Type", "text/html; charset=UTF-8"};

bool is_limit(const SourceError& e) { return std::holds_alternative<SourceError::Limit>(e.v); }
std::string reason_of(const SourceError& e) {
  auto* p = std::get_if<SourceError::Provider>(&e.v);
  return p == nullptr ? std::string() : std::string(p->value.reason.view());
}

class Materialize : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = orvel_core::task::Runtime::build(orvel_core::task::RuntimeOptions{});
    ASSERT_TRUE(built);
    rt_ = std::move(*built);
  }

  Result<std::vector<FetchedPart>> run(std::optional<Node> payload, std::string_view hint = kComplex,
                                       std::uint64_t budget = 1 << 20, bool bounded_full = false,
                                       bool with_images = true, std::string_view id = "m1") {
    return rt_->block_on(materialize(std::move(payload), gmail_, id, hint, budget, bounded_full, with_images));
  }

  // A message with plain and HTML alternatives, the HTML showing an inline
  // logo held as an attachment, and a PDF attached.
  static Node newsletter() {
    Node image = leaf("0.1.1", "image/png", std::nullopt, {{"Content-ID", "<logo@x>"}}, "logo.png");
    image.body.size = 3;
    image.body.attachment_id = "ANGjdJ-logo_1";
    Node pdf = leaf("1", "application/pdf", std::nullopt, {}, "report.pdf");
    pdf.body.size = 90000;
    pdf.body.attachment_id = "ANGjdJ-pdf";
    return container(
        "", "multipart/mixed",
        {container("0", "multipart/alternative",
                   {leaf("0.0", "text/plain", "Hello there", {kPlainType}),
                    container("0.1", "multipart/related",
                              {leaf("0.1.0", "text/html", "<p>Hello <img src=\"cid:logo@x\"> there</p>", {kHtmlType}),
                               image})}),
         pdf});
  }

  std::unique_ptr<orvel_core::task::Runtime> rt_;
  FakeGmail gmail_;
};

TEST_F(Materialize, ReadsANestedMessageLevelByLevel) {
  gmail_.messages["m1"] = newsletter();
  gmail_.attachments["ANGjdJ-logo_1"] = b64("PNG");
  auto r = run(std::nullopt);
  ASSERT_TRUE(r) << reason_of(r.error());
  ASSERT_EQ(r->size(), 4u);
  const auto& plain = (*r)[0];
  EXPECT_EQ(plain.part.id, "gpart:0.0");
  EXPECT_EQ(plain.part.mime, "text/plain");
  EXPECT_EQ(plain.part.charset, std::optional<std::string>("UTF-8"));
  EXPECT_EQ(plain.part.filename, std::nullopt);
  EXPECT_TRUE(plain.part.downloadable);
  EXPECT_FALSE(plain.part.estimated);
  ASSERT_TRUE(plain.text);
  EXPECT_EQ(plain.text->text, "Hello there");
  EXPECT_EQ(text_of(plain.text->bytes), "Hello there");
  EXPECT_EQ(plain.part.size, 11u);
  const auto& html = (*r)[1];
  EXPECT_EQ(html.part.id, "gpart:0.1.0");
  ASSERT_TRUE(html.text);
  EXPECT_EQ(html.text->text, "Hello there");
  const auto& logo = (*r)[2];
  EXPECT_EQ(logo.part.cid, std::optional<std::string>("logo@x"));
  EXPECT_EQ(logo.part.filename, std::optional<std::string>("logo.png"));
  EXPECT_FALSE(logo.part.downloadable);
  ASSERT_TRUE(logo.bytes);
  EXPECT_EQ(text_of(*logo.bytes), "PNG");
  EXPECT_EQ(logo.part.size, 3u);
  const auto& pdf = (*r)[3];
  EXPECT_EQ(pdf.part.id, "gpart:1");
  EXPECT_EQ(pdf.part.size, 90000u);
  EXPECT_FALSE(pdf.bytes);
  EXPECT_FALSE(pdf.text);

  // Two structure requests (the tree reaches level 3), the text bodies of
  // levels 2 and 3 in one request, then the logo.
  ASSERT_EQ(gmail_.asked.size(), 4u);
  EXPECT_EQ(gmail_.asked[0].fields, "id,threadId,payload(" + capped_fields(2) + ")");
  EXPECT_EQ(gmail_.asked[0].limit, (1u << 20) + 32768);
  EXPECT_EQ(gmail_.asked[0].units, 60u);
  EXPECT_EQ(gmail_.asked[1].fields, "id,threadId,payload(" + capped_fields(4) + ")");
  Levels text_levels = {2, 3};
  EXPECT_EQ(gmail_.asked[2].fields, data_mask(3, text_levels));
  EXPECT_EQ(gmail_.asked[3].path, "messages/m1/attachments/ANGjdJ-logo_1");
  EXPECT_EQ(gmail_.asked[3].fields, "data,size");
  EXPECT_EQ(gmail_.asked[3].units, 20u);
}

TEST_F(Materialize, TheLevelCapCoversTwoLevelsAndPartIdsBelow) {
  EXPECT_EQ(capped_fields(0), "partId,mimeType,filename,headers,body(size,attachmentId),parts/partId");
  EXPECT_EQ(capped_fields(1),
            "partId,mimeType,filename,headers,body(size,attachmentId),parts("
            "partId,mimeType,filename,headers,body(size,attachmentId),parts/partId)");
}

TEST_F(Materialize, ATreeBelowLevelSixteenFailsAfterFourRequests) {
  Node deep = leaf("x", "text/plain", "a");
  for (int i = 0; i < 17; ++i) deep = container("c" + std::to_string(i), "multipart/mixed", {deep});
  gmail_.messages["m1"] = deep;
  auto r = run(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_limit(r.error()));
  EXPECT_EQ(gmail_.asked.size(), 4u);
}

TEST_F(Materialize, ASingleRootIsReadWithItsDataInOneRequest) {
  gmail_.messages["m1"] = leaf("", "text/plain", "Just text", {kPlainType});
  auto r = run(std::nullopt, kRootPlain);
  ASSERT_TRUE(r) << reason_of(r.error());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].part.id, "gpart:");
  EXPECT_EQ((*r)[0].text->text, "Just text");
  ASSERT_EQ(gmail_.asked.size(), 1u);
  EXPECT_EQ(gmail_.asked[0].fields,
            "id,threadId,payload(partId,mimeType,filename,headers,body(size,attachmentId,data))");
  EXPECT_EQ(gmail_.asked[0].limit, 2u * (1 << 20) + 32768);

  // The root turned out to be HTML.
  gmail_.asked.clear();
  gmail_.messages["m1"] = leaf("", "text/html", "<b>x</b>", {kHtmlType});
  auto other = run(std::nullopt, kRootPlain);
  ASSERT_FALSE(other);
  EXPECT_EQ(reason_of(other.error()), "rootMetadataMismatch");
}

TEST_F(Materialize, BoundedFullReadsTheWholeMessageOrFallsBack) {
  gmail_.messages["m1"] = newsletter();
  gmail_.attachments["ANGjdJ-logo_1"] = b64("PNG");
  auto whole = run(std::nullopt, kComplex, 1 << 20, true);
  ASSERT_TRUE(whole) << reason_of(whole.error());
  EXPECT_EQ(whole->size(), 4u);
  ASSERT_EQ(gmail_.asked.size(), 2u);  // the message, then the logo
  EXPECT_EQ(gmail_.asked[0].fields, "id,threadId,payload");
  EXPECT_EQ(gmail_.asked[0].limit, 524288u);

  // An answer over its limit: read level by level instead.
  gmail_.asked.clear();
  gmail_.failing_fields.insert("id,threadId,payload");
  auto fallback = run(std::nullopt, kComplex, 1 << 20, true);
  ASSERT_TRUE(fallback) << reason_of(fallback.error());
  EXPECT_EQ(*fallback, *whole);
  EXPECT_EQ(gmail_.asked.size(), 5u);
}

TEST_F(Materialize, AnswersForAnotherMessageOrWithoutPayloadFail) {
  gmail_.messages["m1"] = leaf("", "text/plain", "x");
  gmail_.answer_id = "m2";
  auto r = run(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(reason_of(r.error()), "messageMismatch");
  auto bad_id = run(std::nullopt, kComplex, 100, false, true, "m.1");
  ASSERT_FALSE(bad_id);
  EXPECT_TRUE(std::holds_alternative<SourceError::Protocol>(bad_id.error().v));
}

TEST_F(Materialize, GivenPayloadsFollowTheStructureRules) {
  auto attached = leaf("1", "text/plain", "x", {{"Content-Disposition", "ATTACHMENT; filename=a.txt"}});
  Node named = leaf("1", "text/plain", "x", {}, "notes.txt");
  Node unnamed = leaf("1", "application/octet-stream", std::nullopt, {}, std::nullopt);
  Node forwarded = container("1", "message/rfc822", {leaf("1.0", "text/plain", "inner")});
  Node empty_alt = container("1", "multipart/alternative", {});
  Node declared = leaf("1", "text/plain", std::nullopt);
  declared.body.size = 10;
  Node bad_data = leaf("1", "text/plain", "x");
  bad_data.body.data = "a+b/";
  Node padded = leaf("1", "text/plain", "hi");
  padded.body.data = b64("hi") + "=";
  Node no_mime = leaf("1", "", "x");
  struct Case {
    const char* name;
    Node part;
    std::vector<std::string> records;  // "mime filename text"
    std::string failure = "";
  };
  std::vector<Case> cases = {
      {"attachment by disposition", attached, {"text/plain unnamed part -"}},
      {"attachment by name", named, {"text/plain notes.txt -"}},
      {"no file name", unnamed, {"application/octet-stream unnamed part -"}},
      {"forwarded message", forwarded, {"message/rfc822 unnamed part -"}},
      {"multipart without children", empty_alt, {"text/plain - "}},
      {"size 0 without data", leaf("1", "text/plain", std::nullopt), {"text/plain - "}},
      {"declared without data", declared, {}, "missingTextData"},
      {"not base64url", bad_data, {}, "invalidTextEncoding"},
      {"padded base64url", padded, {"text/plain - hi"}},
      {"no media type", no_mime, {}, "missingMimeType"},
      {"repeated part id", container("1", "multipart/mixed", {leaf("1", "text/plain", "x")}), {}, "duplicatePart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(container("", "multipart/mixed", {c.part}), kComplex, 1 << 20, true);
    if (!c.failure.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(reason_of(r.error()), c.failure);
      continue;
    }
    ASSERT_TRUE(r) << reason_of(r.error());
    std::vector<std::string> got;
    for (const auto& p : *r)
      got.push_back(p.part.mime + " " + p.part.filename.value_or("-") + " " + (p.text ? p.text->text : "-"));
    EXPECT_EQ(got, c.records);
  }
  EXPECT_TRUE(gmail_.asked.empty());
}

TEST_F(Materialize, StructuralLimits) {
  auto wide = [](size_t n) {
    std::vector<Node> kids;
    for (size_t i = 0; i + 1 < n; ++i) kids.push_back(leaf(std::to_string(i), "text/plain", std::nullopt));
    return container("root", "multipart/mixed", std::move(kids));
  };
  auto deep = [](int levels) {
    Node n = leaf("leaf", "text/plain", std::nullopt);
    for (int i = 0; i < levels; ++i) n = container("c" + std::to_string(i), "multipart/mixed", {n});
    return n;
  };
  EXPECT_TRUE(run(wide(512), kComplex, 1 << 20, true));
  auto too_wide = run(wide(513), kComplex, 1 << 20, true);
  ASSERT_FALSE(too_wide);
  EXPECT_TRUE(is_limit(too_wide.error()));
  EXPECT_TRUE(run(deep(16), kComplex, 1 << 20, true));
  auto too_deep = run(deep(17), kComplex, 1 << 20, true);
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(is_limit(too_deep.error()));
}

TEST_F(Materialize, TheBudgetCapsTextBodies) {
  auto zero = run(leaf("", "text/plain", "x"), kComplex, 0, true);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(is_limit(zero.error()));
  // Raw and text both count: 4 + 4 bytes fit in 8, not in 7.
  EXPECT_TRUE(run(leaf("", "text/plain", "abcd"), kComplex, 8, true));
  auto over = run(leaf("", "text/plain", "abcd"), kComplex, 7, true);
  ASSERT_FALSE(over);
  EXPECT_TRUE(is_limit(over.error()));
  // The budget is charged across bodies.
  auto two = container("", "multipart/mixed", {leaf("1", "text/plain", "abcd"), leaf("2", "text/plain", "abcd")});
  auto both = run(two, kComplex, 12, true);
  ASSERT_FALSE(both);
  EXPECT_TRUE(is_limit(both.error()));
}

TEST_F(Materialize, TextHeldAsAnAttachmentIsFetched) {
  Node body = leaf("", "text/plain", std::nullopt);
  body.body.size = 5;
  body.body.attachment_id = "att_1";
  gmail_.attachments["att_1"] = b64("hello");
  auto r = run(body, kComplex, 1 << 20, true);
  ASSERT_TRUE(r) << reason_of(r.error());
  EXPECT_EQ((*r)[0].text->text, "hello");
  EXPECT_EQ(gmail_.asked.at(0).limit, attachment_limit(1 << 20));

  gmail_.attachments.erase("att_1");
  auto missing = run(body, kComplex, 1 << 20, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(reason_of(missing.error()), "missingExternalText");

  body.body.attachment_id = "bad.id";
  auto bad = run(body, kComplex, 1 << 20, true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(std::holds_alternative<SourceError::Protocol>(bad.error().v));
}

TEST_F(Materialize, TextLevelsSharedWithAttachmentsAreRefused) {
  Node pdf = leaf("2", "application/pdf", std::nullopt, {}, "a.pdf");
  pdf.body.size = 100;
  Node m = container("", "multipart/mixed", {leaf("1", "text/plain", "hi"), pdf});
  gmail_.messages["m1"] = m;
  auto r = run(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<SourceError::Unsupported>(r.error().v));
}

TEST_F(Materialize, InlineImagesNeedToBeWanted) {
  Node image = leaf("1.1", "image/png", "PNG", {{"Content-ID", "<logo@x>"}}, "");
  Node m = container("", "multipart/related",
                     {leaf("1", "text/html", "<img src='cid:logo@x'>", {kHtmlType}), image});
  auto refused = run(m, kComplex, 1 << 20, true, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_limit(refused.error()));
  auto wanted = run(m, kComplex, 1 << 20, true, true);
  ASSERT_TRUE(wanted) << reason_of(wanted.error());
  ASSERT_TRUE((*wanted)[1].bytes);
  EXPECT_EQ(text_of(*(*wanted)[1].bytes), "PNG");
  EXPECT_EQ((*wanted)[1].part.size, 3u);
}

TEST_F(Materialize, ImagesThatCannotBeTakenAreLeftWithoutBytes) {
  auto image = [](std::string id, std::string cid, std::optional<std::string> att = std::nullopt) {
    Node n = leaf(id, "image/jpeg", att ? std::nullopt : std::optional<std::string>("JPG"),
                  {{"Content-ID", "<" + cid + ">"}});
    if (att) {
      n.body.size = 3;
      n.body.attachment_id = att;
    }
    return n;
  };
  std::string html = "<img src=cid:a><img src=cid:b><img src=cid:gone>";
  Node m = container("", "multipart/related",
                     {leaf("0", "text/html", html), image("1", "a"), image("2", "a"), image("3", "b"),
                      image("4", "gone", "att_gone")});
  gmail_.failures["messages/m1/attachments/att_gone"] = SourceError::Provider{orvel_source::ProviderFailure{
      orvel_source::FailureKind::NotFound, 404, "notFound", "global", std::nullopt}};
  auto r = run(m, kComplex, 1 << 20, true);
  ASSERT_TRUE(r) << reason_of(r.error());
  EXPECT_FALSE((*r)[1].bytes);  // the content id a is used twice
  EXPECT_FALSE((*r)[2].bytes);
  EXPECT_TRUE((*r)[3].bytes);
  EXPECT_FALSE((*r)[4].bytes);  // its attachment is gone

  gmail_.failures["messages/m1/attachments/att_gone"] = SourceError(SourceError::Credentials{});
  auto denied = run(m, kComplex, 1 << 20, true);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(std::holds_alternative<SourceError::Credentials>(denied.error().v));
}

TEST_F(Materialize, AtMostThirtyTwoImagesGetBytes) {
  std::string html;
  std::vector<Node> kids = {Node{}};
  for (int i = 0; i < 33; ++i) {
    std::string cid = "i" + std::to_string(i);
    html += "<img src=\"cid:" + cid + "\">";
    kids.push_back(leaf(std::to_string(i + 1), "image/gif", "GIF", {{"Content-ID", cid}}));
  }
  kids[0] = leaf("0", "text/html", html);
  auto r = run(container("", "multipart/related", kids), kComplex, 1 << 20, true);
  ASSERT_TRUE(r) << reason_of(r.error());
  EXPECT_TRUE((*r)[32].bytes);
  EXPECT_FALSE((*r)[33].bytes);
}

TEST_F(Materialize, LargeImagesAreSkippedOrRefusedByTheBudget) {
  auto message = [](std::uint64_t declared) {
    Node image = leaf("1", "image/png", std::nullopt, {{"Content-ID", "<big>"}});
    image.body.size = declared;
    image.body.attachment_id = "att_big";
    return container("", "multipart/related", {leaf("0", "text/html", "<img src=cid:big>"), image});
  };
  auto huge = run(message(8388609), kComplex, 100000, true);
  ASSERT_TRUE(huge);
  EXPECT_FALSE((*huge)[1].bytes);
  auto over_small_budget = run(message(200000), kComplex, 100000, true);
  ASSERT_FALSE(over_small_budget);
  EXPECT_TRUE(is_limit(over_small_budget.error()));
  auto over_large_budget = run(message(2000000), kComplex, 1000000, true);
  ASSERT_TRUE(over_large_budget);
  EXPECT_FALSE((*over_large_budget)[1].bytes);
}

TEST_F(Materialize, TheTraceIsWrittenOnlyWithTheSwitchOn) {
  source_gmail::testing::LogEnv env;
  Node html = leaf("", "text/html", std::string(120, 'a'));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(run(html, kComplex, 1 << 20, true));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  gmail_.trace = true;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(run(html, kComplex, 1 << 20, true));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "part depth=0 mime=text/html filename=no declared=120 inline=yes decoded=120 attachment_id=no "
            "check=none\n");

  html.body.size = 119;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(run(html, kComplex, 1 << 20, true));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("check=sizeHintDiffers"), std::string::npos);
}

TEST(TraceReport, OrdersByDepthThenPartId) {
  Trace t;
  t.tree(container("0", "MULTIPART/MIXED",
                   {leaf("0.2", "text/plain; charset=x", std::nullopt), leaf("0.10", "image/PNG", std::nullopt)}));
  t.set("0.10", "byteLimit");
  t.set("nope", "byteLimit");
  auto lines = t.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("part depth=0 mime=multipart/mixed ", 0), 0u);
  EXPECT_NE(lines[1].find("mime=image/png"), std::string::npos);
  EXPECT_NE(lines[1].find("check=byteLimit"), std::string::npos);
  EXPECT_NE(lines[2].find("mime=other"), std::string::npos);
  ::testing::internal::CaptureStderr();
  {
    Trace wide;
    std::vector<Node> kids;
    for (int i = 0; i < 600; ++i) kids.push_back(leaf(std::to_string(i), "text/plain", std::nullopt));
    wide.tree(container("r", "multipart/mixed", kids));
    EXPECT_EQ(wide.lines().size(), 512u);
  }
  std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 512);
}

TEST(HtmlPlainText, WrapsAtOneHundredColumns) {
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word ";
  std::string text = html_plain_text("<p>" + words + "</p>");
  for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
    nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    EXPECT_LE(nl - at, 100u);
  }
  EXPECT_NE(text.find('\n'), std::string::npos);
  EXPECT_EQ(html_plain_text(std::string(150, 'x')), std::string(150, 'x'));
}

}  // namespace
}  // namespace source_gmail::parts
