// The resumable upload's answers one by one, over a scripted HTTP client.

#include "source_gmail/http/upload.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "source_gmail/answers_records.hpp"
#include "source_gmail/http/stand_in_http.hpp"

namespace source_gmail::http {
namespace {

using namespace std::chrono_literals;
using orvel_core::SecretText;
using Kind = TransportFailure::Kind;

constexpr std::string_view kLocation = "https://gmail.googleapis.com/upload/session/1";
const std::string kGrant =
    "{\"access_token\":\"renewed\",\"expires_in\":3599,\"token_type\":\"Bearer\",\"scope\":\"https://"
    "www.googleapis.com/auth/gmail.modify\"}";
const std::string kSent = R"({"id":"m1","threadId":"t1"})";

bool reason_is(const SourceError& e, std::string_view reason) {
  auto* p = std::get_if<SourceError::Provider>(&e.v);
  return p != nullptr && std::string_view(p->value.reason) == reason;
}

class Upload_ : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = orvel_core::task::Runtime::build(orvel_core::task::RuntimeOptions{2, 2});
    ASSERT_TRUE(built.has_value());
    rt_ = std::move(*built);
    config_ = std::filesystem::path(::testing::TempDir()) / ("gmail-upload-" + std::to_string(::getpid()) + ".env");
    std::ofstream(config_) << "GOOGLE_CLIENT_ID=123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com"
                           << "\nGOOGLE_CLIENT_SECRET=s\nGOOGLE_REDIRECT_URI=http://127.0.0.1:38921/v1/oauth/cb\n";
    auto endpoints = oauth::Endpoints::make(std::nullopt);
    ASSERT_TRUE(endpoints);
    api_ = Api::assemble(std::move(*endpoints), http_, oauth::ClientConfig(oauth::ClientConfig::File{config_}),
                         oauth::Access{SecretText("first"), Clock::now() + 1h}, vault_);
    api_->pause = [this](Clock::duration d) -> boost::asio::awaitable<void> {
      pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      co_return;
    };
    api_->write_scope = true;
    api_->writes = true;
  }
  void TearDown() override { std::filesystem::remove(config_); }

  // A small cost, so the account's quota never holds the starts back.
  Result<Id> send(const std::string& message) {
    Upload u{"messages/send", orvel_core::json::Value(orvel_core::json::Object{}),
             std::as_bytes(std::span(message.data(), message.size())), {}, nullptr, 10, false};
    return rt_->block_on(upload<Id>(api_, std::move(u)));
  }
  // The Content-Range of each request to the upload location.
  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    for (const auto& r : http_->sent()) {
      if (r.url != kLocation || r.method != "PUT") continue;
      for (const auto& [k, v] : r.headers)
        if (k == "Content-Range") out.push_back(v);
    }
    return out;
  }

  std::unique_ptr<orvel_core::task::Runtime> rt_;
  std::shared_ptr<testing::ScriptedHttp> http_ = std::make_shared<testing::ScriptedHttp>();
  std::shared_ptr<testing::MemoryVault> vault_ = std::make_shared<testing::MemoryVault>("1//refresh");
  std::filesystem::path config_;
  std::shared_ptr<Api> api_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(Upload_, EachAnswerMovesTheUploadAsItSays) {
  const std::string big(5000000, 'x');
  const std::string small(10, 'y');
  struct Case {
    const char* name;
    const std::string* message;
    std::function<void(testing::ScriptedHttp&)> script;
    std::vector<std::string> ranges;
    std::function<bool(const Result<Id>&)> ok;
  };
  auto located = [](testing::ScriptedHttp& h) { h.answer(200, "", {{"location", std::string(kLocation)}}); };
  auto sent = [](const Result<Id>& r) { return r && r->id == "m1" && r->thread_id == "t1"; };
  auto failed = [](SourceError e) {
    return [e](const Result<Id>& r) { return !r && r.error() == e; };
  };
  const Case cases[] = {
      {"a 308 without range starts over", &big,
       [&](testing::ScriptedHttp& h) {
         located(h);
         h.answer(308, "");
         h.answer(308, "", {{"range", "bytes=0-4194303"}});
         h.answer(201, kSent);
       },
       {"bytes 0-4194303/5000000", "bytes 0-4194303/5000000", "bytes 4194304-4999999/5000000"}, sent},
      {"a range of another form starts over", &big,
       [&](testing::ScriptedHttp& h) {
         located(h);
         h.answer(308, "", {{"range", "bytes=5-999"}});
         h.answer(308, "", {{"range", "bytes=0-+999"}});
         h.answer(200, kSent);
       },
       {"bytes 0-4194303/5000000", "bytes 0-4194303/5000000", "bytes 1000-4195303/5000000"}, sent},
      {"a cut chunk asks where the server stands", &small,
       [&](testing::ScriptedHttp& h) {
         located(h);
         h.fail(Kind::Other, true);
         h.answer(200, kSent);
       },
       {"bytes 0-9/10", "bytes */10"}, sent},
      {"an answer that does not decode", &small,
       [&](testing::ScriptedHttp& h) {
         located(h);
         h.answer(200, "sent, surely");
       },
       {"bytes 0-9/10"}, failed(SourceError::Uncertain{})},
      {"a lost upload location", &small,
       [&](testing::ScriptedHttp& h) {
         located(h);
         h.answer(410, "");
       },
       {"bytes 0-9/10"}, failed(SourceError::Offline{})},
      {"a busy server at the start", &small, [&](testing::ScriptedHttp& h) { h.answer(503, ""); }, {},
       [](const Result<Id>& r) { return !r && reason_is(r.error(), "uploadStart"); }},
      {"a location elsewhere", &small,
       [&](testing::ScriptedHttp& h) { h.answer(200, "", {{"location", "https://elsewhere.example/upload/1"}}); }, {},
       failed(SourceError::Protocol{})},
      {"a second refused token at the start", &small,
       [&](testing::ScriptedHttp& h) {
         h.answer(401, "");
         h.answer(200, kGrant);
         h.answer(401, "");
       },
       {}, failed(SourceError::SendRejected{orvel_source::SendFailure::SignInNeeded{}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_ = std::make_shared<testing::ScriptedHttp>();
    api_->http = http_;
    pauses_.clear();
    c.script(*http_);
    auto got = send(*c.message);
    EXPECT_TRUE(c.ok(got)) << (got ? std::string("sent") : got.error().message());
    EXPECT_EQ(ranges(), c.ranges);
    EXPECT_EQ(http_->left(), 0u);
  }
}

TEST_F(Upload_, NothingIsSentWithoutWrites) {
  api_->writes = false;
  auto got = send("x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), SourceError(SourceError::Unsupported{}));
  EXPECT_TRUE(http_->sent().empty());
}

}  // namespace
}  // namespace source_gmail::http
