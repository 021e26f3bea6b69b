#pragma once

// Outcomes of work done for the person: text the agent server wrote, replies it
// suggested, and what a mail action did to each item of a batch.

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_core/json/describe.hpp"

namespace orvel_api::answer {

// Why the agent server wrote no text.
enum class WriteProblem : uint8_t {
  Off,    // the features are off, or the connection changed while writing
  Away,   // the agent server cannot be used or gave an unexpected reply
  Limit,  // the agent server refuses for now
  Empty,  // nothing usable came back
};
BOOST_DESCRIBE_ENUM(WriteProblem, Off, Away, Limit, Empty)

// A draft the agent server wrote, or why there is none.
struct Written {
  std::string text;                      // tidied; empty when there is a problem
  std::optional<WriteProblem> problem;   // absent on success
  std::optional<int64_t> resumes_at_ms;  // when writing may be tried again; only with Limit
  bool operator==(const Written&) const = default;
};
ORVEL_RECORD(Written, text, problem, resumes_at_ms)

// Short replies the agent server suggested to a message.
struct Suggested {
  std::string message;               // the message answered; empty when there is none
  std::vector<std::string> replies;  // possibly none
  bool operator==(const Suggested&) const = default;
};
ORVEL_RECORD(Suggested, message, replies)

// What a mail action did to one item of a batch.
struct MailBatchOutcome {
  // Queued under this local write operation.
  struct Done {
    static constexpr std::string_view tag = "Done";
    int64_t value;  // no initializer: one here would leave the sum without a default
    bool operator==(const Done&) const = default;
  };
  // Nothing to change for the item.
  struct Unchanged {
    static constexpr std::string_view tag = "Unchanged";
    bool operator==(const Unchanged&) const = default;
  };
  // The item's conversation is not known.
  struct NotFound {
    static constexpr std::string_view tag = "NotFound";
    bool operator==(const NotFound&) const = default;
  };
  // The action moves mail into the inbox and the account has none.
  struct NoInbox {
    static constexpr std::string_view tag = "NoInbox";
    bool operator==(const NoInbox&) const = default;
  };
  // The account may not change mail now, or the store failed for this item.
  struct Failed {
    static constexpr std::string_view tag = "Failed";
    fault::Fault value;
    bool operator==(const Failed&) const = default;
  };

  using Variant = std::variant<Done, Unchanged, NotFound, NoInbox, Failed>;
  Variant v;

  MailBatchOutcome() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> MailBatchOutcome(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const MailBatchOutcome&) const = default;
};
ORVEL_SUM(MailBatchOutcome)

}  // namespace orvel_api::answer

template <>
inline constexpr std::array<std::string_view, 4>
    orvel_core::json::enum_texts<orvel_api::answer::WriteProblem> = {"off", "away", "limit",
                                                                     "empty"};
