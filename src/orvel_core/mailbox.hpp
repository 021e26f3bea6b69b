#pragma once

// The mail a list view shows.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvel_core/json/describe.hpp"

namespace orvel_core::mailbox {

// JSON: "Inboxes", "Starred", or {"Mailbox": "<scope or mailbox id>"}.
struct MailScope {
  // The unified scope "@inboxes".
  struct Inboxes {
    static constexpr std::string_view tag = "Inboxes";
    bool operator==(const Inboxes&) const = default;
  };
  // The unified scope "@starred".
  struct Starred {
    static constexpr std::string_view tag = "Starred";
    bool operator==(const Starred&) const = default;
  };
  // A scope or mailbox id, as given.
  struct Mailbox {
    static constexpr std::string_view tag = "Mailbox";
    std::string value;  // the box
    bool operator==(const Mailbox&) const = default;
  };
  using Variant = std::variant<Inboxes, Starred, Mailbox>;
  Variant v;

  MailScope() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> MailScope(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const MailScope&) const = default;
};
ORVEL_SUM(MailScope)

}  // namespace orvel_core::mailbox
