#pragma once

// What a delivery check reads of the messages stored for an account: the
// copies that carry a Message-ID, or the one message with an entry id, each
// with its conversation, author, To recipients, mailbox roles, References
// and subject; and the messages whose subject holds a text.

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace orvel_store::identity {

// One stored message as a delivery check looks at it. Owns its texts.
struct StoredByMid {
  std::string id;
  std::string conversation;
  std::string author;                   // the author's display name
  std::optional<std::string> endpoint;  // the author's address
  // The To recipients in their order: (name, address; none without one).
  std::vector<std::pair<std::string, std::optional<std::string>>> to;
  std::vector<std::string> roles;  // of the mailboxes the message is in, unordered
  std::string refs;                // the References text as stored
  std::string subject;             // empty without stored headers
  bool operator==(const StoredByMid&) const = default;
};

// The facts of one message that StoredByMid is built from: (id,
// conversation, author, author address, References, subject).
using StoredRow = std::tuple<std::string, std::string, std::string, std::optional<std::string>,
                             std::string, std::string>;

// One message whose subject holds a text: (id, conversation, author
// address, Message-ID, References, subject).
using SubjectRow = std::tuple<std::string, std::string, std::optional<std::string>,
                              std::optional<std::string>, std::optional<std::string>, std::string>;

// The form a Message-ID is compared in: blanks around it, every leading
// "<" and trailing ">" removed, ASCII letters in small letters.
std::string mid_key(std::string_view mid);

}  // namespace orvel_store::identity
