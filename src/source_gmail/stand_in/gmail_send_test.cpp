// Sending, importing and drafts through the resumable upload, against the
// stand-in over HTTPS.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "source_gmail/stand_in/fixture.hpp"

namespace source_gmail::stand_in {
namespace {

// A message of `size` bytes whose bytes all differ from their neighbours'.
std::string raw_message(size_t size) {
  std::string out = "From: me@example.com\r\nTo: you@example.com\r\nSubject: hello\r\n\r\n";
  for (size_t i = 0; out.size() < size; ++i) out += static_cast<char>('a' + (i * 7 + i / 26) % 26);
  out.resize(size);
  return out;
}

std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The Content-Range of every upload chunk or status query.
std::vector<std::string> ranges(const GmailStandIn& s) {
  std::vector<std::string> out;
  for (const auto& r : s.seen())
    if (r.path.starts_with("/upload/session/") && r.method == "PUT") out.push_back(r.header("content-range").value_or(""));
  return out;
}

class GmailSend : public StandInFixture {
 protected:
  std::vector<std::pair<uint64_t, uint64_t>> told_;
  UploadProgress progress() {
    return [this](uint64_t done, uint64_t total) { told_.emplace_back(done, total); };
  }
};

TEST_F(GmailSend, ALargeMessageGoesInChunksAndIsStoredByteForByte) {
  const std::string raw = raw_message(10485760);
  auto g = gmail();
  auto sent = run(g->submit_mime_once(bytes_of(raw), std::string("t42"), progress(), nullptr));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->thread_id, "t42");
  EXPECT_EQ(ranges(server_), (std::vector<std::string>{"bytes 0-4194303/10485760", "bytes 4194304-8388607/10485760",
                                                       "bytes 8388608-10485759/10485760"}));
  EXPECT_EQ(told_, (std::vector<std::pair<uint64_t, uint64_t>>{
                       {0, 10485760}, {4194304, 10485760}, {8388608, 10485760}, {10485760, 10485760}}));
  auto stored = server_.message(sent->id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->raw == raw);
  EXPECT_EQ(stored->labels, (std::set<std::string>{"SENT"}));
  auto start = server_.seen()[1];  // after the identity check
  EXPECT_EQ(start.method, "POST");
  EXPECT_EQ(start.path, "/upload/gmail/v1/users/me/messages/send");
  EXPECT_EQ(start.param("uploadType"), "resumable");
  EXPECT_EQ(start.header("x-upload-content-length"), "10485760");
  EXPECT_EQ(start.header("x-upload-content-type"), "message/rfc822");
}

TEST_F(GmailSend, ACutConnectionResumesFromWhatTheServerHolds) {
  const std::string raw = raw_message(6000000);
  server_.fault({"PUT /upload/session/", Fault::Kind::CutInside, {}, 1000});
  auto g = gmail();
  auto sent = run(g->submit_mime_once(bytes_of(raw), std::nullopt, progress(), nullptr));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(ranges(server_), (std::vector<std::string>{"bytes 0-4194303/6000000", "bytes */6000000",
                                                       "bytes 1000-4195303/6000000", "bytes 4195304-5999999/6000000"}));
  ASSERT_EQ(pauses().size(), 1u);
  EXPECT_EQ(pauses()[0], std::chrono::milliseconds(1000));
  EXPECT_TRUE(server_.message(sent->id)->raw == raw);
}

// Wherever a chunk is cut, the next one starts at the byte the server says
// it holds, and the server ends up with the message byte for byte, once.
TEST_F(GmailSend, AnUploadCutAtAnyByteResumesFromTheServersRange) {
  struct Case {
    std::string name;
    size_t pass;  // whole chunks before the cut one
    size_t keep;  // bytes of the cut chunk the server kept
  };
  const std::vector<Case> cases = {
      {"first chunk, no byte kept", 0, 0},
      {"first chunk, one byte kept", 0, 1},
      {"first chunk, cut inside", 0, 1000},
      {"first chunk, one byte short", 0, 4194303},
      {"first chunk, all kept, answer lost", 0, 4194304},
      {"last chunk, no byte kept", 1, 0},
      {"last chunk, one byte kept", 1, 1},
      {"last chunk, one byte short", 1, 1805695},
      {"last chunk, all kept, answer lost", 1, 1805696},
  };
  const std::string raw = raw_message(6000000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server_.message_count();
    const size_t chunks_before = ranges(server_).size();
    server_.fault({"PUT /upload/session/", Fault::Kind::CutInside, {}, c.keep, c.pass});
    auto g = gmail();
    auto sent = run(g->submit_mime_once(bytes_of(raw), std::nullopt, {}, nullptr));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(server_.message_count(), before + 1);
    auto stored = server_.message(sent->id);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->raw == raw);
    // After the status query, the upload goes on from what the server held.
    std::vector<std::string> seen = ranges(server_);
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(chunks_before));
    const size_t held = c.pass * 4194304 + c.keep;
    ASSERT_GE(seen.size(), c.pass + 2);
    EXPECT_EQ(seen[c.pass + 1], "bytes */6000000");
    if (held < raw.size()) {
      ASSERT_GE(seen.size(), c.pass + 3);
      EXPECT_TRUE(seen[c.pass + 2].starts_with("bytes " + std::to_string(held) + "-")) << seen[c.pass + 2];
    } else {
      EXPECT_EQ(seen.size(), c.pass + 2);
    }
  }
}

