#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "source_gmail/gmail.hpp"
#include "source_gmail/gmail_testing.hpp"

namespace source_gmail {
namespace point_cases {

const SourceError kGone{SourceError::Gone{}};
const SourceError kProtocol{SourceError::Protocol{}};
const SourceError kLimit{SourceError::Limit{}};
const SourceError kUnsupported{SourceError::Unsupported{}};
const SourceError kUncertain{SourceError::Uncertain{}};
const SourceError kAuthorization{SourceError::Authorization{}};
constexpr std::string_view kNotFound =
    R"({"error":{"code":404,"message":"Requested entity was not found.","status":"NOT_FOUND"}})";

// Keeps every write it is given; fails them all when told to.
class KeptSink final : public orvel_source::PartSink {
 public:
  orvel_source::Pending<void> write(std::span<const std::byte> bytes) override {
    writes.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (refuse) co_return orvel_core::Err(SourceError(SourceError::Limit{}));
    co_return orvel_core::Result<void, SourceError>();
  }
  std::vector<std::string> writes;
  bool refuse = false;
};

// A message in the metadata form, with a Message-ID header when one is given.
std::string metadata(std::string_view id, std::string_view labels,
                     std::optional<std::string_view> message_id = "<abc@mail.example>",
                     std::string_view thread = "t1") {
  std::string headers =
      R"({"name":"Subject","value":"Hello"},{"name":"From","value":"ann@example.com"},)"
      R"({"name":"Content-Type","value":"text/plain; charset=UTF-8"})";
  if (message_id)
    headers += R"(,{"name":"Message-ID","value":")" + std::string(*message_id) + R"("})";
  return R"({"id":")" + std::string(id) + R"(","threadId":")" + std::string(thread) +
         R"(","labelIds":[)" + std::string(labels) +
         R"(],"historyId":"80","internalDate":"1700000000000","snippet":"hi","sizeEstimate":900,)"
         R"("payload":{"mimeType":"text/plain","filename":"","headers":[)" +
         headers + "]}}";
}

// A whole message with its data: a plain text part "gpart:0" reading
// "hello" and an attachment "gpart:1" held apart.
std::string whole(std::string_view id) {
  return R"({"id":")" + std::string(id) +
         R"(","threadId":"t1","payload":{"partId":"","mimeType":"multipart/mixed",)"
         R"("headers":[{"name":"Content-Type","value":"multipart/mixed; boundary=x"}],"body":{"size":0},)"
         R"("parts":[{"partId":"0","mimeType":"text/plain","filename":"",)"
         R"("headers":[{"name":"Content-Type","value":"text/plain; charset=UTF-8"}],)"
         R"("body":{"size":5,"data":"aGVsbG8"}},)"
         R"({"partId":"1","mimeType":"application/pdf","filename":"a.pdf",)"
         R"("headers":[{"name":"Content-Disposition","value":"attachment; filename=a.pdf"}],)"
         R"("body":{"size":3,"attachmentId":"ANG1"}}]}})";
}

// A whole message with its data: the same text as plain text ("gpart:0")
// and as HTML ("gpart:1").
std::string alternative(std::string_view id) {
  return R"({"id":")" + std::string(id) +
         R"(","threadId":"t1","payload":{"partId":"","mimeType":"multipart/alternative",)"
         R"("headers":[{"name":"Content-Type","value":"multipart/alternative; boundary=x"}],"body":{"size":0},)"
         R"("parts":[{"partId":"0","mimeType":"text/plain","filename":"",)"
         R"("headers":[{"name":"Content-Type","value":"text/plain; charset=UTF-8"}],)"
         R"("body":{"size":5,"data":"aGVsbG8"}},)"
         R"({"partId":"1","mimeType":"text/html","filename":"",)"
         R"("headers":[{"name":"Content-Type","value":"text/html; charset=UTF-8"}],)"
         R"("body":{"size":12,"data":"PGI-aGVsbG88L2I-"}}]}})";
}

// The tag of each change, in order.
std::vector<std::string> tags(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes)
    out.push_back(
        std::visit([](const auto& v) { return std::string(std::decay_t<decltype(v)>::tag); }, c.v));
  return out;
}

