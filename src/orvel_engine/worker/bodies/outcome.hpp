#pragma once

// What a single message's body fetch brings back to the owner. In-process
// only; kept apart from the fetch's bookkeeping so that the finished-job
// kinds need no more than this.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvel_core/result.hpp"
#include "orvel_source/error.hpp"
#include "orvel_source/fetched_part.hpp"
#include "orvel_source/records.hpp"
#include "orvel_store/intake/body_cache.hpp"

namespace orvel_engine::worker {

struct Bodies {
  // A background read stopped at its byte cap; nothing to store.
  struct Capped {};
  struct Parts {
    std::vector<orvel_store::FetchedPart> fetched;  // (part id, raw bytes, readable text)
    std::vector<std::string> cut;                   // parts whose readable text was cut short
    // The message's part list as the server re-read it; absent unless it was.
    std::optional<std::vector<orvel_source::Part>> structure;
  };
  // The parts of a Gmail message as the Gmail API gave them.
  struct Gmail {
    std::vector<orvel_source::FetchedPart> parts;
  };
  using Variant = std::variant<Capped, Parts, Gmail>;
  Variant v;

  Bodies() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> &&
      (!std::is_same_v<std::decay_t<A>, Bodies>)Bodies(A&& a)
      : v(std::forward<A>(a)) {}
};

// What one read of a whole Gmail conversation brings back: per message, in
// the order read, its parts or the failure of that message's read.
using ThreadMessages = std::vector<
    std::pair<std::string, orvel_core::Result<std::vector<orvel_source::FetchedPart>, orvel_source::SourceError>>>;

}  // namespace orvel_engine::worker
