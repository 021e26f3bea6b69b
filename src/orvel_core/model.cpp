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

}  // namespace orvel_core::model
