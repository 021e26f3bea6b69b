#pragma once

// The plain mail model: the values a conversation is made of, shared by the
// mail sources and the list engine.

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_core/json/describe.hpp"

namespace orvel_core::model {

// The category of a message or card. Its text form is the enumerator's name.
enum class Category : uint8_t {
  People,
  Receipts,
  Deliveries,
  Newsletters,
  Notifications,
  Promotions,
  Social,
};
BOOST_DESCRIBE_ENUM(Category, People, Receipts, Deliveries, Newsletters, Notifications, Promotions,
                    Social)

// "People", "Receipts", ...; empty for a value outside the enumeration.
std::string_view name(Category category) noexcept;

// A conversation's id; displayed as its text, unchanged.
struct ThreadId {
  std::string value;

  ThreadId() = default;
  explicit ThreadId(std::string text) : value(std::move(text)) {}

  bool operator==(const ThreadId&) const = default;
  std::strong_ordering operator<=>(const ThreadId&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ThreadId& id);

// A mailbox's id, "{account id}:{key}"; displayed as its text, unchanged.
struct MailboxId {
  std::string value;

  MailboxId() = default;
  explicit MailboxId(std::string text) : value(std::move(text)) {}

  bool operator==(const MailboxId&) const = default;
  std::strong_ordering operator<=>(const MailboxId&) const = default;
};

std::ostream& operator<<(std::ostream& os, const MailboxId& id);

// A person in a message.
struct Address {
  std::string name;
  std::string email;
  bool operator==(const Address&) const = default;
};

struct Attachment {
  std::string id;
  std::string name;   // file name
  uint64_t size = 0;  // bytes
  bool operator==(const Attachment&) const = default;
};

// A calendar invitation carried by a message.
struct Invite {
  std::string title;
  std::string location;
  int64_t start = 0;  // ms since the epoch
  int64_t end = 0;
  bool operator==(const Invite&) const = default;
};

// The message a reply quotes.
struct Quoted {
  std::string header;  // the attribution line ("On 14 Nov, Ana wrote:")
  std::string text;    // the quoted message's plain text
  bool operator==(const Quoted&) const = default;
};

// A message's stored body: plain text, served as text/plain, or markup,
// served as text/html.
struct Body {
  struct Text {
    std::string value;
    bool operator==(const Text&) const = default;
  };
  struct Html {
    std::string value;
    bool operator==(const Html&) const = default;
  };
  using Variant = std::variant<Text, Html>;
  Variant v;

  Body() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> Body(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const Body&) const = default;
};

struct Message {
  std::string id;
  Address from;
  std::vector<Address> to;
  std::vector<Address> cc;
  Body body;
  std::string text;  // plain text: the body itself, or the text of its markup
  std::vector<Attachment> attachments;
  std::string preview;
  std::optional<Quoted> quoted;
  std::optional<Invite> invite;
  int64_t date = 0;  // ms since the epoch
  bool operator==(const Message&) const = default;
};

// Messages are shared between the generated mailbox and the sources that
// serve it, and never change once built.
using Messages = std::shared_ptr<const std::vector<Message>>;

// One process-wide empty sequence, so that a Thread never holds null.
const Messages& no_messages();

struct Thread {
  ThreadId id;
  std::string account;  // the account's id
  std::string subject;
  std::vector<MailboxId> mailboxes;
  Messages messages = no_messages();  // oldest first; never null
  int64_t date = 0;                   // ms of the last message
  bool team = false;
  bool unread = false;
  bool starred = false;
  bool attachment = false;
  bool invite = false;
  Category category = Category::People;

  // Compares the messages themselves, not where they are kept.
  bool operator==(const Thread& other) const;
};

// A demonstration account.
struct Account {
  std::string id;
  std::string name;     // display name
  std::string address;  // the owner's address at this account
  std::string owner;    // the owner's display name
  float hue = 0;        // degrees on the colour wheel
  bool labels = false;  // files by labels, with an all-mail archive
  uint8_t slot = 0;     // 0 to 4
  bool operator==(const Account&) const = default;
};

enum class MailboxRole : uint8_t {
  Inbox,
  Archive,
  Trash,
  Custom,  // the person's own: a label, or a folder
};

struct Mailbox {
  MailboxId id;
  std::string account;  // the account's id
  std::string name;     // display name
  MailboxRole role = MailboxRole::Inbox;
  bool operator==(const Mailbox&) const = default;
};

}  // namespace orvel_core::model
