#pragma once

// The memory of keyed requests: per client (`who`) and request key, that the
// request was seen and, once answered, its stored answer (request.hpp makes
// and reads that text; here it is opaque). A repeat of a key within a day is
// answered from that memory instead of running again. The operations are
// MailFacts members (facts/mail_facts.hpp) on the writable store, on the
// owner thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvel_core/json/describe.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

// How long a request's row lives after the key was first seen.
inline constexpr std::int64_t kRequestLifeMs = 86'400'000;
// The longest request key, in bytes.
inline constexpr std::size_t kRequestKeyMax = 256;

// What beginning a keyed request found.
struct RequestBegin {
  // The key had no row (or it had expired): a row was made, the request runs.
  struct New {
    static constexpr std::string_view tag = "New";
    bool operator==(const New&) const = default;
  };
  // The key's request has ended; its stored answer.
  struct Answered {
    static constexpr std::string_view tag = "Answered";
    std::string value;
    bool operator==(const Answered&) const = default;
  };
  // The key is known but its request has not stored an answer yet.
  struct Running {
    static constexpr std::string_view tag = "Running";
    bool operator==(const Running&) const = default;
  };
  using Variant = std::variant<New, Answered, Running>;
  Variant v;

  RequestBegin() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  RequestBegin(A&& a) : v(std::forward<A>(a)) {}

  bool operator==(const RequestBegin&) const = default;
};
ORVEL_SUM(RequestBegin)

// The purge bound of request_begin: rows seen at or before it have expired.
// Saturates at the smallest instant.
std::int64_t request_cutoff(std::int64_t now_ms);

}  // namespace orvel_store
