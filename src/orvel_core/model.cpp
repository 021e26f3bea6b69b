#include "orvel_core/model.hpp"

#include <ostream>

namespace orvel_core::model {

std::string_view name(Category category) noexcept {
  switch (category) {
    case Category::People:
      return "People";
    case Category::Receipts:
      return "Receipts";
    case Category::Deliveries:
      return "Deliveries";
    case Category::Newsletters:
      return "Newsletters";
    case Category::Notifications:
      return "Notifications";
    case Category::Promotions:
      return "Promotions";
    case Category::Social:
      return "Social";
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const ThreadId& id) {
  return os << id.value;
}

std::ostream& operator<<(std::ostream& os, const MailboxId& id) {
  return os << id.value;
}

const Messages& no_messages() {
  static const Messages empty = std::make_shared<const std::vector<Message>>();
  return empty;
}

bool Thread::operator==(const Thread& other) const {
  const auto& mine = messages ? *messages : *no_messages();
  const auto& theirs = other.messages ? *other.messages : *no_messages();
  return id == other.id && account == other.account && subject == other.subject &&
         mailboxes == other.mailboxes && mine == theirs && date == other.date &&
         team == other.team && unread == other.unread && starred == other.starred &&
         attachment == other.attachment && invite == other.invite && category == other.category;
}

}  // namespace orvel_core::model
