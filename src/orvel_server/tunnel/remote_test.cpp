#include "orvel_server/tunnel/remote.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orlun/stand_in_testing.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_testing/servers.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::tunnel {
namespace remote_test {

namespace fs = std::filesystem;
namespace task = orvel_core::task;
using orlun::error::Error;
using orlun::error::HttpFailure;
using namespace std::chrono_literals;

std::string text_of(const fs::path& p) { return orlun::testing::slurp(p); }

void write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

bool is_label(const std::string& s) {
  if (s.size() != 16) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

TEST(RemoteSentences, EachFailureHasItsSentence) {
  struct Case {
    const char* what;
    Error error;
    std::optional<std::string_view> fatal;
    std::string_view retry;
  };
  std::vector<Case> cases;
  cases.push_back({"401", Error::Api{"Unauthorized", "no", 401}, kTokenRefused, kRefused});
  cases.push_back({"403", Error::Api{"Forbidden", "no", 403}, kTokenRefused, kRefused});
  cases.push_back({"429", Error::Api{"TooMany", "wait", 429}, std::nullopt, kAskedToWait});
  cases.push_back({"404", Error::Api{"NotFound", "no", 404}, std::nullopt, kRefused});
  cases.push_back({"500", Error::Api{"Internal", "oops", 500}, std::nullopt, kUnreachable});
  cases.push_back({"bad token", Error::Attach{"bad_token"}, kTokenRefused, kUnreachable});
  cases.push_back({"not ready", Error::Attach{"cert_not_ready"}, kCertificateNotReady, kUnreachable});
  cases.push_back({"other attach", Error::Attach{"bad_token "}, std::nullopt, kUnreachable});
  cases.push_back({"invalid", Error::InvalidData{"/x", "bad"}, kUnreadable, kUnreachable});
  cases.push_back({"certificate", Error::Certificate{"refused"}, kNotIssued, kUnreachable});
  cases.push_back({"proxy", Error::Other{"unsupported proxy scheme"}, kProxy, kUnreachable});
  cases.push_back({"Proxy", Error::Other{"Proxy refused"}, std::nullopt, kUnreachable});
  cases.push_back({"key", Error::KeyMaterial{"no key"}, kUnusable, kUnreachable});
  cases.push_back({"io", Error::Io{"saving", std::make_error_code(std::errc::no_space_on_device)}, std::nullopt,
                   kNotSaved});
  cases.push_back({"http", HttpFailure{HttpFailure::Kind::Connect, "refused"}, std::nullopt, kUnreachable});
  cases.push_back({"bridge", Error::Bridge{"lost"}, std::nullopt, kUnreachable});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fatal(c.error), c.fatal);
    if (!c.fatal) {
      EXPECT_EQ(retry_text(c.error), c.retry);
    }
    EXPECT_EQ(stopped(c.error), c.fatal.value_or(kNoReconnect));
    EXPECT_EQ(ended_by(c.error), c.fatal ? Ended(Fatal{std::string(*c.fatal)}) : Ended(Retry{c.retry}));
  }
}

TEST(RemoteBackOff, DoublesToThirtySeconds) {
  std::vector<long> waits;
  for (auto d = kFirstDelay; waits.size() < 8; d = next_delay(d)) waits.push_back(d.count());
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
}

