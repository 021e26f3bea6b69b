#pragma once

// The helpers of the Gmail call routine (Api::call_m, call.cpp) that stand on
// their own: where a call goes, how its query is written, how long it backs
// off, and how long a refusal asks it to wait. Plain functions; any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/url/url_view.hpp>

namespace source_gmail::http {

// The largest quota cost of one call.
inline constexpr std::uint32_t kMostUnits = 120;
// The part of a refused answer's body read to judge the refusal.
inline constexpr std::uint64_t kRefusalLimit = 32768;

// `path` resolved against `base`, when it stays on the base's origin and
// under its path; none otherwise.
std::optional<std::string> call_target(boost::urls::url_view base, std::string_view path);

// `text` percent-encoded as a form value (space as "+").
void append_form(std::string& out, std::string_view text);
// name=value pairs joined by "&", each encoded as a form value.
std::string form_text(const std::vector<std::pair<std::string, std::string>>& pairs);

// The method a call is sent with: DELETE as such, GET without a body, and
// with one PUT or PATCH when asked so, POST otherwise.
std::string_view sent_method(std::string_view method, bool has_body);

// The pause before an attempt after `retries` retries: 250 ms × 2^min(n, 4).
std::chrono::milliseconds backoff(std::uint32_t retries);

// A Retry-After header value as written: seconds (digits with an optional
// "+", fitting 64 bits) or an HTTP date. None for a byte other than visible
// ASCII and tab, or for anything else.
using RetryAfter = std::variant<std::uint64_t, std::chrono::system_clock::time_point>;
std::optional<RetryAfter> read_retry_after(std::string_view value);

// The seconds a Retry-After value asks for against the wall clock `now`; a
// date counts as the whole seconds to it plus one, and one once gone by.
std::optional<std::uint64_t> retry_after_whole_plus_one(std::string_view value,
                                                        std::chrono::system_clock::time_point now);
// The same, with a date counted as the seconds to it rounded up, and zero
// once gone by.
std::optional<std::uint64_t> retry_after_rounded_up(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

// An HTTP date in any of its three forms (IMF-fixdate, RFC 850, asctime).
std::optional<std::chrono::system_clock::time_point> http_date(std::string_view text);

}  // namespace source_gmail::http
