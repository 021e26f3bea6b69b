#include "source_gmail/discover/fetch.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "orvel_domain/web.hpp"
#include "orvel_text/utf8.hpp"
#include "source_gmail/http/curl_client.hpp"
#include "source_gmail/http/public_only.hpp"

namespace source_gmail::discover {
namespace {

using orvel_core::Err;
using http::TransportFailure;

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute URL a Location header names, read against the URL asked.
std::optional<std::string> next_url(const std::string& base, std::string_view location) {
  try {
    auto b = boost::urls::parse_uri(base);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!b || !ref) return std::nullopt;
    boost::urls::url out;
    if (!boost::urls::resolve(*b, *ref, out)) return std::nullopt;
    return std::string(out.buffer());
  } catch (const std::exception&) {
    return std::nullopt;  // Boost.URL throws on size limits
  }
}

}  // namespace

bool follow_redirect(std::string_view next, std::size_t requested, bool public_only) {
  if (requested >= 3) return false;
  auto parsed = boost::urls::parse_uri(next);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::https) return false;
  if (public_only && !orvel_domain::public_target(next)) return false;
  return true;
}

boost::asio::awaitable<orvel_core::Result<std::string, Fail>> fetch(std::string url, bool public_only) {
  if (public_only && !orvel_domain::public_target(url)) co_return Err(Fail::Absent);

  http::CurlSettings settings;
  settings.default_verify_paths = true;  // the system's verifier and trust store
  settings.environment_proxy = !public_only;
  if (public_only) settings.resolver = std::make_shared<http::PublicOnly>();
  settings.connect_timeout = kFetchConnectLimit;
  settings.request_timeout = kFetchRequestLimit;
  auto client = http::curl_client(std::move(settings));
  if (!client) co_return Err(Fail::Unanswered);

  // The limit covers the whole request, redirects included.
  const auto deadline = std::chrono::steady_clock::now() + kFetchRequestLimit;
  std::size_t requested = 0;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return Err(Fail::Unanswered);
    http::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.answer_limit = kDocumentLimit;
    request.timeout = left;
    auto got = co_await (*client)->send(std::move(request));
    ++requested;
    if (!got) {
      switch (got.error().kind) {
        case TransportFailure::Kind::Timeout:
        case TransportFailure::Kind::Connect:
        case TransportFailure::Kind::Tls:  // the handshake is part of connecting
        case TransportFailure::Kind::Refused:  // a name refused in resolution
          co_return Err(Fail::Unanswered);
        case TransportFailure::Kind::Other:
          break;
      }
      co_return Err(Fail::Absent);
    }
    if (is_redirect(got->status)) {
      auto location = got->header("location");
      std::optional<std::string> next = location ? next_url(url, *location) : std::nullopt;
      if (next && follow_redirect(*next, requested, public_only)) {
        url = std::move(*next);
        continue;
      }
    }
    if (got->status < 200 || got->status > 299) co_return Err(Fail::Absent);
    if (got->over_limit) co_return Err(Fail::Absent);
    if (!orvel_text::valid_utf8(got->body)) co_return Err(Fail::Absent);
    co_return std::move(got->body);
  }
}

}  // namespace source_gmail::discover
