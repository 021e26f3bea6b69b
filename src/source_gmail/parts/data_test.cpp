#include "source_gmail/parts/data.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "source_gmail/parts/testing.hpp"
#include "source_gmail/parts/thread.hpp"

namespace source_gmail::parts {
namespace {

using testing::b64;
using testing::container;
using testing::FakeGmail;
using testing::leaf;

std::string bytes_text(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

template <class T>
bool holds(const SourceError& e) {
  return std::holds_alternative<T>(e.v);
}

TEST(PartData, DataMasksAskForDataOnTheChosenLevels) {
  EXPECT_EQ(data_mask(0, {0}), "id,threadId,payload(partId,body(data,attachmentId))");
  EXPECT_EQ(data_mask(2, {1}), "id,threadId,payload(partId,parts(partId,body(data,attachmentId),parts(partId)))");
  EXPECT_EQ(data_mask(1, {}), "id,threadId,payload(partId,parts(partId))");
  EXPECT_EQ(data_mask(0, {3}), "id,threadId,payload(partId)");
}

TEST(PartData, AnswerLimits) {
  EXPECT_EQ(data_limit(0), 32768u);
  EXPECT_EQ(data_limit(12566527), 25165822u);
  EXPECT_EQ(data_limit(12566528), 25165824u);
  EXPECT_EQ(data_limit(UINT64_MAX), 25165824u);
  EXPECT_EQ(attachment_limit(0), 16384u);
  EXPECT_EQ(attachment_limit(1), 16388u);
  EXPECT_EQ(attachment_limit(3), 16388u);
  EXPECT_EQ(attachment_limit(4), 16392u);
  EXPECT_EQ(attachment_limit(UINT64_MAX), UINT64_MAX);
}

TEST(PartData, AttachmentKeys) {
  EXPECT_TRUE(attachment_key("ANGjdJ-_=x"));
  EXPECT_TRUE(attachment_key(std::string(4096, 'a')));
  EXPECT_FALSE(attachment_key(std::string(4097, 'a')));
  EXPECT_FALSE(attachment_key(""));
  EXPECT_FALSE(attachment_key("a.b"));
  EXPECT_FALSE(attachment_key("a/b"));
}

TEST(PartData, Base64url) {
  EXPECT_EQ(base64url("aGk", "aGk"), std::optional<Bytes>(Bytes{std::byte('h'), std::byte('i')}));
  EXPECT_EQ(base64url("aGk=", "aGk="), std::optional<Bytes>(Bytes{std::byte('h'), std::byte('i')}));
  EXPECT_FALSE(base64url("aGk==", "aGk=="));
  EXPECT_FALSE(base64url("a+b/", "a+b/"));
  EXPECT_FALSE(base64url("aGl", "aGl"));  // stray bits
  EXPECT_EQ(base64url("", ""), std::optional<Bytes>(Bytes{}));
}

TEST(PartData, BodiesKeepTheLastOfARepeatedPartId) {
  Node a = leaf("1", "text/plain", "first");
  Node b = leaf("1", "text/plain", "second");
  Node none = leaf("2", "text/plain", std::nullopt);
  auto map = bodies(container("", "multipart/mixed", {a, b, none}));
  ASSERT_EQ(map.size(), 1u);
  // Later siblings are taken first, so the first child is reached last.
  EXPECT_EQ(map.at("1").data, a.body.data);
}

class PartBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = orvel_core::task::Runtime::build(orvel_core::task::RuntimeOptions{});
    ASSERT_TRUE(built);
    rt_ = std::move(*built);
    Node attached = leaf("1", "application/pdf", std::nullopt, {}, "a.pdf");
    attached.body.size = 3;
    attached.body.attachment_id = "att_pdf";
    gmail_.messages["m1"] = container("", "multipart/mixed", {leaf("0", "text/plain", "abc"), attached,
                                                               leaf("2", "text/plain", std::nullopt)});
    gmail_.attachments["att_pdf"] = b64("PDF") + "==";
  }
  Result<Bytes> bytes(std::string_view address, std::uint64_t limit = 100, std::string_view id = "m1") {
    return rt_->block_on(part_bytes(gmail_, id, address, limit));
  }
  std::unique_ptr<orvel_core::task::Runtime> rt_;
  FakeGmail gmail_;
};

TEST_F(PartBytes, FetchesInlineDataByLevelAndAttachmentsByKey) {
  auto inline_part = bytes("gpart:0");
  ASSERT_TRUE(inline_part);
  EXPECT_EQ(bytes_text(*inline_part), "abc");
  ASSERT_EQ(gmail_.asked.size(), 2u);
  EXPECT_EQ(gmail_.asked[0].limit, 4194304u);
  EXPECT_EQ(gmail_.asked[1].fields, data_mask(1, {1}));
  EXPECT_EQ(gmail_.asked[1].limit, 2 * 100 + 32768u);

  gmail_.asked.clear();
  auto attached = bytes("gpart:1");
  ASSERT_TRUE(attached);
  EXPECT_EQ(bytes_text(*attached), "PDF");
  ASSERT_EQ(gmail_.asked.size(), 2u);
  EXPECT_EQ(gmail_.asked[1].path, "messages/m1/attachments/att_pdf");
  EXPECT_EQ(gmail_.asked[1].limit, attachment_limit(100));

  auto empty = bytes("gpart:2");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(PartBytes, RefusesWhatItCannotAddress) {
  struct Case {
    std::string address;
    std::string id;
    std::uint64_t limit;
    int want;  // 0 Gone, 1 Protocol, 2 Limit
  };
  std::vector<Case> cases = {
      {"gpart:", "m1", 100, 0},
      {"gpart:" + std::string(129, '1'), "m1", 100, 0},
      {"GPART:0", "m1", 100, 0},
      {"gpart:0,1", "m1", 100, 0},
      {"gpart:.", "m1", 100, 0},
      {"gpart:9", "m1", 100, 0},
      {"gpart:0", "", 100, 1},
      {"gpart:0", "m.1", 100, 1},
      {"gpart:0", std::string(513, 'm'), 100, 1},
      {"gpart:0", "m1", 2, 2},  // declared 3
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " " + c.id);
    auto r = bytes(c.address, c.limit, c.id);
    ASSERT_FALSE(r);
    bool want = c.want == 0   ? holds<SourceError::Gone>(r.error())
                : c.want == 1 ? holds<SourceError::Protocol>(r.error())
                              : holds<SourceError::Limit>(r.error());
    EXPECT_TRUE(want);
  }
  // The address is checked before the message id.
  auto both = bytes("gpart:", 100, "m.1");
  ASSERT_FALSE(both);
  EXPECT_TRUE(holds<SourceError::Gone>(both.error()));
}

TEST_F(PartBytes, DecodedBytesOverTheLimitOrBadDataFail) {
  // Declared within the limit, decoded one byte over it.
  gmail_.messages["m1"].parts[0].body.size = 1;
  auto over = bytes("gpart:0", 2);
  ASSERT_FALSE(over);
  EXPECT_TRUE(holds<SourceError::Limit>(over.error()));
  gmail_.messages["m1"].parts[0].body.data = "a+bc";
  auto bad = bytes("gpart:0");
  ASSERT_FALSE(bad);
  auto* p = std::get_if<SourceError::Provider>(&bad.error().v);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->value.reason, "partData");
}

