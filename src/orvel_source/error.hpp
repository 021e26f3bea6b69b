#pragma once

// How a mail source operation fails: SourceError, and the provider failure and
// send failure it may carry. Plain values; they move freely between threads.

#include <boost/describe.hpp>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/kept_json.hpp"
#include "orvel_source/intern.hpp"

namespace orvel_source {

// The class of a failure that a provider reports.
enum class FailureKind : uint8_t {
  RateLimited,
  Permission,
  NotFound,
  InvalidRequest,
  Refused,
  Unavailable,
  InvalidResponse,
  Limit,
};
BOOST_DESCRIBE_ENUM(FailureKind, RateLimited, Permission, NotFound, InvalidRequest, Refused,
                    Unavailable, InvalidResponse, Limit)

// The sentence for people of a kind of failure.
Kept sentence(FailureKind kind) noexcept;

// A provider's failure in detail. `reason` and `domain` are lasting texts, so
// copying never copies text. A domain "client at PLACE" names a place in this
// program where the failure was found.
struct ProviderFailure {
  FailureKind kind{};
  std::optional<uint16_t> status;       // HTTP status of the answer, when there was one
  Kept reason;                          // camelCase word for programs
  Kept domain;                          // provider error domain, "client" or "client at ..."
  std::optional<uint64_t> retry_after;  // seconds the provider asked to wait

  // The failure for an answer without the expected shape, found while reading
  // `place` (a record name or field path).
  static ProviderFailure shape(std::string_view place);

  // The sentence for people; only `kind` and `reason` matter.
  Kept sentence() const noexcept;
  // The text for people: the sentence with reason, domain and place.
  std::string message() const;
  // The place when the domain names one; refers to the domain's text.
  std::optional<std::string_view> at() const noexcept;
  // "reason at place" (interned) when the domain names a place, else the reason.
  Kept reason_at() const;

  bool operator==(const ProviderFailure&) const = default;
};
ORVEL_RECORD(ProviderFailure, kind, status, reason, domain, retry_after)

std::ostream& operator<<(std::ostream& os, const ProviderFailure& f);

// Why a submission was rejected. No text for people of its own: the sending
// code words it. Owns its texts.
struct SendFailure {
  struct RecipientRefused {
    static constexpr std::string_view tag = "RecipientRefused";
    bool operator==(const RecipientRefused&) const = default;
  };
  struct MessageTooLarge {
    static constexpr std::string_view tag = "MessageTooLarge";
    bool operator==(const MessageTooLarge&) const = default;
  };
  struct SignInNeeded {
    static constexpr std::string_view tag = "SignInNeeded";
    bool operator==(const SignInNeeded&) const = default;
  };
  struct SenderNotAllowed {
    static constexpr std::string_view tag = "SenderNotAllowed";
    bool operator==(const SenderNotAllowed&) const = default;
  };
  struct RateLimited {
    static constexpr std::string_view tag = "RateLimited";
    std::optional<uint64_t> retry_after;
    bool operator==(const RateLimited&) const = default;
  };
  struct ServerSaidNo {
    static constexpr std::string_view tag = "ServerSaidNo";
    std::optional<uint16_t> code;
    std::string text;  // the server's words, cleaned (see server())
    bool operator==(const ServerSaidNo&) const = default;
  };
  struct SentElsewhere {
    static constexpr std::string_view tag = "SentElsewhere";
    std::optional<std::string> entry;  // mailbox entry of the copy already sent
    bool operator==(const SentElsewhere&) const = default;
  };
  struct MaybeSentElsewhere {
    static constexpr std::string_view tag = "MaybeSentElsewhere";
    std::optional<std::string> entry;
    bool operator==(const MaybeSentElsewhere&) const = default;
  };
  struct SubmissionDisabled {
    static constexpr std::string_view tag = "SubmissionDisabled";
    bool operator==(const SubmissionDisabled&) const = default;
  };

  using Variant =
      std::variant<RecipientRefused, MessageTooLarge, SignInNeeded, SenderNotAllowed, RateLimited,
                   ServerSaidNo, SentElsewhere, MaybeSentElsewhere, SubmissionDisabled>;
  Variant v;

  // The first kind; readers build a value in place before they know its kind.
  SendFailure() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> SendFailure(A&& a) : v(std::forward<A>(a)) {}

  // ServerSaidNo with the server's words made safe to show and store:
  // bidirectional controls dropped, other controls made spaces, at most 160
  // characters, trimmed. Text that is not UTF-8 gets U+FFFD per bad byte.
  static SendFailure server(std::optional<uint16_t> code, std::string_view text);

  bool operator==(const SendFailure&) const = default;
};
ORVEL_SUM(SendFailure)
ORVEL_RECORD(SendFailure::RateLimited, retry_after)
ORVEL_RECORD(SendFailure::ServerSaidNo, code, text)
ORVEL_RECORD(SendFailure::SentElsewhere, entry)
ORVEL_RECORD(SendFailure::MaybeSentElsewhere, entry)

// The one failure of every mail source operation. Its message is for people;
// it has no JSON form (it reaches clients as a Fault).
struct SourceError {
  struct SendRejected {
    static constexpr std::string_view tag = "SendRejected";
    SendFailure value;
    bool operator==(const SendRejected&) const = default;
  };
  struct Provider {
    static constexpr std::string_view tag = "Provider";
    ProviderFailure value;
    bool operator==(const Provider&) const = default;
  };
#define ORVEL_SOURCE_UNIT(Name)                    \
  struct Name {                                    \
    static constexpr std::string_view tag = #Name; \
    bool operator==(const Name&) const = default;  \
  };
  ORVEL_SOURCE_UNIT(Unsupported)
  ORVEL_SOURCE_UNIT(InvalidCheckpoint)
  ORVEL_SOURCE_UNIT(Gone)
  ORVEL_SOURCE_UNIT(Limit)
  ORVEL_SOURCE_UNIT(Offline)
  ORVEL_SOURCE_UNIT(Credentials)
  ORVEL_SOURCE_UNIT(Authorization)
  ORVEL_SOURCE_UNIT(Protocol)
  ORVEL_SOURCE_UNIT(Refused)
  ORVEL_SOURCE_UNIT(Tls)
  ORVEL_SOURCE_UNIT(Throttled)
#undef ORVEL_SOURCE_UNIT
  struct RetryAfter {
    static constexpr std::string_view tag = "RetryAfter";
    uint64_t value;  // seconds
    bool operator==(const RetryAfter&) const = default;
  };
  struct Uncertain {  // a change may or may not have reached the server
    static constexpr std::string_view tag = "Uncertain";
    bool operator==(const Uncertain&) const = default;
  };
  struct NotSent {  // the submission certainly did not reach the server
    static constexpr std::string_view tag = "NotSent";
    bool operator==(const NotSent&) const = default;
  };

  using Variant = std::variant<SendRejected, Provider, Unsupported, InvalidCheckpoint, Gone, Limit,
                               Offline, Credentials, Authorization, Protocol, Refused, Tls,
                               Throttled, RetryAfter, Uncertain, NotSent>;
  Variant v;

  // The first kind; readers build a value in place before they know its kind.
  SourceError() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> SourceError(A&& a) : v(std::forward<A>(a)) {}

  // The text for people.
  std::string message() const;

  bool operator==(const SourceError&) const = default;
};
ORVEL_SUM(SourceError)

std::ostream& operator<<(std::ostream& os, const SourceError& e);

}  // namespace orvel_source
