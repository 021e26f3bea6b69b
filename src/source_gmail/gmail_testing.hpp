#pragma once

// A Gmail object's test bench: a real API client whose HTTP is scripted.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "orvel_core/task/runtime.hpp"
#include "source_gmail/gmail.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/http/stand_in_http.hpp"

namespace source_gmail::testing {

using namespace std::chrono_literals;
using orvel_core::SecretText;

// A Gmail object over a real client whose HTTP is scripted.
class GmailFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = orvel_core::task::Runtime::build(orvel_core::task::RuntimeOptions{2, 2});
    ASSERT_TRUE(built.has_value());
    rt_ = std::move(*built);
    config_ = std::filesystem::path(::testing::TempDir()) /
              ("gmail-client-" + std::to_string(::getpid()) + ".env");
    std::ofstream(config_)
        << "GOOGLE_CLIENT_ID=123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent."
           "com"
        << "\nGOOGLE_CLIENT_SECRET=s\nGOOGLE_REDIRECT_URI=http://127.0.0.1:38921/v1/oauth/cb\n";
    auto endpoints = oauth::Endpoints::make(std::nullopt);
    ASSERT_TRUE(endpoints);
    api_ = http::Api::assemble(std::move(*endpoints), http_,
                               oauth::ClientConfig(oauth::ClientConfig::File{config_}),
                               oauth::Access{SecretText("token"), http::Clock::now() + 1h}, vault_);
    // Retries of the call routine wait for nothing here.
    api_->pause = [](http::Clock::duration) -> boost::asio::awaitable<void> { co_return; };
  }
  void TearDown() override { std::filesystem::remove(config_); }

  std::unique_ptr<Gmail> gmail(std::optional<std::string> expected = std::nullopt) {
    return Gmail::make(api_, "acct7", std::move(expected), {});
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return rt_->block_on(std::move(op));
  }
  // The path and query of the n-th request sent.
  std::string sent_url(size_t n) {
    auto sent = http_->sent();
    if (n >= sent.size()) return "<not sent>";
    return sent[n].url;
  }

  std::unique_ptr<orvel_core::task::Runtime> rt_;
  std::shared_ptr<ScriptedHttp> http_ = std::make_shared<ScriptedHttp>();
  std::filesystem::path config_;
  std::shared_ptr<testing::MemoryVault> vault_ =
      std::make_shared<testing::MemoryVault>("1//refresh");
  std::shared_ptr<http::Api> api_;
};

}  // namespace source_gmail::testing