TEST_F(GmailSend, AMessageWhoseLastAnswerWasLostIsSentOnce) {
  const std::string raw = raw_message(3000);
  server_.fault({"PUT /upload/session/", Fault::Kind::CutAfter, {}, 0});
  auto g = gmail();
  auto sent = run(g->submit_mime_once(bytes_of(raw), std::nullopt, {}, nullptr));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(ranges(server_), (std::vector<std::string>{"bytes 0-2999/3000", "bytes */3000"}));
  EXPECT_EQ(server_.message_count(), 1u);
  EXPECT_TRUE(server_.message(sent->id)->raw == raw);
}

TEST_F(GmailSend, AnUploadLocationElsewhereIsRefusedBeforeAnyByte) {
  server_.session_origin("https://127.0.0.2:1");
  auto g = gmail();
  const std::string raw = raw_message(5000);
  auto sent = run(g->submit_mime_once(bytes_of(raw), std::nullopt, {}, nullptr));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), SourceError(SourceError::Protocol{}));
  EXPECT_TRUE(ranges(server_).empty());
}

TEST_F(GmailSend, ARefusedTokenAtTheStartIsRenewedOnce) {
  server_.expire("token");
  auto g = gmail();
  api_->verified_address = "me@example.com";
  const std::string raw = raw_message(5000);
  auto sent = run(g->submit_mime_once(bytes_of(raw), std::nullopt, {}, nullptr));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(server_.calls("/upload/gmail/").size(), 2u);
  EXPECT_EQ(server_.calls("/oauth/token").size(), 1u);
  EXPECT_TRUE(server_.message(sent->id)->raw == raw);
}

