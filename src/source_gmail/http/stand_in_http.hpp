#pragma once

// Test stand-ins for the Gmail API client's collaborators: an HTTP client that
// plays a script of answers and failures and records every request, and a
// refresh-token store in memory. Test code only.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "source_gmail/http/api.hpp"
#include "source_gmail/http/transport.hpp"

namespace source_gmail::testing {

// A request as it was sent; the bearer token copied out in the clear.
struct SentRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> bearer;
  std::optional<std::string> body;
  std::uint64_t answer_limit = 0;
};

class ScriptedHttp : public http::HttpClient {
 public:
  using Outcome = orvel_core::Result<http::HttpAnswer, http::TransportFailure>;

  void answer(std::uint16_t status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
              bool over_limit = false) {
    http::HttpAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.headers = std::move(headers);
    a.over_limit = over_limit;
    std::lock_guard lock(mu_);
    script_.emplace_back(std::move(a));
  }
  void fail(http::TransportFailure::Kind kind, bool sent = false) {
    std::lock_guard lock(mu_);
    script_.emplace_back(orvel_core::Err(http::TransportFailure{kind, sent, "scripted"}));
  }

  // An answer kept for the first request whose URL contains `part`, before
  // the script is consulted: for requests sent side by side in any order.
  void answer_at(std::string part, std::uint16_t status, std::string body) {
    http::HttpAnswer a;
    a.status = status;
    a.body = std::move(body);
    std::lock_guard lock(mu_);
    routed_.emplace_back(std::move(part), std::move(a));
  }

  boost::asio::awaitable<Outcome> send(http::HttpRequest request) override {
    SentRequest seen{request.method, request.url, request.headers, std::nullopt, request.body,
                     request.answer_limit};
    if (request.bearer) seen.bearer = std::string(request.bearer->expose());
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(seen));
    for (auto it = routed_.begin(); it != routed_.end(); ++it) {
      if (request.url.find(it->first) == std::string::npos) continue;
      Outcome routed = std::move(it->second);
      routed_.erase(it);
      co_return routed;
    }
    if (script_.empty()) co_return Outcome(orvel_core::Err(http::TransportFailure{
        http::TransportFailure::Kind::Other, true, "the script ran out"}));
    Outcome next = std::move(script_.front());
    script_.pop_front();
    co_return next;
  }

  std::vector<SentRequest> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::size_t left() const {
    std::lock_guard lock(mu_);
    return script_.size() + routed_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<Outcome> script_;
  std::deque<std::pair<std::string, http::HttpAnswer>> routed_;
  std::vector<SentRequest> sent_;
};

// A refresh-token store in memory; `replace` fails while `refuse_replace` is set.
class MemoryVault : public http::Vault {
 public:
  explicit MemoryVault(std::string token) : token_(std::move(token)) {}
  http::Result<orvel_core::SecretText> load() override {
    std::lock_guard lock(mu_);
    ++loads_;
    return orvel_core::SecretText(token_);
  }
  http::Result<void> replace(orvel_core::SecretText refresh_token) override {
    std::lock_guard lock(mu_);
    if (refuse_replace) return orvel_core::Err(orvel_source::SourceError::Credentials{});
    token_ = std::string(refresh_token.expose());
    replaced_.push_back(token_);
    return {};
  }
  std::string token() const {
    std::lock_guard lock(mu_);
    return token_;
  }
  std::vector<std::string> replaced() const {
    std::lock_guard lock(mu_);
    return replaced_;
  }
  int loads() const {
    std::lock_guard lock(mu_);
    return loads_;
  }
  bool refuse_replace = false;

 private:
  mutable std::mutex mu_;
  std::string token_;
  std::vector<std::string> replaced_;
  int loads_ = 0;
};

}  // namespace source_gmail::testing