class GmailPoint : public testing::GmailFixture {
 protected:
  void SetUp() override {
    GmailFixture::SetUp();
    api_->verified_address = "me@example.com";
  }
  void listing(std::string_view body) { http_->answer(200, std::string(body)); }
  SourceResult<orvel_source::PartWrite> hydrate(Gmail& g, std::string part, uint64_t limit,
                                                KeptSink& sink) {
    return run(g.hydrate(orvel_source::PartRequest{"acct7:g:m:m1", std::move(part), limit}, sink));
  }
};

TEST_F(GmailPoint, EntriesOfAnotherFormNeverReachTheServer) {
  auto g = gmail();
  KeptSink sink;
  using Op = std::function<SourceError(std::string)>;
  auto failed = [](auto r) { return r ? SourceError() : r.error(); };
  const std::vector<std::pair<const char*, Op>> ops = {
      {"hydrate",
       [&](std::string e) {
         return failed(run(g->hydrate({e, "gpart:0", 100}, sink)));
       }},
      {"fetch_part",
       [&](std::string e) {
         return failed(run(g->fetch_part({e, "gpart:1", 100}, sink)));
       }},
      {"raw_message", [&](std::string e) { return failed(run(g->raw_message(e, 100))); }},
      {"reread", [&](std::string e) { return failed(run(g->reread(e))); }},
      {"probe",
       [&](std::string e) {
         return failed(run(g->probe({{{e, "hint"}}, "options"})));
       }},
      {"materialize_sized",
       [&](std::string e) {
         return failed(run(g->materialize_sized(e, "gmail-manifest", 1 << 20, {}, false)));
       }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    EXPECT_EQ(op("acct8:g:m:m1"), kGone);
    EXPECT_EQ(op("acct7:g:l:INBOX"), kGone);
    EXPECT_EQ(op("acct7:g:m:bad id"), kProtocol);
    EXPECT_EQ(op("acct7:g:m:"), kProtocol);
  }
  EXPECT_TRUE(http_->sent().empty());
  EXPECT_TRUE(sink.writes.empty());
  EXPECT_EQ(api_->read_permits.available_permits(), 3u);
}

TEST_F(GmailPoint, TheIdentityCheckComesFirst) {
  auto g = gmail("you@example.com");
  KeptSink sink;
  EXPECT_EQ(run(g->hydrate({"acct7:g:m:m1", "gpart:0", 100}, sink)).error(), kAuthorization);
  EXPECT_EQ(run(g->fetch_part({"acct7:g:m:m1", "gpart:1", 100}, sink)).error(), kAuthorization);
  EXPECT_EQ(run(g->raw_message("acct7:g:m:m1", 100)).error(), kAuthorization);
  EXPECT_EQ(run(g->reread("acct7:g:m:m1")).error(), kAuthorization);
  EXPECT_EQ(run(g->find_mail("<abc@mail.example>", "acct7:g:l:INBOX")).error(), kAuthorization);
  EXPECT_EQ(run(g->probe({{{"acct7:g:m:m1", std::nullopt}}, std::nullopt})).error(),
            kAuthorization);
  EXPECT_TRUE(http_->sent().empty());
  EXPECT_EQ(api_->read_permits.available_permits(), 3u);
}

TEST_F(GmailPoint, HydrateWritesThePartOnceWhole) {
  auto g = gmail();
  // Exactly the limit is taken.
  http_->answer(200, whole("m1"));
  KeptSink sink;
  auto r = hydrate(*g, "gpart:0", 5, sink);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (orvel_source::PartWrite{"hello", 5, false}));
  EXPECT_EQ(sink.writes, (std::vector<std::string>{"hello"}));
  auto sent = http_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].url.find("/messages/m1?format=full&fields=id%2CthreadId%2Cpayload"),
            std::string::npos)
      << sent[0].url;
  EXPECT_EQ(api_->read_permits.available_permits(), 3u);

  // One byte less than the content: nothing is written.
  http_->answer(200, whole("m1"));
  KeptSink short_sink;
  auto over = hydrate(*g, "gpart:0", 4, short_sink);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kLimit);
  EXPECT_TRUE(short_sink.writes.empty());
}

TEST_F(GmailPoint, HydrateRefusesPartsItCannotGive) {
  auto g = gmail();
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a part the message does not have", "gpart:9"},
      {"a part without content", "gpart:1"},
      {"a part id of another form", "0"},
  };
  for (const auto& [name, part] : cases) {
    SCOPED_TRACE(name);
    http_->answer(200, whole("m1"));
    KeptSink sink;
    auto r = hydrate(*g, part, 1 << 20, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kUnsupported);
    EXPECT_TRUE(sink.writes.empty());
  }
}

