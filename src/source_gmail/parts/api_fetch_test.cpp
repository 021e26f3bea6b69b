#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "orvel_core/task/runtime.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/http/stand_in_http.hpp"
#include "source_gmail/parts/data.hpp"
#include "source_gmail/parts/materialize.hpp"
#include "source_gmail/parts/testing.hpp"
#include "source_gmail/parts/thread.hpp"

namespace source_gmail::parts {
namespace {

using namespace std::chrono_literals;
using source_gmail::testing::MemoryVault;
using source_gmail::testing::ScriptedHttp;

constexpr std::string_view kApiBase = "https://gmail.googleapis.com/gmail/v1/users/me/";

class PartsOverApi : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = orvel_core::task::Runtime::build(orvel_core::task::RuntimeOptions{});
    ASSERT_TRUE(built);
    rt_ = std::move(*built);
    config_ = std::filesystem::path(::testing::TempDir()) / ("gmail-parts-client-" + std::to_string(::getpid()) + ".env");
    std::ofstream(config_) << "GOOGLE_CLIENT_ID=123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com"
                           << "\nGOOGLE_CLIENT_SECRET=s\nGOOGLE_REDIRECT_URI=http://127.0.0.1:38921/v1/oauth/cb\n";
    auto endpoints = oauth::Endpoints::make(std::nullopt);
    ASSERT_TRUE(endpoints);
    api_ = http::Api::assemble(std::move(*endpoints), http_, oauth::ClientConfig(oauth::ClientConfig::File{config_}),
                               oauth::Access{orvel_core::SecretText("token"), http::Clock::now() + 1h},
                               std::make_shared<MemoryVault>("1//refresh"));
  }
  void TearDown() override { std::filesystem::remove(config_); }

  std::unique_ptr<orvel_core::task::Runtime> rt_;
  std::filesystem::path config_;
  std::shared_ptr<ScriptedHttp> http_ = std::make_shared<ScriptedHttp>();
  std::shared_ptr<http::Api> api_;
};

TEST_F(PartsOverApi, AThreadIsReadOnceAndOnlyMissingBodiesFetched) {
  http_->answer(200, R"({"messages":[
      {"id":"a1","threadId":"t1","payload":{"partId":"","mimeType":"text/plain","filename":"",
        "headers":[{"name":"Content-Type","value":"text/plain; charset=UTF-8"}],
        "body":{"size":5,"data":")" + testing::b64("first") + R"("}}},
      "not a message",
      {"id":"b2","threadId":"t1","payload":{"partId":"","mimeType":"text/plain","filename":"",
        "body":{"size":6,"attachmentId":"ANGjdJ_b"}}}]})");
  http_->answer(200, R"({"size":6,"data":")" + testing::b64("second") + R"("})");
  auto r = rt_->block_on(materialize_thread(api_, "t1", 16777216));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].first, "a1");
  ASSERT_TRUE((*r)[0].second);
  EXPECT_EQ((*r)[0].second->at(0).text->text, "first");
  EXPECT_EQ((*r)[1].first, "b2");
  ASSERT_TRUE((*r)[1].second);
  EXPECT_EQ((*r)[1].second->at(0).text->text, "second");
  auto sent = http_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].url, std::string(kApiBase) +
                             "threads/t1?format=full&fields=messages%28id%2CthreadId%2Cpayload%29");
  EXPECT_EQ(sent[0].answer_limit, 25165824u);
  EXPECT_EQ(sent[1].url, std::string(kApiBase) + "messages/b2/attachments/ANGjdJ_b?fields=data%2Csize");
}

TEST_F(PartsOverApi, PartBytesReadTheStructureThenTheData) {
  http_->answer(200, R"({"id":"m1","threadId":"m1","payload":{"partId":"","parts":[
      {"partId":"0","body":{"size":3}}]}})");
  http_->answer(200, R"({"id":"m1","payload":{"partId":"","parts":[{"partId":"0","body":{"data":")" +
                         testing::b64("abc") + R"("}}]}})");
  auto r = rt_->block_on(part_bytes(api_, "m1", "gpart:0", 100));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->data()), r->size()), "abc");
  ASSERT_EQ(http_->sent().size(), 2u);
  EXPECT_EQ(http_->sent()[0].answer_limit, 4194304u);
}

TEST_F(PartsOverApi, AMisfitAnswerFailsTheMaterialization) {
  http_->answer(200, R"({"id":"m1","payload":{"partId":7}})");
  auto r = rt_->block_on(materialize(std::nullopt, api_, "m1", kComplex, 1000, true, false));
  ASSERT_FALSE(r);
  auto* p = std::get_if<SourceError::Provider>(&r.error().v);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p->value.message().find("payload.partId"), std::string::npos) << p->value.message();
}

}  // namespace
}  // namespace source_gmail::parts
