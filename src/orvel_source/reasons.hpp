#pragma once

// The reasons of the provider failures this program names itself, and the
// failure built from one. The texts travel in answers and are stored and
// compared by programs: each is written here once and never changes. A reason
// used in one place only may stay at that place; one that is built in one
// place and tested for in another is named here.

#include <array>
#include <cstdint>
#include <optional>

#include <string>
#include <string_view>
#include <utility>

#include "orvel_source/error.hpp"
#include "orvel_source/intern.hpp"

namespace orvel_source {

namespace reasons {

// The domain of a failure found in this program, not reported by a provider.
inline constexpr Kept kClient = "client";

// Mail answers that could not be taken as they came.
inline constexpr Kept kResponseLimit = "responseLimit";
inline constexpr Kept kInvalidResponse = "invalidResponse";
inline constexpr Kept kInvalidJsonShape = "invalidJsonShape";
inline constexpr Kept kMissingPayload = "missingPayload";

// The place of a reply that went past its bound while a connection was being
// opened (the greeting, the capabilities, the sign-in): with the reason
// kResponseLimit, the failure says the server's reply was too large.
inline constexpr std::string_view kSignInReply = "IMAP sign-in: reply";

// Messages that could not be read, as the problems of their changes name
// them (a reason may carry " at PLACE"); the store retries these later.
inline constexpr Kept kMessageTooLarge = "messageTooLarge";
inline constexpr Kept kUnreadableMessage = "unreadableMessage";
inline constexpr Kept kUnreadableHeader = "unreadableHeader";
inline constexpr Kept kUnreadableStructure = "unreadableStructure";

// Sign-in and the credential store.
inline constexpr Kept kNoSecretService = "noSecretService";
inline constexpr Kept kGrantEnded = "grantEnded";
inline constexpr Kept kModifyScopeRequired = "modifyScopeRequired";
inline constexpr Kept kInternalClient = "internalClient";

// The problems of a Google OAuth client that a refused sign-in or refresh names.
inline constexpr Kept kClientDisabled = "clientDisabled";
inline constexpr Kept kClientNotFound = "clientNotFound";
inline constexpr Kept kClientInvalid = "clientInvalid";
inline constexpr Kept kClientDeleted = "clientDeleted";
inline constexpr Kept kClientRemoved = "clientRemoved";
inline constexpr std::array<Kept, 5> kClientProblems = {kClientDisabled, kClientNotFound, kClientInvalid,
                                                        kClientDeleted, kClientRemoved};

// Servers given by hand and outgoing mail.
inline constexpr Kept kServerNotPublic = "serverNotPublic";
inline constexpr Kept kSmtpTestRequired = "smtpTestRequired";
inline constexpr Kept kFromGone = "fromGone";
// A submission stopped before it was handed over.
inline constexpr Kept kSendCancelled = "sendCancelled";

// An account's trouble while its server cannot be reached.
inline constexpr Kept kServerUnreachable = "serverUnreachable";

// Mail actions and drafts.
inline constexpr Kept kActionUnavailable = "actionUnavailable";
inline constexpr Kept kHydrateOriginal = "hydrateOriginal";

// Attachments. The draft store refuses with these same words, which the
// engine passes on as the reasons.
inline constexpr Kept kAttachmentTooLarge = "attachmentTooLarge";
inline constexpr Kept kAttachmentUnavailable = "attachmentUnavailable";
inline constexpr Kept kTooManyAttachments = "tooManyAttachments";
inline constexpr Kept kDiskFull = "diskFull";
inline constexpr Kept kFileUnreadable = "fileUnreadable";

}  // namespace reasons

// A failure this program found itself: domain "client", no wait asked. Only
// a few answers of its own carry a status.
inline ProviderFailure client_failure(FailureKind kind, Kept reason,
                                      std::optional<std::uint16_t> status = std::nullopt) {
  return ProviderFailure{kind, status, reason, reasons::kClient, std::nullopt};
}

// The same found at a place in this program (a command, a record, a
// library): domain "client at PLACE", the place interned.
inline ProviderFailure client_failure_at(FailureKind kind, Kept reason, std::string_view place) {
  std::string domain(reasons::kClient.view());
  domain += " at ";
  domain += place;
  return ProviderFailure{kind, std::nullopt, reason, intern(std::move(domain)), std::nullopt};
}

}  // namespace orvel_source
