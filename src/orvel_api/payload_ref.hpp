#pragma once

// A payload on its way into a wide variant's holder (Command, Answer).
//
// The variant's own converting constructor builds the alternative through a
// chain of nested union constructors as deep as its index, each with the
// whole list of alternatives in its name, and every file that makes a
// command or an answer compiled that chain again. The holder's constructor
// instead hands the payload's address and kind to one constructor out of line
// (variant_members.hpp), which puts it in place with emplace.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <variant>

#include <boost/mp11/algorithm.hpp>

namespace orvel_api {

struct PayloadRef {
  std::size_t index;  // the kind, as the variant's index
  void* from;
  bool move;  // moved from, else copied
};

// Whether `A` (references and const aside) is one of the alternatives of `V`,
// and can be copied or moved from as it is given.
template <class A, class V>
concept PayloadOf = boost::mp11::mp_find<V, std::remove_cvref_t<A>>::value < std::variant_size_v<V> &&
                    std::is_constructible_v<std::remove_cvref_t<A>, A&&>;

template <class V, class A>
  requires PayloadOf<A, V>
PayloadRef payload_ref(A&& a) noexcept {
  using T = std::remove_cvref_t<A>;
  return {boost::mp11::mp_find<V, T>::value, const_cast<T*>(std::addressof(a)),
          std::is_rvalue_reference_v<A&&> && !std::is_const_v<std::remove_reference_t<A>>};
}

}  // namespace orvel_api
