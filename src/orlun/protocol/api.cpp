#include "orlun/protocol/api.hpp"

#include <algorithm>
#include <limits>

#include "orvel_core/json/json.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orlun::protocol::api {

bool json_read(orvel_core::json::TextSource& s, CertificateState& out) {
  using orvel_core::json::Peek;
  if (s.peek() != Peek::Array) return orvel_core::json::detail::read_internal(s, out);
  if (!s.begin_array()) return false;
  bool first = true;
  std::size_t at = 0;
  constexpr std::string_view kExpected = "a certificate state's type and fields";
  // The next text of the array; false at its end or on an error.
  auto next = [&](std::string& slot) {
    const int r = s.next_element(first);
    if (r < 0) return false;
    if (r == 0) {
      if (s.end_fixed_array()) s.invalid_length(at, kExpected);
      return false;
    }
    ++at;
    return orvel_core::json::read(s, slot);
  };
  std::string type;
  if (!next(type)) return false;
  if (type == CertificateState::Challenge::tag) {
    auto& a = out.v.emplace<CertificateState::Challenge>();
    if (!next(a.token) || !next(a.key)) return false;
  } else if (type == CertificateState::Issuing::tag) {
    out.v.emplace<CertificateState::Issuing>();
  } else if (type == CertificateState::Ready::tag) {
    auto& a = out.v.emplace<CertificateState::Ready>();
    if (!next(a.certificate) || !next(a.chain) || !next(a.expiry)) return false;
  } else if (type == CertificateState::Failed::tag) {
    auto& a = out.v.emplace<CertificateState::Failed>();
    if (!next(a.reason)) return false;
  } else {
    return s.invalid_value(type, "one of `challenge`, `issuing`, `ready`, `failed`");
  }
  return s.end_fixed_array();
}

orvel_core::Result<CreateTunnelResponse, orvel_core::json::Error> read_create_tunnel_response(std::string_view body) {
  return orvel_core::json::from_bytes<CreateTunnelResponse>(body);
}

orvel_core::Result<CertificateInfo, orvel_core::json::Error> read_certificate_info(std::string_view body) {
  return orvel_core::json::from_bytes<CertificateInfo>(body);
}

orvel_core::Result<ApiError, orvel_core::json::Error> read_api_error(std::string_view body) {
  return orvel_core::json::from_bytes<ApiError>(body);
}

std::string write_bind_certificate_request(const BindCertificateRequest& request) {
  return orvel_core::json::to_text(request);
}

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Whole seconds: digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> seconds(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

constexpr std::uint64_t kMaxDelayMs = 8000;

}  // namespace

std::pair<std::uint64_t, std::uint64_t> retry_delay_ms(std::uint32_t attempt,
                                                       std::optional<std::string_view> retry_after) {
  if (retry_after) {
    if (auto secs = seconds(trim_ascii(*retry_after))) {
      const std::uint64_t ms =
          *secs > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max() : *secs * 1000;
      const std::uint64_t d = std::min(ms, kMaxDelayMs);
      return {d, d};
    }
  }
  const std::uint64_t cap = std::min<std::uint64_t>(std::uint64_t{250} << std::min<std::uint32_t>(attempt, 16), kMaxDelayMs);
  return {cap / 2, cap};
}

bool retryable_status(std::uint16_t status, bool non_idempotent) {
  if (non_idempotent)
    return status == 429 || status == 503 || status == 521 || status == 522 || status == 523 || status == 525;
  return status == 429 || (status >= 500 && status <= 599);
}

std::string status_message(std::uint16_t status, std::string_view body) {
  static constexpr std::array<std::string_view, 8> kFrontDoor = {
      "the server returned an unknown error",      "the server refused the connection",
      "the connection to the server timed out",    "the server is unreachable",
      "the server did not answer in time",         "the SSL handshake with the server failed",
      "the server's certificate is invalid",       "the connection to the server failed"};
  if (status >= 520 && status <= 527)
    return "Cloudflare " + std::to_string(status) + ": " + std::string(kFrontDoor[status - 520]);
  const std::string_view trimmed = orvel_text::trim_white_space(body);
  if (!trimmed.empty()) {
    std::size_t end = 0;
    for (std::size_t n = 0; n < 200 && end < trimmed.size(); ++n) {
      char32_t cp;
      end += orvel_text::next_char(trimmed, end, cp);
    }
    return std::string(trimmed.substr(0, end));
  }
  return "HTTP " + std::to_string(status);
}

}  // namespace orlun::protocol::api
