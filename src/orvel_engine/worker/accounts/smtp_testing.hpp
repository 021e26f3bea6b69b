#pragma once

// A stand-in outgoing server and resolver for the tests of account set-up
// and of the SMTP test: they answer as their script says and record what
// they were asked, keeping only whether the password given was the
// expected one.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel_api/fault_client.hpp"
#include "orvel_core/task/oneshot.hpp"
#include "orvel_engine/worker/accounts/resolver.hpp"
#include "orvel_engine/worker/accounts/smtp_client.hpp"

namespace orvel_engine::worker::testing {

// The provider fault of the set-up and test answers, for comparing; the
// test answers carry the status 0.
inline orvel_api::fault::Fault provider_fault(orvel_source::FailureKind kind, orvel_domain::statics::Kept reason,
                                              std::optional<std::uint16_t> status = std::nullopt) {
  return orvel_api::fault::client_fault(kind, reason, status);
}

struct SmtpScript {
  std::optional<orvel_source::SourceError> open_error;
  orvel_core::Result<bool, smtp::SmtpError> signed_in = true;
  orvel_core::Result<std::optional<std::uint64_t>, smtp::SmtpError> size = std::optional<std::uint64_t>();
  orvel_core::Result<std::vector<std::string>, orvel_api::fault::Fault> addresses =
      std::vector<std::string>{"203.0.113.7", "2001:db8::7"};
  // What the resolver answers for particular hosts instead.
  std::map<std::string, orvel_core::Result<std::vector<std::string>, orvel_api::fault::Fault>> addresses_of;
  orvel_source::SourceError classified = orvel_source::SourceError(orvel_source::SourceError::Offline{});
  std::string password;  // the one the client must be given
  // When set, the next sign-in waits on it before it answers (a test can
  // abort the job meanwhile).
  std::optional<orvel_core::task::OneshotReceiver<int>> hold;
  // Set once a sign-in waits on `hold`.
  std::atomic<bool> holding{false};

  // What it saw.
  int opens = 0;
  int resolved = 0;
  std::vector<std::pair<std::string, std::uint16_t>> resolved_servers;  // host and port, in order
  std::vector<std::string> hosts;
  std::vector<std::uint16_t> ports;
  std::vector<std::string> users;
  std::vector<std::optional<std::string>> pinned;
  std::vector<bool> starttls;
  std::vector<bool> right_password;
  std::vector<bool> oauth;  // whether the secret was offered as an access token
};

class ScriptedSmtp : public smtp::SmtpConnector {
 public:
  explicit ScriptedSmtp(std::shared_ptr<SmtpScript> script) : script_(std::move(script)) {}

  orvel_core::Result<std::unique_ptr<smtp::SmtpClient>, orvel_source::SourceError> open(
      smtp::SmtpOptions options) const override {
    auto& s = *script_;
    ++s.opens;
    s.hosts.push_back(options.host);
    s.ports.push_back(options.port);
    s.users.push_back(options.user);
    s.pinned.push_back(options.pinned);
    s.starttls.push_back(options.tls == orvel_api::provider::Tls::Starttls);
    s.right_password.push_back(options.password.expose() == s.password);
    s.oauth.push_back(options.oauth);
    if (s.open_error) return orvel_core::Err(*s.open_error);
    return std::unique_ptr<smtp::SmtpClient>(std::make_unique<Client>(script_));
  }
  orvel_source::SourceError classify(const smtp::SmtpError&) const override { return script_->classified; }

 private:
  class Client : public smtp::SmtpClient {
   public:
    explicit Client(std::shared_ptr<SmtpScript> script) : script_(std::move(script)) {}
    boost::asio::awaitable<orvel_core::Result<bool, smtp::SmtpError>> test() override {
      if (script_->hold) {
        auto wait = std::move(*script_->hold);
        script_->hold.reset();
        script_->holding = true;
        (void)co_await wait.async_wait();
      }
      co_return script_->signed_in;
    }
    boost::asio::awaitable<orvel_core::Result<std::optional<std::uint64_t>, smtp::SmtpError>> size_limit() override {
      co_return script_->size;
    }
    // Sends nothing: the script stands in for set-up and tests only.
    boost::asio::awaitable<orvel_core::Result<void, orvel_source::SourceError>> submit(
        std::string_view, const std::vector<std::string>&, std::string_view, HandOver) override {
      co_return orvel_core::Err(orvel_source::SourceError(orvel_source::SourceError::Unsupported{}));
    }

   private:
    std::shared_ptr<SmtpScript> script_;
  };
  std::shared_ptr<SmtpScript> script_;
};

// The resolver as the same script says: its addresses (IP texts) at the
// port asked, or its fault.
class ScriptedResolver : public network::Resolver {
 public:
  explicit ScriptedResolver(std::shared_ptr<SmtpScript> script) : script_(std::move(script)) {}

  boost::asio::awaitable<orvel_core::Result<network::Addresses, orvel_api::fault::Fault>> public_addresses(
      std::string host, std::uint16_t port) const override {
    ++script_->resolved;
    script_->resolved_servers.emplace_back(host, port);
    auto special = script_->addresses_of.find(host);
    const auto& addresses = special != script_->addresses_of.end() ? special->second : script_->addresses;
    if (!addresses) co_return orvel_core::Err(addresses.error());
    network::Addresses out;
    for (const auto& text : *addresses) out.emplace_back(boost::asio::ip::make_address(text), port);
    co_return out;
  }

 private:
  std::shared_ptr<SmtpScript> script_;
};

}  // namespace orvel_engine::worker::testing
