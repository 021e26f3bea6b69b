#pragma once

// Notes the reader attaches to a message: an impostor warning, and the extra
// header facts a message hit carries.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_core/json/describe.hpp"

namespace orvel_api::reader {

// Why the sender of a message may not be who they seem.
struct Impostor {
  // The display name is one the person knows from another address, `usual`.
  struct Name {
    static constexpr std::string_view tag = "Name";
    std::string usual;
    bool operator==(const Name&) const = default;
  };
  // The sender's registrable domain imitates `like`.
  struct Lookalike {
    static constexpr std::string_view tag = "Lookalike";
    std::string domain;
    std::string like;
    bool operator==(const Lookalike&) const = default;
  };
  // Not authenticated where the provider reports it, and the text asks for
  // money (`money`) or for sign-in details.
  struct Unverified {
    static constexpr std::string_view tag = "Unverified";
    std::string domain;
    bool money;
    bool operator==(const Unverified&) const = default;
  };

  using Variant = std::variant<Name, Lookalike, Unverified>;
  Variant v;

  Impostor() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> Impostor(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const Impostor&) const = default;
};
ORVEL_RECORD(Impostor::Name, usual)
ORVEL_RECORD(Impostor::Lookalike, domain, like)
ORVEL_RECORD(Impostor::Unverified, domain, money)
ORVEL_SUM(Impostor)

// Header facts of one message beyond its card.
struct MessageHeaders {
  std::optional<std::string> message_id_header;  // in one pair of angle brackets
  std::vector<std::string> reply_to;
  std::optional<std::string> list_unsubscribe;
  std::optional<std::vector<std::string>> delivered_to;  // none differs from empty
  bool operator==(const MessageHeaders&) const = default;
};
ORVEL_RECORD(MessageHeaders, message_id_header, reply_to, list_unsubscribe, delivered_to)

}  // namespace orvel_api::reader