TEST_F(GmailPoint, HydratePassesFailuresOn) {
  auto g = gmail();
  http_->answer(200, whole("m1"));
  KeptSink sink;
  sink.refuse = true;
  auto refused = hydrate(*g, "gpart:0", 100, sink);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kLimit);
  EXPECT_EQ(sink.writes.size(), 1u);

  http_->answer(404, std::string(kNotFound));
  KeptSink other;
  auto deleted = hydrate(*g, "gpart:0", 100, other);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(gone(deleted.error())) << deleted.error();
  EXPECT_EQ(api_->read_permits.available_permits(), 3u);
}

TEST_F(GmailPoint, MaterializeSizedPlansItsReads) {
  auto g = gmail();
  api_->tracing = true;
  struct Case {
    const char* name;
    std::optional<uint32_t> size;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"no estimate", std::nullopt, "reader_plan=bounded-full size_estimate=unknown\n"},
      {"at the bound", 262'144, "reader_plan=bounded-full size_estimate=262144\n"},
      {"above it", 262'145, "reader_plan=targeted size_estimate=262145\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_ = std::make_shared<testing::ScriptedHttp>();
    GmailFixture::SetUp();
    api_->verified_address = "me@example.com";
    api_->tracing = true;
    // The whole message; or its structure, then its text bodies.
    http_->answer(200, alternative("m1"));
    http_->answer(200, alternative("m1"));
    ::testing::internal::CaptureStderr();
    auto r =
        run(gmail()->materialize_sized("acct7:g:m:m1", "gmail-complex", 1 << 20, c.size, true));
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(log.find(c.line), 0u) << log;
    auto sent = http_->sent();
    ASSERT_FALSE(sent.empty());
    const bool whole_first =
        sent[0].url.find("fields=id%2CthreadId%2Cpayload&") != std::string::npos ||
        sent[0].url.ends_with("fields=id%2CthreadId%2Cpayload");
    EXPECT_EQ(whole_first, std::string_view(c.line).find("bounded-full") != std::string_view::npos)
        << sent[0].url;
    TearDown();
  }
}

TEST_F(GmailPoint, MaterializeSizedInTheBackgroundLooksAtTheMessageFirst) {
  auto g = gmail();
  api_->tracing = false;
  http_->answer(200, metadata("m1", R"("INBOX")"));
  http_->answer(
      200,
      R"({"id":"m1","threadId":"t1","payload":{"partId":"","mimeType":"text/plain",)"
      R"("filename":"","headers":[{"name":"Content-Type","value":"text/plain; charset=UTF-8"}],)"
      R"("body":{"size":5,"data":"aGVsbG8"}}})");
  ::testing::internal::CaptureStderr();
  auto r =
      run(g->materialize_sized("acct7:g:m:m1", "gmail-manifest", 1 << 20, std::nullopt, false));
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].text->text, "hello");
  EXPECT_EQ(log.find("reader_plan="), std::string::npos);
  auto sent = http_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].url.find("/messages/m1?format=metadata"), std::string::npos) << sent[0].url;
  // A single plain root is read with its data in one request.
  EXPECT_NE(sent[1].url.find("/messages/m1?format=full&fields=id%2CthreadId%2Cpayload%28"),
            std::string::npos)
      << sent[1].url;

  // With an estimate the message is not looked at first.
  http_->answer(200, alternative("m1"));  // the structure
  http_->answer(200, alternative("m1"));  // the text bodies
  auto given = run(g->materialize_sized("acct7:g:m:m1", "gmail-manifest", 1 << 20, 900, false));
  ASSERT_TRUE(given) << given.error();
  sent = http_->sent();
  ASSERT_EQ(sent.size(), 4u);
  for (size_t i = 2; i < sent.size(); ++i)
    EXPECT_EQ(sent[i].url.find("format=metadata"), std::string::npos);

  http_->answer(404, std::string(kNotFound));
  auto deleted =
      run(g->materialize_sized("acct7:g:m:m1", "gmail-manifest", 1 << 20, std::nullopt, false));
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(gone(deleted.error()));
  EXPECT_EQ(api_->read_permits.available_permits(), 3u);
}

