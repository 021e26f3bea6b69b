#include "orvel_source/unreadable.hpp"

#include "orvel_source/reasons.hpp"

#include <variant>

namespace orvel_source {

std::optional<Kept> unreadable(const SourceError& error) {
  if (std::holds_alternative<SourceError::Limit>(error.v)) return reasons::kMessageTooLarge;
  if (std::holds_alternative<SourceError::Protocol>(error.v)) return reasons::kUnreadableMessage;
  const auto* provider = std::get_if<SourceError::Provider>(&error.v);
  if (provider == nullptr) return std::nullopt;
  const ProviderFailure& failure = provider->value;
  switch (failure.kind) {
    case FailureKind::InvalidResponse:
    case FailureKind::Limit: {
      // A failure found while reading an IMAP command's answer names the
      // command, which helps more than the generic word.
      const auto place = failure.at();
      if (place && place->starts_with("IMAP ")) return failure.reason_at();
      return reasons::kUnreadableMessage;
    }
    case FailureKind::InvalidRequest:
      if (failure.status == 400) return reasons::kUnreadableMessage;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace orvel_source
