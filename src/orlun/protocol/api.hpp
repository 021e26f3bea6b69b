#pragma once

// The records of the tunnel service's HTTP API: the answers it gives (a
// created tunnel and a certificate with where its issuing stands), its error
// body and the body that binds a certificate request; and the pure rules of
// calling it (how long to wait before trying again, which statuses are worth
// trying again, the message of an unsuccessful answer). The answers are only
// read, never written. The tunnel's access token is a secret: it has no
// writer and its debug text hides it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/error.hpp"
#include "orvel_core/json/source.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"

namespace orlun::protocol::api {

enum class TunnelState : std::uint8_t { Offline, Online };
BOOST_DESCRIBE_ENUM(TunnelState, Offline, Online)

struct TunnelInfo {
  std::string id;
  std::string hostname;
  TunnelState state = TunnelState::Offline;
  std::optional<std::string> certificate_id;  // absent when missing or null
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"certificate_id", "certificateId", orvel_core::json::Presence::Defaulted}};
};
ORVEL_RECORD(TunnelInfo, id, hostname, state, certificate_id)

struct CreateTunnelResponse {
  TunnelInfo tunnel;
  orvel_core::SecretText token;  // the tunnel's access token
};
ORVEL_RECORD(CreateTunnelResponse, tunnel, token)

// Where the issuing of a certificate stands: an object whose "type" names
// the variant, beside the variant's own members.
struct CertificateState {
  struct Challenge {
    static constexpr std::string_view tag = "challenge";
    std::string token;
    std::string key;
  };
  struct Issuing {
    static constexpr std::string_view tag = "issuing";
  };
  struct Ready {
    static constexpr std::string_view tag = "ready";
    std::string certificate;  // PEM
    std::string chain;        // PEM
    std::string expiry;       // as received; its users read it as an RFC 3339 time
  };
  struct Failed {
    static constexpr std::string_view tag = "failed";
    std::string reason;
  };
  using Variant = std::variant<Challenge, Issuing, Ready, Failed>;
  Variant v;
  static constexpr orvel_core::json::SumOpts json_sum{orvel_core::json::Tagging::Internal, "type"};
};
ORVEL_RECORD(CertificateState::Challenge, token, key)
ORVEL_RECORD(CertificateState::Ready, certificate, chain, expiry)
ORVEL_RECORD(CertificateState::Failed, reason)
ORVEL_SUM(CertificateState)
// Besides its object form, a state reads positionally from an array: the
// type first, then the variant's fields in order.
bool json_read(orvel_core::json::TextSource& s, CertificateState& out);

struct CertificateInfo {
  std::string id;
  CertificateState state;
};
ORVEL_RECORD(CertificateInfo, id, state)

// The service's error body.
struct ApiError {
  std::string error_tag;  // "_tag"
  std::string message;  // empty when absent
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"error_tag", "_tag"}, {"message", {}, orvel_core::json::Presence::Defaulted}};
};
ORVEL_RECORD(ApiError, error_tag, message)

// The body that binds a certificate request to a tunnel: {"csr":"..."}.
struct BindCertificateRequest {
  std::string csr;  // PEM
};
ORVEL_RECORD(BindCertificateRequest, csr)

// Each reader takes the whole body of one answer.
orvel_core::Result<CreateTunnelResponse, orvel_core::json::Error> read_create_tunnel_response(std::string_view body);
orvel_core::Result<CertificateInfo, orvel_core::json::Error> read_certificate_info(std::string_view body);
orvel_core::Result<ApiError, orvel_core::json::Error> read_api_error(std::string_view body);
// Compact JSON.
std::string write_bind_certificate_request(const BindCertificateRequest& request);

// The (lowest, highest) wait in milliseconds before trying again after
// attempt `attempt` (from 0): a Retry-After of whole seconds is a fixed wait
// of at most 8 s; otherwise a range that doubles from 125-250 ms up to
// 4000-8000 ms.
std::pair<std::uint64_t, std::uint64_t> retry_delay_ms(std::uint32_t attempt, std::optional<std::string_view> retry_after);

// Whether an answer of this status is worth trying again. A call that must
// not run twice tries again only on statuses that say the service never
// took the request.
bool retryable_status(std::uint16_t status, bool non_idempotent);

// The message of an unsuccessful answer that is not the service's error
// body: the front door's own texts for 520 to 527, else the body trimmed
// and cut to 200 characters, else "HTTP {status}".
std::string status_message(std::uint16_t status, std::string_view body);

}  // namespace orlun::protocol::api

template <>
inline constexpr std::array<std::string_view, 2> orvel_core::json::enum_texts<orlun::protocol::api::TunnelState> = {
    "offline", "online"};