TEST(RemoteRoute, AKeptLabelIsReusedAndAnythingElseReplaced) {
  struct Case {
    const char* what;
    std::optional<std::string> held;  // none: no file
    bool kept;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false},
      {"a valid label", "abcdefghij012345", true},
      {"with a line end", "abcdefghij012345\n", false},
      {"upper case", "ABCDEFGHIJ012345", false},
      {"too short", "abcdefghij01234", false},
      {"too long", "abcdefghij0123456", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    orvel_testing::TempDir dir("remote-route");
    const fs::path profile = dir.path() / "profile" / "nested";
    if (c.held) {
      fs::create_directories(profile);
      write(profile / "remote-route", *c.held);
    }
    auto label = route(profile);
    ASSERT_TRUE(label);
    EXPECT_TRUE(is_label(*label)) << *label;
    if (c.kept) {
      EXPECT_EQ(*label, *c.held);
    } else if (c.held) {
      EXPECT_NE(*label, *c.held);
    }
    EXPECT_EQ(text_of(profile / "remote-route"), *label);
    if (!c.kept) {
      struct stat st {};
      ASSERT_EQ(::stat((profile / "remote-route").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // Nothing is left beside it, and the next read keeps it.
    EXPECT_EQ(std::distance(fs::directory_iterator(profile), fs::directory_iterator()), 1);
    EXPECT_EQ(route(profile).value_or(""), *label);
  }
}

TEST(RemoteRoute, AFolderThatCannotBeMadeSaysTheAddressWasNotSaved) {
  orvel_testing::TempDir dir("remote-route");
  write(dir.path() / "file", "x");
  auto label = route(dir.path() / "file" / "profile");
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error(), kAddressNotSaved);
}

// The controller on a runtime of its own, its tunnel service the stand-in.
class RemoteAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.ok());
    ASSERT_TRUE(service_->ok()) << service_->log();
    auto rt = task::Runtime::build(task::RuntimeOptions{2, 2, 500ms, "remote-test"});
    ASSERT_TRUE(rt);
    rt_ = std::move(rt).value();
    base_ = service_->base();
    remote_.emplace(make());
  }
  void TearDown() override {
    remote_.reset();
    if (rt_) rt_->shutdown();
  }

  Remote make() {
    return Remote::make(rt_->executor(), 40000, dir_.path() / "profile",
                        orlun::client::Options{base_, dir_.path() / "orlun", std::nullopt});
  }

  // Waits, at most `limit`, for a status that `ok` accepts; gives the last.
  Status until(const std::function<bool(const Status&)>& ok, std::chrono::milliseconds limit = 20s) {
    auto rx = remote_->status();
    const auto end = std::chrono::steady_clock::now() + limit;
    Status s = rx.borrow();
    while (!ok(s) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      s = rx.borrow();
    }
    return s;
  }
  template <class V>
  Status until_is(std::chrono::milliseconds limit = 20s) {
    return until([](const Status& s) { return std::holds_alternative<V>(s); }, limit);
  }

  std::size_t creates() const {
    std::size_t n = 0;
    for (const auto& r : service_->requests())
      if (r.method == "POST" && r.path == "/api/tunnel") ++n;
    return n;
  }
  std::size_t fetches() const {
    std::size_t n = 0;
    for (const auto& r : service_->requests())
      if (r.method == "GET" && r.path == "/api/tunnel/tunnel-1/certificate") ++n;
    return n;
  }
  std::string label() const { return text_of(dir_.path() / "profile" / "remote-route"); }

  // On, provisioned from nothing.
  std::string on() {
    remote_->enable();
    auto s = until_is<On>();
    EXPECT_TRUE(std::holds_alternative<On>(s)) << s.index();
    return std::holds_alternative<On>(s) ? std::get<On>(s).host : "";
  }

  orvel_testing::TestAuthority ca_;
  std::optional<orlun::testing::TunnelStandIn> service_{std::in_place, &ca_};
  orvel_testing::TempDir dir_{"remote-access"};
  std::unique_ptr<task::Runtime> rt_;
  std::string base_;
  std::optional<Remote> remote_;
};

