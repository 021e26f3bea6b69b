#pragma once

// What a list action applies to: one conversation, or a whole stack of the
// list view in which it was taken. Only ever read, as {"Thread":{...}} or
// {"Stack":"<id>"}; the list resolves it to conversation keys.

#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvel_api/list.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/kept_json.hpp"

namespace orvel_api::list {

struct Target {
  struct Thread {
    static constexpr std::string_view tag = "Thread";
    Key value;
    bool operator==(const Thread&) const = default;
  };
  // A stack row's id, a short vocabulary text, so it is kept.
  struct Stack {
    static constexpr std::string_view tag = "Stack";
    orvel_domain::statics::Kept value;
    bool operator==(const Stack&) const = default;
  };
  using Variant = std::variant<Thread, Stack>;
  Variant v;

  Target() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  Target(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const Target&) const = default;
};
ORVEL_SUM(Target)

}  // namespace orvel_api::list
