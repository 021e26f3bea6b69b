#pragma once

// The download of one autoconfiguration document over HTTPS. Every failure
// is one of the two Fail values: Unanswered when no answer was had (no
// client, no connection, out of time), Absent when the request was refused
// before it was sent or the server answered without a usable document. With
// `public_only` only public targets are contacted, on every redirect too.
// Each call builds its own client; nothing is kept between calls.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/result.hpp"
#include "source_gmail/discover/fail.hpp"

namespace source_gmail::discover {

inline constexpr std::chrono::milliseconds kFetchConnectLimit{1500};
inline constexpr std::chrono::milliseconds kFetchRequestLimit{1800};
inline constexpr std::size_t kDocumentLimit = 262144;

// The document at `url` as text (valid UTF-8, unchanged). Runs on the
// caller's task; abandoning it drops the request.
boost::asio::awaitable<orvel_core::Result<std::string, Fail>> fetch(std::string url, bool public_only);

// Whether a redirect to `next` is followed when `requested` URLs of the
// chain have been asked already: at most two redirects, https only, and
// public targets only with `public_only`.
bool follow_redirect(std::string_view next, std::size_t requested, bool public_only);

}  // namespace source_gmail::discover
