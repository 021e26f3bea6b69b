#pragma once

// A Gmail object over a real API client and HTTP client, talking HTTPS to
// the Gmail stand-in on loopback. Test code only.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "source_gmail/gmail.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/http/curl_client.hpp"
#include "source_gmail/http/stand_in_http.hpp"
#include "source_gmail/stand_in/api_testing.hpp"
#include "source_gmail/stand_in/gmail_stand_in.hpp"

namespace source_gmail::stand_in {

using namespace std::chrono_literals;

class StandInFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = orvel_core::task::Runtime::build(orvel_core::task::RuntimeOptions{2, 2});
    ASSERT_TRUE(built.has_value());
    rt_ = std::move(*built);
    config_ = std::filesystem::path(::testing::TempDir()) /
              ("gmail-stand-in-" + std::to_string(::getpid()) + ".env");
    api_ = signed_in_api(server_, ca_, config_, vault_);
    ASSERT_TRUE(api_);
    // Waits between attempts are noted, not waited out.
    api_->pause = [this](http::Clock::duration d) -> boost::asio::awaitable<void> {
      std::lock_guard lock(mu_);
      pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      co_return;
    };
  }
  void TearDown() override { std::filesystem::remove(config_); }

  std::unique_ptr<Gmail> gmail() { return Gmail::make(api_, "acct7", "me@example.com", {}); }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return rt_->block_on(std::move(op));
  }
  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }

  Authority ca_;
  GmailStandIn server_{ca_};
  std::unique_ptr<orvel_core::task::Runtime> rt_;
  std::filesystem::path config_;
  std::shared_ptr<testing::MemoryVault> vault_ = std::make_shared<testing::MemoryVault>("1//refresh");
  std::shared_ptr<http::Api> api_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
};

}  // namespace source_gmail::stand_in
