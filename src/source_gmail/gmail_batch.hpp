#pragma once

// The outcomes of reading a batch of listed messages: the messages of a thread from which
// three or more are wanted come with one thread read, every other one with a
// metadata read of its own. Each message ends read, gone or unreadable.

#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "orvel_source/intern.hpp"
#include "source_gmail/wire/message.hpp"

namespace source_gmail {

// What became of one message of a batch.
struct Got {
  struct Message {
    ::source_gmail::Message value;
    bool operator==(const Message&) const = default;
  };
  struct Gone {
    bool operator==(const Gone&) const = default;
  };
  // It exists or may exist but cannot be read: "unreadableMessage" or
  // "messageTooLarge".
  struct Unreadable {
    orvel_source::Kept reason;
    bool operator==(const Unreadable&) const = default;
  };
  std::variant<Message, Gone, Unreadable> v;
  bool operator==(const Got&) const = default;
};

// One message of a batch: its id, the thread id of the group it was read in
// and what became of it.
struct BatchRead {
  std::string id;
  std::string thread_id;
  Got got;
  bool operator==(const BatchRead&) const = default;
};

}  // namespace source_gmail