// A token refused between chunks is renewed once; the upload then asks where
// the server stands and goes on. Refused again, the upload fails.
TEST_F(GmailSend, ARefusedTokenBetweenChunksIsRenewedOnceAndTheUploadGoesOn) {
  struct Case {
    std::string name;
    size_t refused;  // tokens refused once the first chunk is in: the one in use, then the next
    bool sent;
    std::vector<std::string> ranges;
  };
  const std::vector<Case> cases = {
      {"renewed once", 1, true,
       {"bytes 0-4194303/6000000", "bytes 4194304-5999999/6000000", "bytes */6000000",
        "bytes 4194304-5999999/6000000"}},
      {"refused again", 2, false,
       {"bytes 0-4194303/6000000", "bytes 4194304-5999999/6000000", "bytes */6000000"}},
  };
  const std::string raw = raw_message(6000000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GmailStandIn& server = server_;
    const size_t before = ranges(server).size();
    const size_t tokens = server.calls("/oauth/token").size();
    // The stand-in hands out "fresh-1", "fresh-2", ... after the first "token".
    std::vector<std::string> refused = {tokens == 0 ? "token" : "fresh-" + std::to_string(tokens)};
    if (c.refused > 1) refused.push_back("fresh-" + std::to_string(tokens + 1));
    UploadProgress refuse = [&](uint64_t done, uint64_t) {
      if (done == 4194304)
        for (const auto& t : refused) server.expire(t);
    };
    auto g = gmail();
    auto sent = run(g->submit_mime_once(bytes_of(raw), std::nullopt, refuse, nullptr));
    std::vector<std::string> seen = ranges(server);
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(seen, c.ranges);
    EXPECT_EQ(server.calls("/oauth/token").size(), tokens + 1);
    if (c.sent) {
      ASSERT_TRUE(sent) << sent.error();
      EXPECT_TRUE(server.message(sent->id)->raw == raw);
      ASSERT_FALSE(pauses().empty());
      EXPECT_EQ(pauses().back(), std::chrono::milliseconds(1000));
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), SourceError(SourceError::SendRejected{orvel_source::SendFailure::SignInNeeded{}}))
          << sent.error();
    }
  }
}

TEST_F(GmailSend, ACancelStopsBeforeTheNextChunkAndDropsTheUpload) {
  const std::string raw = raw_message(9000000);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto g = gmail();
  UploadProgress stop = [cancel](uint64_t done, uint64_t) {
    if (done > 0) cancel->store(true);
  };
  auto sent = run(g->submit_mime_once(bytes_of(raw), std::nullopt, stop, cancel));
  ASSERT_FALSE(sent);
  auto* p = std::get_if<SourceError::Provider>(&sent.error().v);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string_view(p->value.reason), "sendCancelled");
  EXPECT_EQ(ranges(server_).size(), 1u);
  EXPECT_EQ(server_.seen().back().method, "DELETE");
}

TEST_F(GmailSend, AnImportedMessageIsStoredAsReceivedMail) {
  const std::string raw = raw_message(3000);
  auto g = gmail();
  auto stored = run(g->import_mime(bytes_of(raw), std::nullopt));
  ASSERT_TRUE(stored) << stored.error();
  auto m = server_.message(stored->id);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->raw == raw);
  EXPECT_EQ(m->labels, (std::set<std::string>{"INBOX", "UNREAD"}));
}

TEST_F(GmailSend, DraftsAreCreatedReplacedSentAndDeleted) {
  auto g = gmail();
  const std::string first = raw_message(2000);
  auto made = run(g->save_draft(bytes_of(first), std::optional<std::string_view>("t9"), nullptr));
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(server_.drafts().size(), 1u);
  const std::string message = server_.drafts().begin()->second;
  EXPECT_EQ(made->server, server_.drafts().begin()->first);
  EXPECT_EQ(made->entry, "acct7:g:m:" + message);
  EXPECT_EQ(server_.message(message)->thread, "t9");

  // Replacing keeps the draft and puts the new message in it.
  const std::string second = raw_message(2500);
  auto replaced = run(g->save_draft(bytes_of(second), std::nullopt, &*made));
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(replaced->server, made->server);
  EXPECT_NE(replaced->entry, made->entry);
  EXPECT_TRUE(server_.message(server_.drafts().at(made->server))->raw == second);

  // A draft gone from the server is saved as a new one.
  orvel_source::DraftCopy gone_copy{"dgone", "acct7:g:m:x"};
  auto again = run(g->save_draft(bytes_of(first), std::nullopt, &gone_copy));
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->server, "dgone");
  EXPECT_EQ(server_.drafts().size(), 2u);

  auto sent = run(g->send_draft(made->server));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(server_.message(sent->id)->labels, (std::set<std::string>{"SENT"}));
  EXPECT_FALSE(server_.drafts().contains(made->server));

  ASSERT_TRUE(run(g->delete_draft(again->server)));
  EXPECT_TRUE(server_.drafts().empty());
  EXPECT_TRUE(run(g->delete_draft(again->server)));  // already gone
}

