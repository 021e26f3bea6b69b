#include "orvel_source/error.hpp"

#include <ostream>
#include <vector>

#include "orvel_source/reasons.hpp"
#include "orvel_text/control.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_source {
namespace {

constexpr std::string_view kClientAt = "client at ";

using orvel_text::is_control;

bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Server words longer than this are cut; enough for any useful SMTP reply.
constexpr std::size_t kServerTextChars = 160;

std::string clean_server_text(std::string_view text) {
  std::vector<char32_t> kept;
  for (std::size_t i = 0; i < text.size() && kept.size() < kServerTextChars;) {
    const auto [c, len] = orvel_text::decode(text, i);
    i += len;
    if (is_bidi_control(c)) continue;
    kept.push_back(is_control(c) ? U' ' : c);
  }
  std::size_t first = 0, last = kept.size();
  while (first < last && orvel_text::is_white_space(kept[first])) ++first;
  while (last > first && orvel_text::is_white_space(kept[last - 1])) --last;
  std::string out;
  out.reserve(last - first);
  for (std::size_t k = first; k < last; ++k) orvel_text::append_utf8(out, kept[k]);
  return out;
}

}  // namespace

Kept sentence(FailureKind kind) noexcept {
  switch (kind) {
    case FailureKind::RateLimited:
      return "The provider asked Tovra to slow down.";
    case FailureKind::Permission:
      return "The provider denied permission for this mail request.";
    case FailureKind::NotFound:
      return "The requested mail is no longer available.";
    case FailureKind::InvalidRequest:
      return "The provider rejected a mail request as invalid.";
    case FailureKind::Refused:
      return "The mail provider refused this request.";
    case FailureKind::Unavailable:
      return "The mail provider is temporarily unavailable.";
    case FailureKind::InvalidResponse:
      return "Tovra could not interpret the mail response.";
    case FailureKind::Limit:
      return "The message exceeds the reader's size or nesting limit.";
  }
  return "Tovra could not interpret the mail response.";
}

ProviderFailure ProviderFailure::shape(std::string_view place) {
  return client_failure_at(FailureKind::InvalidResponse, reasons::kInvalidJsonShape, place);
}

Kept ProviderFailure::sentence() const noexcept {
  if (reason == reasons::kNoSecretService) {
    return "No Secret Service is available; run orvelctl --profile PATH credentials file on the "
           "server to store passwords in private files.";
  }
  // Not a message that was read: what the server said before it let us in.
  if (kind == FailureKind::Limit && reason == reasons::kResponseLimit &&
      at() == reasons::kSignInReply) {
    return "The mail server's reply was too large.";
  }
  return orvel_source::sentence(kind);
}

std::optional<std::string_view> ProviderFailure::at() const noexcept {
  std::string_view d = domain;
  if (d.substr(0, kClientAt.size()) != kClientAt) return std::nullopt;
  return d.substr(kClientAt.size());
}

Kept ProviderFailure::reason_at() const {
  auto place = at();
  if (!place) return reason;
  std::string text(reason.view());
  text += " at ";
  text += *place;
  return intern(std::move(text));
}

std::string ProviderFailure::message() const {
  std::string out(sentence().view());
  out += " (reason=";
  out += reason.view();
  if (auto place = at()) {
    out += ", domain=client, at=";
    out += *place;
  } else {
    out += ", domain=";
    out += domain.view();
  }
  out += ')';
  return out;
}

std::ostream& operator<<(std::ostream& os, const ProviderFailure& f) {
  return os << f.message();
}

SendFailure SendFailure::server(std::optional<uint16_t> code, std::string_view text) {
  return ServerSaidNo{code, clean_server_text(text)};
}

std::string SourceError::message() const {
  struct Text {
    std::string operator()(const SendRejected&) const { return "submission rejected"; }
    std::string operator()(const Provider& p) const { return p.value.message(); }
    std::string operator()(const Unsupported&) const { return "operation not supported"; }
    std::string operator()(const InvalidCheckpoint&) const { return "checkpoint no longer valid"; }
    std::string operator()(const Gone&) const { return "resource not found"; }
    std::string operator()(const Limit&) const { return "source limit exceeded"; }
    std::string operator()(const Offline&) const { return "offline: connection unavailable"; }
    std::string operator()(const Credentials&) const { return "credential store unavailable"; }
    std::string operator()(const Authorization&) const { return "authorization required"; }
    std::string operator()(const Protocol&) const { return "invalid protocol response"; }
    std::string operator()(const Refused&) const { return "server refused the command"; }
    std::string operator()(const Tls&) const { return "verified TLS unavailable"; }
    std::string operator()(const Throttled&) const { return "source throttled"; }
    std::string operator()(const RetryAfter& r) const {
      return "source throttled; retry after " + std::to_string(r.value) + " seconds";
    }
    std::string operator()(const Uncertain&) const { return "operation outcome unknown"; }
    std::string operator()(const NotSent&) const {
      return "not sent: the connection to the server was never made";
    }
  };
  return std::visit(Text{}, v);
}

std::ostream& operator<<(std::ostream& os, const SourceError& e) {
  return os << e.message();
}

}  // namespace orvel_source
