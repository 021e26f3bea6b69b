#include "orvel_source/error.hpp"

#include <ostream>
#include <vector>

namespace orvel_source {
namespace {

constexpr std::string_view kClientAt = "client at ";

// One Unicode scalar value from `s` at `i`, advancing `i`. A byte that does not
// start a well-formed sequence is taken alone as U+FFFD.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t c = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  }
  if (len == 0 || i + len > s.size() || byte(i + 1) < lo || byte(i + 1) > hi) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Server words longer than this are cut; enough for any useful SMTP reply.
constexpr std::size_t kServerTextChars = 160;

std::string clean_server_text(std::string_view text) {
  std::vector<char32_t> kept;
  for (std::size_t i = 0; i < text.size() && kept.size() < kServerTextChars;) {
    const char32_t c = next_scalar(text, i);
    if (is_bidi_control(c)) continue;
    kept.push_back(is_control(c) ? U' ' : c);
  }
  std::size_t first = 0, last = kept.size();
  while (first < last && is_white_space(kept[first])) ++first;
  while (last > first && is_white_space(kept[last - 1])) --last;
  std::string out;
  out.reserve(last - first);
  for (std::size_t k = first; k < last; ++k) append_utf8(out, kept[k]);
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
  std::string domain(kClientAt);
  domain += place;
  return ProviderFailure{FailureKind::InvalidResponse, std::nullopt, "invalidJsonShape",
                         intern(std::move(domain)), std::nullopt};
}

Kept ProviderFailure::sentence() const noexcept {
  if (reason == "noSecretService") {
    return "No Secret Service is available; run orvelctl --profile PATH credentials file on the "
           "server to store passwords in private files.";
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
