#include "orlun/tunnel/renewal.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "orlun/client.hpp"
#include "orlun/diag.hpp"
#include "orlun/provision.hpp"
#include "orlun/stand_in_testing.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_testing/servers.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orlun::tunnel {
namespace renewal_test {

namespace fs = std::filesystem;
namespace task = orvel_core::task;
using identity::Identity;
using testing::run;
using Clock = std::chrono::system_clock;

TEST(TunnelRenewalWait, FollowsTheRemainingValidity) {
  // 2030-01-01T00:00:00Z, half a second in.
  const auto now = Clock::from_time_t(1893456000) + std::chrono::milliseconds(500);
  struct Case {
    const char* expiry;
    std::chrono::seconds wait;
  };
  const Case cases[] = {
      {"2030-02-01T00:00:00Z", kLongWait},        // 31 days ahead
      {"2030-01-30T00:00:00Z", kShortWait},       // 29 days ahead
      {"2030-01-31T00:00:01Z", kLongWait},        // 2,592,000.5 s ahead
      {"2030-01-31T00:00:00Z", kShortWait},       // 2,591,999.5 s ahead
      {"2030-01-31T00:00:00.6Z", kLongWait},      // 2,592,000.1 s ahead
      {"2029-12-31T00:00:00Z", kShortWait},       // past
      {"2030-01-01T00:00:00.5Z", kShortWait},     // now
      {"", kShortWait},
      {"next month", kShortWait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiry);
    EXPECT_EQ(renewal_wait(c.expiry, now), c.wait);
  }
}

// The DER of the certificate a server configuration serves.
std::string served_der(const Acceptor& a) {
  X509* x = SSL_CTX_get0_certificate(a->native());
  if (!x) return {};
  unsigned char* out = nullptr;
  const int n = i2d_X509(x, &out);
  std::string der(reinterpret_cast<char*>(out), n > 0 ? static_cast<std::size_t>(n) : 0);
  OPENSSL_free(out);
  return der;
}

std::string pem_der(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) return {};
  unsigned char* out = nullptr;
  const int n = i2d_X509(x, &out);
  std::string der(reinterpret_cast<char*>(out), n > 0 ? static_cast<std::size_t>(n) : 0);
  OPENSSL_free(out);
  X509_free(x);
  return der;
}

std::vector<Event> drain(EventReceiver& rx) {
  std::vector<Event> out;
  for (auto e = rx.try_recv(); e; e = rx.try_recv()) out.push_back(std::move(*e));
  return out;
}

class TunnelRenewal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.ok());
    ASSERT_TRUE(service_.ok()) << service_.log();
    // A certificate with months to run.
    service_.script(R"({"certificate":{"days":90}})");
    const std::string profile = "default";
    auto made = run(client_.ensure(profile));
    ASSERT_TRUE(made) << made.error().text();
    identity_ = std::move(*made);
    auto first = acceptor(identity_);
    ASSERT_TRUE(first);
    initial_ = *first;
    slot_ = std::make_shared<AcceptorSlot>(initial_);
  }

  // Has the service hold a certificate for `key_pem` from now on, valid for
  // `days`, as its own renewal would.
  void service_renews(const std::string& key_pem, int days) {
    service_.script(R"({"certificate":{"days":)" + std::to_string(days) + "}}");
    const auto key = work_.path() / "key.pem";
    const auto csr = work_.path() / "request.csr";
    {
      std::ofstream out(key);
      out << key_pem;
    }
    ASSERT_EQ(orvel_testing::run_program({"openssl", "req", "-new", "-key", key.string(), "-subj",
                                          "/CN=" + identity_.hostname, "-out", csr.string()})
                  .status,
              0);
    fs::remove(key);
    auto bound = run(client_.api().bind_certificate(identity_.id, identity_.token, testing::slurp(csr)));
    ASSERT_TRUE(bound) << bound.error().text();
  }

  std::string fetched_certificate() {
    auto info = run(client_.api().certificate(identity_.id, identity_.token));
    const auto* ready = info ? std::get_if<protocol::api::CertificateState::Ready>(&info->state.v) : nullptr;
    return ready ? ready->certificate + "\n" + ready->expiry : std::string();
  }

  // Runs the task for one check: the stop signal changes while the first
  // check is under way, so the task ends as soon as it is back in its wait.
  void one_check(RenewalStorage storage) {
    boost::asio::io_context io;
    auto [stop_tx, stop_rx] = task::watch(false);
    boost::asio::co_spawn(io,
                          refresh_certificate(client_.api(), identity_, std::move(storage), slot_,
                                              std::move(stop_rx), events_),
                          boost::asio::detached);
    stop_tx.send(true);
    io.run();
  }
  RenewalStorage saved_here() const { return std::make_pair(client_.storage(), std::string("default")); }
  std::size_t fetches() const {
    std::size_t n = 0;
    for (const auto& r : service_.requests()) n += r.method == "GET";
    return n;
  }

  orvel_testing::TestAuthority ca_;
  testing::TunnelStandIn service_{&ca_};
  orvel_testing::TempDir dir_{"orlun-renewal"};
  orvel_testing::TempDir work_{"orlun-renewal-work"};
  client::Client client_ = client::Client::make(client::Options{service_.base(), dir_.path(), std::nullopt});
  Identity identity_;
  Acceptor initial_;
  std::shared_ptr<AcceptorSlot> slot_;
  EventSender events_ = event_broadcast();
  EventReceiver listener_ = events_.subscribe();
};