TEST_F(RemoteAccess, ProvisionsAttachesAndSwitchesOff) {
  EXPECT_EQ(remote_->now(), Status(Off{}));
  remote_->disable();  // already off
  remote_->enable();
  remote_->enable();  // a second switch on starts nothing more
  auto seen = until([](const Status& s) { return !std::holds_alternative<Off>(s); });
  EXPECT_TRUE(std::holds_alternative<Connecting>(seen) || std::holds_alternative<SettingUp>(seen) ||
              std::holds_alternative<On>(seen));
  auto s = until_is<On>();
  ASSERT_TRUE(std::holds_alternative<On>(s));
  EXPECT_EQ(std::get<On>(s).host, label() + ".tunnel-1.tunnel.test");
  EXPECT_TRUE(is_label(label()));
  EXPECT_TRUE(service_->await_bridge(R"("type":"attach")"));
  EXPECT_EQ(creates(), 1u);

  remote_->disable();
  EXPECT_EQ(until_is<Off>(), Status(Off{}));
  EXPECT_TRUE(service_->await_bridge(R"("event":"closed")"));

  // On again: the saved tunnel and the same address, nothing created.
  const std::string host = on();
  EXPECT_EQ(host, label() + ".tunnel-1.tunnel.test");
  EXPECT_EQ(creates(), 1u);
}

TEST_F(RemoteAccess, ARefusedTokenFailsUntilSwitchedOnAgain) {
  service_->script(R"({"faults":[{"status":401,"body":"{\"_tag\":\"Unauthorized\",\"message\":\"no\"}",)"
                   R"("retry_after":null},{"status":401,"body":"{\"_tag\":\"Unauthorized\",\"message\":\"no\"}",)"
                   R"("retry_after":null}]})");
  remote_->enable();
  EXPECT_EQ(until_is<Failed>(), Status(Failed{std::string(kTokenRefused)}));
  remote_->disable();  // stays failed
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(remote_->now(), Status(Failed{std::string(kTokenRefused)}));
  EXPECT_EQ(creates(), 1u);

  remote_->enable();  // tries once more
  (void)until([&](const Status&) { return creates() == 2; });
  EXPECT_EQ(creates(), 2u);
  EXPECT_EQ(until_is<Failed>(), Status(Failed{std::string(kTokenRefused)}));
}

TEST_F(RemoteAccess, SwitchedOffWhileTheCertificateIssuesAndResumedAfter) {
  // The certificate stays "issuing" for a while.
  std::string issuing = R"({"status":200,"retry_after":null,"body":"{\"id\":\"cert-x\",\"state\":{\"type\":\"issuing\"}}"})";
  std::string faults = R"({"faults":[{"pass":true},{"pass":true})";
  for (int i = 0; i < 40; ++i) faults += "," + issuing;
  service_->script(faults + "]}");
  remote_->enable();
  EXPECT_TRUE(std::holds_alternative<SettingUp>(until_is<SettingUp>()));
  // Switched off once the request is bound and the tunnel kept as pending.
  (void)until([&](const Status&) { return fetches() > 0; });
  ASSERT_GT(fetches(), 0u);
  remote_->disable();
  EXPECT_EQ(until_is<Off>(2s), Status(Off{}));

  service_->script("{}");
  on();
  EXPECT_EQ(creates(), 1u);  // the pending tunnel, not a second one
}

TEST_F(RemoteAccess, ASavedTunnelWhoseServiceIsGoneKeepsConnecting) {
  on();
  remote_->disable();
  until_is<Off>();
  service_.reset();  // the tunnel service goes away
  remote_->enable();
  auto s = until([](const Status& st) {
    return st == Status(Connecting{std::string(kUnreachable)});
  });
  EXPECT_EQ(s, Status(Connecting{std::string(kUnreachable)}));
}

TEST_F(RemoteAccess, StopWaitsUntilOff) {
  on();
  const auto started = std::chrono::steady_clock::now();
  auto stop = remote_->stop(2000ms);
  rt_->block_on(std::move(stop));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
  EXPECT_EQ(remote_->now(), Status(Off{}));
  EXPECT_TRUE(service_->await_bridge(R"("event":"closed")"));
}

TEST_F(RemoteAccess, DroppingEveryHandleDropsTheTunnelAndLeavesTheStatus) {
  const std::string host = on();
  auto status = remote_->status();
  remote_.reset();
  EXPECT_TRUE(service_->await_bridge(R"("event":"closed")"));
  EXPECT_EQ(status.borrow(), Status(On{host}));
}

}  // namespace remote_test
}  // namespace orvel_server::tunnel