TEST_F(GmailPoint, FetchPartWritesTheBytesOnce) {
  auto g = gmail();
  http_->answer(200, whole("m1"));  // the structure
  http_->answer(200, R"({"size":3,"data":"YWJj"})");
  KeptSink sink;
  auto r = run(g->fetch_part({"acct7:g:m:m1", "gpart:1", 3}, sink));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->written, 3u);
  EXPECT_FALSE(r->text);
  EXPECT_EQ(sink.writes, (std::vector<std::string>{"abc"}));
  auto sent = http_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].url.find("/messages/m1/attachments/ANG1?"), std::string::npos) << sent[1].url;

  // Larger than the limit: refused before its bytes are read.
  http_->answer(200, whole("m1"));
  KeptSink small;
  auto over = run(g->fetch_part({"acct7:g:m:m1", "gpart:1", 2}, small));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kLimit);
  EXPECT_TRUE(small.writes.empty());
  EXPECT_EQ(http_->sent().size(), 3u);

  http_->answer(200, whole("m1"));
  http_->answer(200, R"({"size":3,"data":"YWJj"})");
  KeptSink refusing;
  refusing.refuse = true;
  auto refused = run(g->fetch_part({"acct7:g:m:m1", "gpart:1", 3}, refusing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kLimit);
  EXPECT_EQ(refusing.writes.size(), 1u);
}

TEST_F(GmailPoint, RawMessageDecodesWithinItsLimit) {
  auto g = gmail();
  struct Case {
    const char* name;
    std::string raw;
    uint64_t limit;
    std::optional<std::string> bytes;  // none: the failure below
    SourceError failure;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", "RnJvbTogYQ", 7, "From: a", {}},
      {"padding at the end", "RnJvbTogYQ==", 7, "From: a", {}},
      {"one byte over", "RnJvbTogYQ", 6, std::nullopt, kLimit},
      {"a zero limit and an empty message", "", 0, "", {}},
      {"a zero limit and a message", "YQ", 0, std::nullopt, kLimit},
      {"the standard alphabet", "+/8", 100, std::nullopt, kProtocol},
      {"padding inside", "YQ==YQ", 100, std::nullopt, kProtocol},
      {"not base64 at all", "a", 100, std::nullopt, kProtocol},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_->answer(200, R"({"raw":")" + c.raw + R"("})");
    auto r = run(g->raw_message("acct7:g:m:m1", c.limit));
    if (c.bytes) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->data()), r->size()), *c.bytes);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.failure);
    }
    auto sent = http_->sent();
    ASSERT_EQ(sent.size(), ++n);
    EXPECT_NE(sent.back().url.find("/messages/m1?format=raw&fields=raw"), std::string::npos)
        << sent.back().url;
    EXPECT_EQ(sent.back().answer_limit, c.limit / 3 * 4 + 65'536);
  }
}

TEST_F(GmailPoint, RawMessageSizesItsAnswerFromTheLimit) {
  auto g = gmail();
  for (uint64_t limit : {uint64_t{67'108'864}, uint64_t{4'194'304}, ~uint64_t{0}}) {
    SCOPED_TRACE(limit);
    http_->answer(200, R"({"raw":"YQ"})");
    ASSERT_TRUE(run(g->raw_message("acct7:g:m:m1", limit)));
  }
  auto sent = http_->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].answer_limit, 89'478'484u + 65'536u);
  EXPECT_EQ(sent[1].answer_limit, 5'592'404u + 65'536u);
  // Too large to grow: the largest limit there is.
  EXPECT_EQ(sent[2].answer_limit, ~uint64_t{0});
}