TEST_F(GmailSend, SendAsIdentitiesAreCheckedAndComposeHeadersRead) {
  server_.set_send_as(R"({"sendAs":[
    {"sendAsEmail":"me@example.com","displayName":"Me","isDefault":true,"isPrimary":true,"signature":"<div>Me&amp;co</div>"},
    {"sendAsEmail":"alias@example.com","displayName":"Alias","verificationStatus":"accepted"},
    {"sendAsEmail":"pending@example.com","verificationStatus":"pending"},
    {"sendAsEmail":"ME@example.com","displayName":"Twice"},
    {"sendAsEmail":"nameless@example.com","displayName":null},
    {"sendAsEmail":"bad\nline@example.com"},
    {"sendAsEmail":"no-at-sign"}
  ]})");
  auto g = gmail();
  auto ids = run(g->send_as());
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(ids->size(), 3u);
  EXPECT_EQ((*ids)[0], (orvel_source::SendAs{"me@example.com", "Me", true, true, "<div>Me&amp;co</div>", "Me&co"}));
  EXPECT_EQ((*ids)[1], (orvel_source::SendAs{"alias@example.com", "Alias", false, true, "", ""}));
  EXPECT_EQ((*ids)[2], (orvel_source::SendAs{"pending@example.com", "", false, false, "", ""}));
  EXPECT_EQ(server_.seen().back().param("fields").has_value(), true);

  server_.add_message("m5", "t5", {"INBOX"},
                      "Message-ID: <abc@example.com>\r\nSubject: Plans\r\nReply-To: Boss <boss@example.com>\r\n\r\nbody");
  auto headers = run(g->compose_headers("acct7:g:m:m5"));
  ASSERT_TRUE(headers) << headers.error();
  EXPECT_EQ(headers->mid, "abc@example.com");
  EXPECT_EQ(headers->subject, "Plans");
  EXPECT_EQ(headers->reply_to, (std::vector<std::string>{"Boss <boss@example.com>"}));
}

