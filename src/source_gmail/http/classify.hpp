#pragma once

// Judging the Gmail API's refusals in the mail source's terms, and naming
// calls without showing user data. Plain functions, free of shared state; any
// thread. Every reason, domain, template and call name is a static text: no
// text of an answer is ever copied into them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_core/json/value.hpp"
#include "orvel_source/error.hpp"
#include "source_gmail/http/transport.hpp"

namespace source_gmail::http {

// The normalised provider failure of a refused answer: `status`, its body read
// as JSON (null when absent or not JSON), and whether the caller treats the
// refusal as throttling. Always SourceError::Provider.
orvel_source::SourceError issue(std::uint16_t status, const orvel_core::json::Value& answer, bool throttled);

// Why a send was refused: SendRejected, or Uncertain for a 408 (the message may
// have gone out).
orvel_source::SourceError send_failure(std::uint16_t status, const orvel_core::json::Value& answer);

// A failure with no HTTP answer: Tls, NotSent (the connection was never made)
// or Offline.
orvel_source::SourceError transport(const TransportFailure& failure);

// The path with its identifiers hidden ("/gmail/v1/users/me/messages/{message}").
std::string_view path_template(std::string_view path);

// The Gmail API method of a call ("messages.get"); "a Gmail call" when none fits.
std::string_view call_name(std::string_view method, std::string_view path);

// The query of a trace line: keys, and only values that cannot carry user
// data, ordered and without repeats ("format=metadata maxResults=100 pageToken").
std::string query_outline(const std::vector<std::pair<std::string, std::string>>& query);

// The trace line of one exchange, without its line feed.
std::string trace_line(std::string_view method, std::string_view path_template,
                       const std::vector<std::pair<std::string, std::string>>& query,
                       std::optional<std::uint16_t> status, const orvel_source::ProviderFailure* failure);

// Writes the trace line to standard error when `on`; builds nothing otherwise.
void trace(bool on, std::string_view method, std::string_view path_template,
           const std::vector<std::pair<std::string, std::string>>& query, std::optional<std::uint16_t> status,
           const orvel_source::ProviderFailure* failure);

// Whether a refused answer asks to slow down: a 429, or a 403 whose error
// names a rate or quota limit.
bool rate_limited(std::uint16_t status, const orvel_core::json::Value& answer);

}  // namespace source_gmail::http
