#pragma once

// The readers of a payload node's headers: the compose headers of a message,
// its envelope and whether it is encrypted. Address headers are never split
// by hand: a small header block is handed to the MIME parser. Pure; any
// thread; the node is only read.

#include <optional>
#include <string>
#include <vector>

#include "orvel_core/result.hpp"
#include "orvel_source/error.hpp"
#include "orvel_source/records.hpp"
#include "source_gmail/parts/node.hpp"

namespace source_gmail::parts {

// The most mailboxes taken from one address list, Bcc texts and reference ids.
inline constexpr std::size_t kListMailboxes = 512;
inline constexpr std::size_t kBccTexts = 100;
inline constexpr std::size_t kReferenceIds = 64;
inline constexpr std::size_t kDeliveryHeaders = 512;
// The largest envelope header block, its final empty line included.
inline constexpr std::size_t kEnvelopeBlock = 262'144;

struct Envelope {
  std::string subject;
  orvel_source::Actor from;
  std::vector<orvel_source::Actor> to;
  std::vector<orvel_source::Actor> cc;
  bool operator==(const Envelope&) const = default;
};

// Reply addresses, Bcc, delivery recipients, Message-ID, references,
// unsubscribe offer, signals and authenticated sender domain. Never fails.
orvel_source::MailHeaders compose_headers(const Node& node);

// Subject, sender, To and Cc: Limit for a header block over 262144 bytes,
// Protocol when the parser cannot read it.
orvel_core::Result<Envelope, orvel_source::SourceError> envelope(const Node& node);

// Whether the node is an encrypted part (a signed-only PKCS #7 part is not).
bool encrypted(const Node& node);

}  // namespace source_gmail::parts
