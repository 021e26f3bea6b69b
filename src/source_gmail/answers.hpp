#pragma once

// Judging recorded Gmail API answers without the network: the profile answer
// that identifies an account, and one-line verdicts on other answers for the
// engine's diagnostic checks. No text of an answer reaches a verdict line
// except digits: ids and addresses are told by their length.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "orvel_core/result.hpp"
#include "orvel_source/error.hpp"

namespace source_gmail {

// What a profile answer says about its account.
struct ProfileAnswer {
  std::string address;     // contains "@"
  std::string history_id;  // decimal digits
  std::optional<uint64_t> messages_total;

  bool operator==(const ProfileAnswer&) const = default;
};

// Reads a getProfile answer body. A misfit is the decode failure (a provider
// failure "invalidJsonShape"); an address without "@" is Protocol.
orvel_core::Result<ProfileAnswer, orvel_source::SourceError> profile_answer(std::string_view body);
orvel_core::Result<ProfileAnswer, orvel_source::SourceError> profile_answer(
    std::span<const std::byte> body);

// The verdict for an answer kind that answer_check does not handle.
struct UnknownKind {
  bool operator==(const UnknownKind&) const = default;
};
using Verdict = std::variant<std::string, UnknownKind>;

// Decodes `body` as the answer of the call named by `kind`, with the record
// that call expects, and words the result in one line:
//   "history.list"                   "ok records=N events=E next=true|false"
//   "labels.list"                    "ok labels=N"
//   "labels.create", "messages.send" "ok id=BYTES thread=BYTES"
// Any other kind gives UnknownKind; a misfit gives the decode failure.
orvel_core::Result<Verdict, orvel_source::SourceError> answer_check(std::string_view kind,
                                                                    std::string_view body);
orvel_core::Result<Verdict, orvel_source::SourceError> answer_check(
    std::string_view kind, std::span<const std::byte> body);

}  // namespace source_gmail
