// The quota probe's calls on the account's shared Gmail API client: the
// newest message through the account's request pipeline, the probe request
// straight on the client's HTTP client, outside its admission and budget.

#include "orvel_engine/worker/jobs/gmail_probe.hpp"

#include "source_gmail/http/api.hpp"
#include "source_gmail/http/call.hpp"
#include "source_gmail/http/probe_request.hpp"

namespace orvel_engine::worker {

namespace gmail_probe_api_detail {

namespace asio = boost::asio;
namespace http = source_gmail::http;
using orvel_core::Err;
using orvel_core::Result;
using orvel_core::SecretText;

class ApiProbe : public ProbeGmail {
 public:
  explicit ApiProbe(std::shared_ptr<http::Api> api) : api_(std::move(api)) {}

  asio::awaitable<Result<std::optional<std::string>, Fault>> newest() override {
    // Made before it is awaited: GCC 12 frees a temporary argument of a co_await twice.
    auto listing_call = api_->get<http::newest::L>("messages", http::newest_listing_query(), 65536, 5);
    auto listing = co_await std::move(listing_call);
    if (!listing) co_return Err(Fault::from(listing.error()));
    if (listing->messages.empty()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::move(listing->messages.front().id));
  }

  Result<std::string, Fault> target(std::string_view id) override {
    std::optional<std::string> url = http::call_target(api_->endpoints.api, "messages/" + std::string(id));
    if (!url) return Err(Fault::from(orvel_source::SourceError(orvel_source::SourceError::Protocol{})));
    *url += url->find('?') == std::string::npos ? '?' : '&';
    *url += http::form_text(http::probe_message_query());
    return std::move(*url);
  }

  asio::awaitable<Result<SecretText, Fault>> token() override {
    auto asking = api_->token(std::nullopt);
    auto got = co_await std::move(asking);
    if (!got) co_return Err(Fault::from(got.error()));
    co_return std::move(*got);
  }

  asio::awaitable<ProbeAnswer> get(std::string target, SecretText token) override {
    auto sending = http::probe_once(api_->http, std::move(target), std::move(token));
    co_return co_await std::move(sending);
  }

 private:
  std::shared_ptr<http::Api> api_;
};

}  // namespace gmail_probe_api_detail

std::shared_ptr<ProbeGmail> api_probe(std::shared_ptr<source_gmail::http::Api> api) {
  if (!api) return nullptr;
  return std::make_shared<gmail_probe_api_detail::ApiProbe>(std::move(api));
}

}  // namespace orvel_engine::worker