TEST_F(GmailPoint, RereadGivesTheMessageAsNewAndLeavesTheEntriesAlone) {
  ReplicaEntry known;
  known.id = "acct7:g:m:m1";
  known.labels = {"acct7:g:l:INBOX"};
  known.history = 12;
  auto g = Gmail::make(api_, "acct7", std::nullopt, {known});
  http_->answer(200, metadata("m1", R"("INBOX","STARRED")"));
  auto r = run(g->reread("acct7:g:m:m1"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tags(*r), (std::vector<std::string>{"RemoveEntry", "Collection", "Collection",
                                                "Conversation", "Entry", "Headers"}));
  EXPECT_EQ((*r)[0], Change(Change::RemoveEntry{"acct7:g:m:m1"}));
  auto* e = std::get_if<Change::Entry>(&(*r)[4].v);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->value.boxes, (std::vector<std::string>{"acct7:g:l:INBOX", "acct7:g:l:STARRED"}));
  EXPECT_TRUE(e->value.starred);
  EXPECT_NE(sent_url(0).find("/messages/m1?format=metadata"), std::string::npos);
  {
    auto held = run(g->entries.lock());
    ASSERT_EQ(held->size(), 1u);
    EXPECT_EQ(held->at("acct7:g:m:m1"), known);
  }
  auto labels = run(g->known_labels.lock());
  EXPECT_EQ(*labels, (std::set<std::string>{"INBOX", "STARRED"}));
}

TEST_F(GmailPoint, RereadOfADeletedMessagePassesTheFailureOn) {
  auto g = gmail();
  http_->answer(404, std::string(kNotFound));
  auto r = run(g->reread("acct7:g:m:m1"));
  ASSERT_FALSE(r);
  auto* p = std::get_if<SourceError::Provider>(&r.error().v);
  ASSERT_NE(p, nullptr) << r.error();
  EXPECT_EQ(p->value.kind, orvel_source::FailureKind::NotFound);
}