TEST_F(TunnelRenewal, ARenewedCertificateIsServedSavedAndAnnounced) {
  service_renews(identity_.private_key, 20);
  const std::string renewed = fetched_certificate();
  const std::string certificate = renewed.substr(0, renewed.rfind('\n'));
  const std::string expiry = renewed.substr(renewed.rfind('\n') + 1);
  ASSERT_NE(certificate, identity_.certificate);
  const std::size_t before = fetches();

  diag::Collect seen;
  one_check(saved_here());
  // Checked at once, though the old certificate had months to run.
  EXPECT_EQ(fetches(), before + 1);
  EXPECT_TRUE(seen.events().empty());

  EXPECT_NE(slot_->current(), initial_);
  EXPECT_EQ(served_der(slot_->current()), pem_der(certificate));
  EXPECT_EQ(drain(listener_), (std::vector<Event>{Event::CertificateRenewed{expiry}}));

  auto saved = client_.get("default");
  ASSERT_TRUE(saved && *saved);
  Identity expect = identity_;
  expect.certificate = certificate;
  expect.certificate_expiry = expiry;
  EXPECT_EQ(**saved, expect);
  EXPECT_NE(testing::slurp(dir_.path() / "default" / "tunnel.json").find(expiry), std::string::npos);
}

TEST_F(TunnelRenewal, NothingChangesWithoutAUsableNewCertificate) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {"unanswered", [&] { service_.script(R"({"faults":[{"status":401,"body":"{\"_tag\":\"Unauthorized\"}"}]})"); },
       nullptr},
      {"issuing", [&] { service_.script(R"({"faults":[{"status":200,"body":"{\"id\":\"c\",\"state\":{\"type\":\"issuing\"}}"}]})"); },
       nullptr},
      {"same certificate, other chain",
       [&] {
         const std::string body = R"({"id":"c","state":{"type":"ready","certificate":)" +
                                  orvel_core::json::to_text(identity_.certificate) +
                                  R"(,"chain":"other","expiry":"2031-01-01T00:00:00Z"}})";
         service_.script(R"({"faults":[{"status":200,"body":)" + orvel_core::json::to_text(body) + "}]}");
       },
       nullptr},
      {"another key's certificate",
       [&] {
         auto other = provision::generate(identity_.hostname);
         ASSERT_TRUE(other);
         service_renews(other->private_key, 20);
       },
       "ignoring renewed certificate that does not match the key"},
  };
  const auto files_before = client_.get("default");
  ASSERT_TRUE(files_before && *files_before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    diag::Collect seen;
    one_check(saved_here());
    if (c.warning) {
      ASSERT_EQ(seen.events().size(), 1u);
      EXPECT_EQ(seen.events()[0].message, c.warning);
      EXPECT_EQ(seen.events()[0].level, diag::Level::Warning);
      EXPECT_FALSE(seen.events()[0].field("error").empty());
    } else {
      EXPECT_TRUE(seen.events().empty());
    }
    EXPECT_EQ(slot_->current(), initial_);
    EXPECT_TRUE(drain(listener_).empty());
    auto files = client_.get("default");
    ASSERT_TRUE(files && *files);
    EXPECT_EQ(**files, **files_before);
  }
}

TEST_F(TunnelRenewal, AFailedSaveLeavesTheRenewalInForce) {
  service_renews(identity_.private_key, 20);
  diag::Collect seen;
  RenewalStorage bad_name = std::make_pair(client_.storage(), std::string("Not A Profile"));
  one_check(std::move(bad_name));
  const auto failed = seen.named("failed to save renewed certificate");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error").find(identity_.token), std::string::npos);
  EXPECT_NE(slot_->current(), initial_);
  EXPECT_EQ(drain(listener_).size(), 1u);
  auto files = client_.get("default");
  ASSERT_TRUE(files && *files);
  EXPECT_EQ(**files, identity_);

  // Without storage the renewal is not saved either.
  slot_->replace(initial_);
  one_check(std::nullopt);
  EXPECT_NE(slot_->current(), initial_);
  EXPECT_EQ(drain(listener_).size(), 1u);
  files = client_.get("default");
  EXPECT_EQ(**files, identity_);
}

TEST_F(TunnelRenewal, StopsPromptlyWhileWaiting) {
  boost::asio::io_context io;
  auto [stop_tx, stop_rx] = task::watch(false);
  RenewalStorage storage = saved_here();
  boost::asio::co_spawn(io, refresh_certificate(client_.api(), identity_, std::move(storage), slot_, std::move(stop_rx),
                                                events_),
                        boost::asio::detached);
  // The first check finds the same certificate; the task then waits 12 hours
  // unless the stop signal changes.
  const std::size_t before = service_.requests().size();
  auto stop_later = [&]() -> boost::asio::awaitable<void> {
    while (service_.requests().size() < before + 1) {
      const task::Clock::duration pause = std::chrono::milliseconds(20);
      co_await task::sleep(pause);
    }
    const task::Clock::duration settle = std::chrono::milliseconds(200);
    co_await task::sleep(settle);
    stop_tx.send(true);
  };
  boost::asio::co_spawn(io, stop_later(), boost::asio::detached);
  io.run();
  EXPECT_EQ(service_.requests().size(), before + 1);
  EXPECT_EQ(slot_->current(), initial_);
}

TEST_F(TunnelRenewal, EndsWhenTheStopSignalIsGone) {
  boost::asio::io_context io;
  auto [stop_tx, stop_rx] = task::watch(false);
  auto stop = std::make_optional(std::move(stop_tx));
  RenewalStorage storage = saved_here();
  boost::asio::co_spawn(io, refresh_certificate(client_.api(), identity_, std::move(storage), slot_, std::move(stop_rx),
                                                events_),
                        boost::asio::detached);
  // Dropped while the first check runs: the task ends once back in its wait.
  stop.reset();
  io.run();
  EXPECT_EQ(fetches(), 2u);
}

}  // namespace renewal_test
}  // namespace orlun::tunnel
