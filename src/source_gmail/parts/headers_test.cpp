#include "source_gmail/parts/headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace source_gmail::parts {
namespace header_cases {

using orvel_source::Actor;
using orvel_source::SourceError;

Node node_with(std::vector<std::pair<std::string, std::string>> headers,
               std::string mime = "text/plain") {
  Node n;
  n.mime_type = std::move(mime);
  for (auto& [name, value] : headers) n.headers.push_back(Header{name, value});
  return n;
}

std::string many_addresses(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += "u" + std::to_string(i) + "@example.com";
  }
  return out;
}

std::string many_ids(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "<id" + std::to_string(i) + "@example.com> ";
  return out;
}

TEST(ComposeHeaders, ReadsAReplyableMessage) {
  auto h = compose_headers(node_with({
      {"From", "Ann Example <ann@example.com>"},
      {"reply-to", "\"Ann, Desk\" <desk@example.com>, bob@example.com"},
      {"Subject", "=?UTF-8?Q?Caf=C3=A9?= plans"},
      {"SUBJECT", "second subject"},
      {"Message-ID", " <abc@mail.example.com> "},
      {"References", "<r1@example.com> not-an-id <r2@example.com>"},
      {"In-Reply-To", "<r2@example.com>"},
      {"Bcc", "Carl <carl@example.com>, dora@example.com"},
      {"List-Unsubscribe", "<https://example.com/u>,\r\n <mailto:u@example.com>"},
      {"List-Unsubscribe-Post", "List-Unsubscribe=One-Click"},
      {"Delivered-To", "me@example.com"},
  }));
  EXPECT_EQ(h.subject, "Caf\xC3\xA9 plans");
  EXPECT_EQ(h.reply_to, (std::vector<std::string>{"Ann, Desk <desk@example.com>", "bob@example.com"}));
  EXPECT_EQ(h.mid, "abc@mail.example.com");
  EXPECT_EQ(h.refs, (std::vector<std::string>{"r1@example.com", "r2@example.com", "r2@example.com"}));
  EXPECT_EQ(h.bcc, (std::vector<std::string>{"Carl <carl@example.com>", "dora@example.com"}));
  EXPECT_EQ(h.unsub, "<https://example.com/u>,   <mailto:u@example.com>");
  EXPECT_TRUE(h.unsub_post);
  EXPECT_EQ(h.delivery.delivered_to, (std::vector<std::string>{"me@example.com"}));
  EXPECT_TRUE(h.signals.known);
  EXPECT_TRUE(h.signals.unsubscribe);
}

TEST(ComposeHeaders, MissingHeadersLeaveFieldsEmpty) {
  auto h = compose_headers(node_with({{"Message-ID", "no-at-sign"}, {"Reply-To ", "x@example.com"}}));
  EXPECT_EQ(h.mid, "");
  EXPECT_TRUE(h.reply_to.empty());  // a name with a trailing space is another header
  EXPECT_TRUE(h.bcc.empty());
  EXPECT_TRUE(h.refs.empty());
  EXPECT_EQ(h.subject, "");
  EXPECT_FALSE(h.unsub);
  EXPECT_FALSE(h.unsub_post);
  EXPECT_TRUE(h.signals.known);
}

TEST(ComposeHeaders, FoldedReplyToAndEmptyNames) {
  auto h = compose_headers(node_with({{"Reply-To", "\"\" <a@example.com>,\r\n b@example.com"},
                                      {"Bcc", "\"\" <c@example.com>"}}));
  EXPECT_EQ(h.reply_to, (std::vector<std::string>{"a@example.com", "b@example.com"}));
  // An empty display name is no name: the address stands alone.
  EXPECT_EQ(h.bcc, (std::vector<std::string>{"c@example.com"}));
}