TEST_F(GmailPoint, FindMailBringsTheOneMessageIn) {
  for (std::string mid : {"<abc@mail.example>", "abc@mail.example"}) {
    SCOPED_TRACE(mid);
    http_ = std::make_shared<testing::ScriptedHttp>();
    SetUp();
    listing(R"({"messages":[{"id":"m1","threadId":"t1"}]})");
    http_->answer(200, metadata("m1", R"("SENT","UNREAD")"));
    auto r = run(gmail()->find_mail(mid, "acct7:g:l:SENT"));
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    const auto& found = **r;
    EXPECT_EQ(found.entry, "acct7:g:m:m1");
    EXPECT_EQ(found.conversation, "acct7:g:t:t1");
    EXPECT_EQ(tags(found.changes),
              (std::vector<std::string>{"Collection", "Collection", "Conversation", "Entry",
                                        "Headers", "Place"}));
    EXPECT_EQ(
        found.changes.back(),
        Change(Change::Place{"acct7:g:m:m1", {"acct7:g:l:SENT", "acct7:g:l:UNREAD"}, true, false}));
    auto sent = http_->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(
        sent[0].url.find("/messages?q=rfc822msgid%3Aabc%40mail.example&labelIds=SENT&maxResults=2&"
                         "fields=messages%28id%2CthreadId%29%2CnextPageToken"),
        std::string::npos)
        << sent[0].url;
    EXPECT_EQ(sent[0].answer_limit, 65'536u);
    EXPECT_NE(sent[1].url.find("/messages/m1?format=metadata"), std::string::npos);
    TearDown();
  }
}

TEST_F(GmailPoint, FindMailWithNothingFoundGivesNone) {
  for (std::string body : {"{}", R"({"resultSizeEstimate":0})", R"({"messages":[]})"}) {
    SCOPED_TRACE(body);
    listing(body);
    auto r = run(gmail()->find_mail("<abc@mail.example>", "acct7:g:l:SENT"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(http_->sent().size(), 3u);
}

TEST_F(GmailPoint, FindMailRefusesToGuess) {
  struct Case {
    const char* name;
    std::string listed;
    std::optional<std::string> message;  // the candidate's read, when it gets that far
  };
  const std::string one = R"({"messages":[{"id":"m1","threadId":"t1"}]})";
  const std::vector<Case> cases = {
      {"two candidates",
       R"({"messages":[{"id":"m1","threadId":"t1"},{"id":"m2","threadId":"t1"}]})",
       {}},
      {"a further page", R"({"messages":[{"id":"m1","threadId":"t1"}],"nextPageToken":"p2"})", {}},
      {"not in the label", one, metadata("m1", R"("INBOX")")},
      {"no payload", one, R"({"id":"m1","threadId":"t1","labelIds":["SENT"],"historyId":"80"})"},
      {"no Message-ID header", one, metadata("m1", R"("SENT")", std::nullopt)},
      {"another Message-ID", one, metadata("m1", R"("SENT")", "<abc@mail.example.org>")},
      {"another letter case", one, metadata("m1", R"("SENT")", "<ABC@mail.example>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    listing(c.listed);
    if (c.message) http_->answer(200, *c.message);
    auto r = run(gmail()->find_mail("<abc@mail.example>", "acct7:g:l:SENT"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kUncertain);
    EXPECT_EQ(http_->left(), 0u);
  }
}

TEST_F(GmailPoint, FindMailRefusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no-at-sign", "acct7:g:l:SENT"},
      {"<abc@mail.example>", "acct8:g:l:SENT"},
      {"<abc@mail.example>", "acct7:g:m:m1"},
      {"<abc@mail.example>", "acct7:g:l:My Label"},
  };
  for (const auto& [mid, box] : cases) {
    SCOPED_TRACE(mid + " in " + box);
    auto r = run(gmail()->find_mail(mid, box));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kProtocol);
  }
  EXPECT_TRUE(http_->sent().empty());

  // A thread id that is not Gmail's form.
  listing(R"({"messages":[{"id":"m1","threadId":"t1"}]})");
  http_->answer(200, metadata("m1", R"("SENT")", "<abc@mail.example>", "t.1"));
  auto bad_thread = run(gmail()->find_mail("<abc@mail.example>", "acct7:g:l:SENT"));
  ASSERT_FALSE(bad_thread);
  EXPECT_EQ(bad_thread.error(), kProtocol);
}

TEST_F(GmailPoint, ProbeGivesPlacesInTargetOrder) {
  auto g = gmail();
  http_->answer(
      200,
      R"({"id":"m1","threadId":"t1","historyId":"5","labelIds":["INBOX","UNREAD","My Label"]})");
  http_->answer(
      200, R"({"id":"m2","threadId":"t1","historyId":"5","labelIds":["STARRED","INBOX","INBOX"]})");
  http_->answer(200, R"({"id":"m3","threadId":"t1","historyId":"5"})");
  auto r = run(g->probe(
      {{{"acct7:g:m:m1", "h1"}, {"acct7:g:m:m2", std::nullopt}, {"acct7:g:m:m3", std::nullopt}},
       "ignored"}));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, (std::vector<Change>{
                     Change::Place{"acct7:g:m:m1",
                                   {"acct7:g:l:INBOX", "acct7:g:l:UNREAD", "acct7:g:l:My Label"},
                                   true,
                                   false},
                     Change::Place{"acct7:g:m:m2",
                                   {"acct7:g:l:STARRED", "acct7:g:l:INBOX", "acct7:g:l:INBOX"},
                                   false,
                                   true},
                     Change::Place{"acct7:g:m:m3", {}, false, false},
                 }));
  auto sent = http_->sent();
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_NE(sent[i].url.find("/messages/m" + std::to_string(i + 1) +
                               "?format=minimal&fields=id%2CthreadId%2ChistoryId%2ClabelIds"),
              std::string::npos)
        << sent[i].url;

  auto none = run(g->probe({}));
  ASSERT_TRUE(none) << none.error();
  ASSERT_TRUE(*none);
  EXPECT_TRUE((*none)->empty());
}

TEST_F(GmailPoint, ProbeAnswersNoneOnceAMessageIsGone) {
  auto g = gmail();
  const orvel_source::ProbeRequest three{{{"acct7:g:m:m1", std::nullopt},
                                          {"acct7:g:m:m2", std::nullopt},
                                          {"acct7:g:m:m3", std::nullopt}},
                                         std::nullopt};
  http_->answer(200, R"({"id":"m1","threadId":"t1","historyId":"5","labelIds":["INBOX"]})");
  http_->answer(404, std::string(kNotFound));
  auto r = run(g->probe(three));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_EQ(http_->sent().size(), 2u);  // the third is never asked

  // Other failures are the answer; so is an entry of another form after the first.
  http_->answer(200, R"({"id":"someone-else","threadId":"t1","historyId":"5"})");
  auto other = run(g->probe(three));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), kProtocol);
  http_->answer(200, R"({"id":"m1","threadId":"t1","historyId":"5","labelIds":["INBOX"]})");
  auto foreign = run(
      g->probe({{{"acct7:g:m:m1", std::nullopt}, {"acct8:g:m:m2", std::nullopt}}, std::nullopt}));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), kGone);
  EXPECT_EQ(http_->sent().size(), 4u);
}

}  // namespace point_cases
}  // namespace source_gmail
