#pragma once

// Records of mailbox lists. A Key names one conversation of one account
// wherever a conversation crosses a boundary; it is the primary key of the
// conversations table (account = column `a`, id = column `id`).

#include <compare>
#include <concepts>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "orvel_core/json/describe.hpp"

namespace orvel_api::list {

// Any two texts, empty ones included, make a key; a key does not prove that the
// conversation exists. Owns both texts. Ordered by account, then id, each as a
// byte string.
struct Key {
  std::string account;
  std::string id;

  Key() = default;
  // Borrowed texts are copied, owned ones taken over.
  template <class A, class I>
  requires std::constructible_from<std::string, A&&> && std::constructible_from<std::string, I&&>
  Key(A&& account_text, I&& id_text)
      : account(std::forward<A>(account_text)), id(std::forward<I>(id_text)) {}

  // The text that names the conversation's row in a list page:
  // "thread:" + account + ":" + id, each text with "%", ":" and "/" escaped.
  std::string row_key() const;

  bool operator==(const Key&) const = default;
  std::strong_ordering operator<=>(const Key&) const = default;
};
ORVEL_RECORD_UNCHECKED(Key, account, id)

}  // namespace orvel_api::list

template <>
struct std::hash<orvel_api::list::Key> {
  std::size_t operator()(const orvel_api::list::Key& k) const noexcept;
};
