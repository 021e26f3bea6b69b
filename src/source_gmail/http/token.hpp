#pragma once

// Renewing an account's access token at the OAuth token endpoint with its
// refresh token (the client's cache and its single refresh are Api::token,
// token.cpp). The secrets stay in SecretText; nothing here logs them.

#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view.hpp>

#include "orvel_core/secret.hpp"
#include "source_gmail/http/transport.hpp"
#include "source_gmail/oauth.hpp"
#include "source_gmail/token_answer.hpp"

namespace source_gmail::oauth {

// The answer body of the token endpoint is read up to this many bytes.
inline constexpr std::uint64_t kTokenAnswerLimit = 32768;

// One refresh-token exchange, never retried: the new access and a rotated
// refresh token when the endpoint sent one. A grant the endpoint ended is the
// provider failure "grantEnded" (domain "client"); `write_scope` is whether
// the grant is meant to allow changes to the mailbox.
boost::asio::awaitable<Result<TokenAnswer>> refresh(http::HttpClient& http, boost::urls::url_view endpoint,
                                                    const Config& config,
                                                    const orvel_core::SecretText& refresh_token, bool tracing,
                                                    bool write_scope);

// The trace label of the token endpoint: "/oauth/token" on a test server,
// "/token" for Google.
std::string_view token_label(boost::urls::url_view endpoint);

}  // namespace source_gmail::oauth