TEST_F(PartBytes, ThreadMaterializationKeepsEachMessagesOutcome) {
  gmail_.messages["a"] = leaf("", "text/plain", "first");
  gmail_.messages["c"] = leaf("", "text/plain", std::string(100, 'x'));
  gmail_.threads["t1"] = {"a", "b", "c"};  // b has no payload
  auto r = rt_->block_on(materialize_thread(gmail_, "t1", 150));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].first, "a");
  ASSERT_TRUE((*r)[0].second);
  EXPECT_EQ((*r)[0].second->at(0).text->text, "first");
  EXPECT_EQ((*r)[1].first, "b");
  ASSERT_FALSE((*r)[1].second);
  EXPECT_TRUE(holds<SourceError::Protocol>((*r)[1].second.error()));
  // 100 raw and 100 text bytes exceed 150: this message alone fails.
  ASSERT_FALSE((*r)[2].second);
  EXPECT_TRUE(holds<SourceError::Limit>((*r)[2].second.error()));
  ASSERT_EQ(gmail_.asked.size(), 1u);
  EXPECT_EQ(gmail_.asked[0].path, "threads/t1");
  EXPECT_EQ(gmail_.asked[0].fields, "messages(id,threadId,payload)");
  EXPECT_EQ(gmail_.asked[0].limit, 25165824u);
  EXPECT_EQ(gmail_.asked[0].units, 120u);

  // A budget used by one message is not taken from the next.
  gmail_.threads["t2"] = {"c", "c"};
  auto again = rt_->block_on(materialize_thread(gmail_, "t2", 1000));
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)[0].second);
  EXPECT_TRUE((*again)[1].second);
}

TEST_F(PartBytes, ThreadMaterializationFailsWhole) {
  for (std::string id : std::vector<std::string>{"", "t.1", std::string(513, 't')}) {
    auto r = rt_->block_on(materialize_thread(gmail_, id, 100));
    ASSERT_FALSE(r);
    EXPECT_TRUE(holds<SourceError::Protocol>(r.error()));
  }
  EXPECT_TRUE(gmail_.asked.empty());
  gmail_.failures["threads/t9"] = SourceError(SourceError::Limit{});
  auto r = rt_->block_on(materialize_thread(gmail_, "t9", 100));
  ASSERT_FALSE(r);
  EXPECT_TRUE(holds<SourceError::Limit>(r.error()));
  auto empty = rt_->block_on(materialize_thread(gmail_, "t0", 100));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace source_gmail::parts