TEST(ComposeHeaders, ListsAreBounded) {
  auto bcc150 = compose_headers(node_with({{"Bcc", many_addresses(150)}}));
  ASSERT_EQ(bcc150.bcc.size(), 100u);
  EXPECT_EQ(bcc150.bcc.back(), "u99@example.com");
  auto refs = compose_headers(node_with({{"References", many_ids(70)}}));
  ASSERT_EQ(refs.refs.size(), 64u);
  EXPECT_EQ(refs.refs.back(), "id63@example.com");
}

TEST(ComposeHeaders, ReferencesThenInReplyToKeepDuplicates) {
  auto h = compose_headers(node_with({{"REPLY-TO", "desk@example.com"},
                                      {"References", many_ids(63)},
                                      {"In-Reply-To", "<id62@example.com>"}}));
  EXPECT_EQ(h.reply_to, (std::vector<std::string>{"desk@example.com"}));
  ASSERT_EQ(h.refs.size(), 64u);
  EXPECT_EQ(h.refs[62], "id62@example.com");
  EXPECT_EQ(h.refs[63], "id62@example.com");
  // A Bcc of 600 mailboxes is cut before the texts are made.
  auto bcc = compose_headers(node_with({{"Bcc", many_addresses(600)}}));
  EXPECT_EQ(bcc.bcc.size(), 100u);
}

TEST(Envelope, ReadsSubjectSenderAndRecipients) {
  auto e = envelope(node_with({{"Subject", "Hello"},
                               {"From", "Ann <ann@example.com>, later@example.com"},
                               {"To", "bob@example.com, Group: g1@example.com, g2@example.com;"},
                               {"Cc", "Cy <cy@example.com>"}}));
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->subject, "Hello");
  EXPECT_EQ(e->from, (Actor{"Ann", "ann@example.com"}));
  ASSERT_EQ(e->to.size(), 3u);
  EXPECT_EQ(e->to[0], (Actor{"bob@example.com", "bob@example.com"}));
  EXPECT_EQ(e->cc, (std::vector<Actor>{{"Cy", "cy@example.com"}}));
}

TEST(Envelope, WritesEveryMatchingHeader) {
  // Both Subject lines reach the block; which one wins is the parser's reading.
  auto e = envelope(node_with({{"subject", "first"}, {"Subject", "second"}}));
  ASSERT_TRUE(e) << e.error();
  EXPECT_TRUE(e->subject == "first" || e->subject == "second") << e->subject;
}

TEST(Envelope, WithoutHeaders) {
  auto e = envelope(node_with({}));
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->subject, "(no subject)");
  EXPECT_EQ(e->from, (Actor{"Unknown", std::nullopt}));
  EXPECT_TRUE(e->to.empty());
  EXPECT_TRUE(e->cc.empty());
}

TEST(Envelope, BlockLimit) {
  // "Subject: " + value + CR LF, then the final CR LF.
  const std::size_t fixed = 9 + 2 + 2;
  auto exact = envelope(node_with({{"Subject", std::string(kEnvelopeBlock - fixed, 'a')}}));
  ASSERT_TRUE(exact) << exact.error();
  auto over = envelope(node_with({{"Subject", std::string(kEnvelopeBlock - fixed + 1, 'a')}}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), SourceError(SourceError::Limit{}));
}

TEST(Encrypted, ByMediaType) {
  struct Case {
    std::string mime;
    std::optional<std::string> content_type;
    bool want;
  } cases[] = {
      {"Multipart/Encrypted", std::nullopt, true},
      {"application/pkcs7-mime", std::nullopt, true},
      {"application/x-pkcs7-mime", "application/x-pkcs7-mime; smime-type=enveloped-data", true},
      {"application/pkcs7-mime", "application/pkcs7-mime; smime-type=Signed-Data", false},
      {"multipart/signed", std::nullopt, false},
      {"text/plain", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Node n = c.content_type ? node_with({{"Content-Type", *c.content_type}}, c.mime)
                            : node_with({}, c.mime);
    EXPECT_EQ(encrypted(n), c.want) << c.mime;
  }
}

}  // namespace header_cases
}  // namespace source_gmail::parts
