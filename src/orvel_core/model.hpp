#pragma once

// The plain mail model: the values a conversation is made of, shared by the
// mail sources and the list engine.

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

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

}  // namespace orvel_core::model