TEST_F(GmailSend, ADraftCopyIsCheckedFoundAndToldApartFromOneSentElsewhere) {
  using orvel_source::DraftCheck;
  using orvel_source::DraftCopy;
  const std::string head = "Message-ID: <d1@example.com>\r\nX-Orvel-Draft-Revision: 3\r\nSubject: s\r\n\r\n";
  server_.add_message("m1", "t1", {"DRAFT"}, head + "body");
  server_.add_draft("r1", "m1");
  auto g = gmail();
  const DraftCopy copy{"r1", "acct7:g:m:m1"};

  struct Case {
    const char* name;
    DraftCopy copy;
    std::optional<std::string_view> revision;
    DraftCheck want;
  };
  const Case cases[] = {
      {"same copy", copy, "3", DraftCheck::Same{}},
      {"any revision", copy, std::nullopt, DraftCheck::Same{}},
      {"another revision", copy, "2", DraftCheck::Changed{"acct7:g:m:m1", 1700000000000}},
      {"another message", {"r1", "acct7:g:m:m0"}, "3", DraftCheck::Changed{"acct7:g:m:m1", 1700000000000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(g->check_draft(c.copy, "<d1@example.com>", c.revision));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }

  auto found = run(g->find_draft("<d1@example.com>", std::optional<std::string_view>("3")));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, copy);
  EXPECT_EQ(*run(g->find_draft("<d1@example.com>", std::optional<std::string_view>("9"))), std::nullopt);
  EXPECT_EQ(*run(g->draft_of("acct7:g:m:m1")), copy);
  EXPECT_EQ(*run(g->stored_mid("acct7:g:m:m1")), "d1@example.com");

  // Gone as a draft: sent from elsewhere when its message carries SENT.
  ASSERT_TRUE(run(g->delete_draft("r1")));
  EXPECT_EQ(*run(g->check_draft(copy, "<d1@example.com>", "3")), DraftCheck(DraftCheck::Deleted{}));
  server_.add_message("m2", "t1", {"SENT"}, head + "body");
  EXPECT_EQ(*run(g->check_draft(copy, "<d1@example.com>", "3")), DraftCheck(DraftCheck::SentElsewhere{}));
  const std::vector<std::string> mids{"<d1@example.com>"};
  auto elsewhere = run(g->sent_elsewhere({}, mids, {}, std::nullopt));
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  EXPECT_EQ(*elsewhere, (orvel_source::SentCopy{"acct7:g:m:m2", false}));
}

TEST_F(GmailSend, SentMailOfTheSameSubjectRecipientsAndTimeIsAMaybeSentElsewhere) {
  // Submitted at 00:30 UTC on 6 March 2024; the search reaches back to the 5th.
  constexpr int64_t kSubmitted = 1709685000000;
  constexpr int64_t kDay = 86'400'000;
  const std::string head = "To: Ann <ann@example.org>, bob@example.org\r\nSubject: Figures for March\r\n\r\n";
  server_.add_message("s-old", "t1", {"SENT"}, head + "a", kSubmitted - 2 * kDay);
  server_.add_message("s-one", "t2", {"SENT"}, head + "b", kSubmitted - kDay / 2);
  server_.add_message("s-two", "t3", {"SENT"}, head + "c", kSubmitted + 60'000);
  server_.add_message("inbox", "t4", {"INBOX"}, head + "d", kSubmitted + 120'000);
  server_.add_message("s-mid", "t5", {"SENT"}, "Message-ID: <x1@example.com>\r\n" + head + "e", kSubmitted - 3 * kDay);
  auto g = gmail();
  using orvel_source::SentCopy;
  using orvel_source::SentLook;
  struct Case {
    const char* name;
    std::vector<std::string> mids;
    std::vector<SentLook> looks;
    std::optional<SentCopy> want;
  };
  const std::vector<std::string> both{"ann@example.org", "bob@example.org"};
  const std::vector<Case> cases = {
      {"the newest sent match", {}, {{"Figures for March", both, kSubmitted}}, SentCopy{"acct7:g:m:s-two", true}},
      {"one recipient is enough to name", {}, {{"Figures for March", {"bob@example.org"}, kSubmitted}},
       SentCopy{"acct7:g:m:s-two", true}},
      {"a Message-ID found first is certain", {"<x1@example.com>"}, {{"Figures for March", both, kSubmitted}},
       SentCopy{"acct7:g:m:s-mid", false}},
      {"another subject", {}, {{"Figures for April", both, kSubmitted}}, std::nullopt},
      {"another recipient", {}, {{"Figures for March", {"carl@example.org"}, kSubmitted}}, std::nullopt},
      {"sent long before", {}, {{"Figures for March", both, kSubmitted + 10 * kDay}}, std::nullopt},
      {"a quote in the subject is never searched", {}, {{"Figures \"for\" March", both, kSubmitted}}, std::nullopt},
      {"no recipients", {}, {{"Figures for March", {}, kSubmitted}}, std::nullopt},
      {"an empty recipient", {}, {{"Figures for March", {"ann@example.org", ""}, kSubmitted}}, std::nullopt},
      {"a skipped look before a good one", {}, {{"a\r\nb", both, kSubmitted}, {"Figures for March", both, kSubmitted}},
       SentCopy{"acct7:g:m:s-two", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t asked = server_.calls("/messages").size();
    auto got = run(g->sent_elsewhere({}, c.mids, c.looks, std::nullopt));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
    // A look that cannot be searched for as it is never reaches the server.
    const std::string_view name = c.name;
    if (name.starts_with("a quote") || name.starts_with("no recip") || name.starts_with("an empty")) {
      EXPECT_EQ(server_.calls("/messages").size(), asked);
    }
  }
  // The search the day before: "after:2024/03/05".
  bool dated = false;
  for (const auto& r : server_.seen())
    dated |= form_decoded(r.param("q").value_or("")).find("after:2024/03/05") != std::string::npos;
  EXPECT_TRUE(dated);
}

}  // namespace
}  // namespace source_gmail::stand_in
