#pragma once

// Copy, move and comparison of a wide std::variant, for the one file that
// defines the special members of Command or of Answer. The variant's own
// members go through its generated visit tables and build the new alternative
// through a chain of nested union constructors as deep as its index, so for
// well over a hundred alternatives each of them costs minutes of compiling.
// Here every operation is one switch over the index, and a copy or move puts
// the alternative in place with emplace, which addresses it directly.

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/mp11/algorithm.hpp>

#include "orvel_api/payload_ref.hpp"

namespace orvel_api::variant_members {

template <class V, class F>
decltype(auto) with_index(const V& v, F&& f) {
  return boost::mp11::mp_with_index<std::variant_size_v<V>>(v.index(), std::forward<F>(f));
}

// `dst` (just constructed, or about to be overwritten) takes a copy of `src`.
// A copy that throws leaves `dst` valueless.
template <class V>
void copy_into(V& dst, const V& src) {
  with_index(src, [&](auto I) { dst.template emplace<I>(*std::get_if<I>(&src)); });
}

// `dst` takes `src`'s value; `src` keeps its kind, the payload moved from.
template <class V>
void move_into(V& dst, V& src) noexcept {
  if (&dst == &src) return;
  with_index(src, [&](auto I) { dst.template emplace<I>(std::move(*std::get_if<I>(&src))); });
}

// `dst` (just constructed) takes the payload `p` names.
template <class V>
void put(V& dst, const PayloadRef& p) {
  boost::mp11::mp_with_index<std::variant_size_v<V>>(p.index, [&](auto I) {
    using T = std::variant_alternative_t<I, V>;
    auto& from = *static_cast<T*>(p.from);
    if constexpr (std::is_copy_constructible_v<T>) {
      if (!p.move) {
        dst.template emplace<I>(std::as_const(from));
        return;
      }
    }
    dst.template emplace<I>(std::move(from));
  });
}

template <class V>
bool equal(const V& a, const V& b) {
  if (a.index() != b.index()) return false;
  return with_index(a, [&](auto I) { return *std::get_if<I>(&a) == *std::get_if<I>(&b); });
}

}  // namespace orvel_api::variant_members

// Defines the constructors, the other special members and == of `Type`, a
// struct whose one data member is the variant `v`. The copy assignment copies aside first, so that
// a copy that throws leaves the target as it was.
#define ORVEL_VARIANT_MEMBERS(Type)                                                   \
  Type::Type() = default;                                                             \
  Type::Type(::orvel_api::PayloadRef p) { ::orvel_api::variant_members::put(v, p); } \
  Type::Type(const Type& o) { ::orvel_api::variant_members::copy_into(v, o.v); }      \
  Type::Type(Type&& o) noexcept { ::orvel_api::variant_members::move_into(v, o.v); }  \
  Type& Type::operator=(const Type& o) {                                              \
    if (this != &o) *this = Type(o);                                                  \
    return *this;                                                                     \
  }                                                                                   \
  Type& Type::operator=(Type&& o) noexcept {                                          \
    ::orvel_api::variant_members::move_into(v, o.v);                                  \
    return *this;                                                                     \
  }                                                                                   \
  Type::~Type() = default;                                                            \
  bool Type::operator==(const Type& o) const { return ::orvel_api::variant_members::equal(v, o.v); }
