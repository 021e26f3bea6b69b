#pragma once

// What a background task or a query thread hands the owner, and the reply
// types the owner answers through. A query thread needs only this of the
// owner.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_api/accounts.hpp"
#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_api/mail_box.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/oneshot.hpp"
#include "orvel_source/account_records.hpp"
#include "orvel_source/changes.hpp"
#include "orvel_source/records.hpp"

namespace orvel_engine::worker {

using orvel_api::fault::Fault;
using Outcome = orvel_core::Result<orvel_api::answer::Answer, Fault>;
using Instant = std::chrono::steady_clock::time_point;
template <class T>
using ReplyTo = orvel_core::task::OneshotSender<T>;
using Ack = ReplyTo<orvel_core::Result<void, Fault>>;

// What a background task or a query thread hands the owner.
struct Push {
  struct ImageStored {
    std::string what;
  };
  struct Wake {};
  struct Witnesses {
    std::vector<std::pair<std::int64_t, std::string>> witnesses;
    Ack reply;
  };
  struct Run {
    orvel_api::command::Command command;
    ReplyTo<Outcome> reply;
  };
  struct ClaimJob {
    orvel_api::mail::Job job;  // its account is the job's
    std::vector<std::tuple<std::string, bool, bool>> records;  // the patches to claim with
    std::optional<std::string> claim;
    std::uint64_t run = 0;  // the task's number: the watch's run it holds
    ReplyTo<orvel_core::Result<bool, Fault>> reply;
  };
  struct SignInStep {
    std::string text;
    std::uint64_t request = 0;
    bool flag = false;
  };
  struct Network {
    orvel_api::accounts::NetworkPath path = orvel_api::accounts::NetworkPath::Unknown;
  };
  struct Power {
    std::uint8_t notice = 0;
  };
  struct Discovered {
    std::string account;
    orvel_source::Discovery discovery;
    std::optional<std::vector<orvel_source::WritableFolder>> folders;
    std::optional<std::vector<orvel_source::SendAs>> send_as;
    std::uint64_t generation = 0;
    Ack reply;
    std::optional<std::string> caps;  // the server's capability words, where the source reads them
  };
  struct Page {
    std::string account;
    std::string cursor;
    std::uint64_t generation = 0;
    orvel_source::ChangePage page;
    std::uint8_t page_count = 1;
    Ack reply;
  };
  // A delivery's message is about to leave; the reply lets it go.
  struct Handing {
    std::int64_t submission = 0;
    Ack reply;
  };
  using Variant = std::variant<ImageStored, Wake, Witnesses, Run, ClaimJob, SignInStep, Network, Power, Discovered,
                               Page, Handing>;
  Variant v;

  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  Push(A&& a) : v(std::forward<A>(a)) {}
};

inline constexpr std::size_t kPushQueue = 4;

}  // namespace orvel_engine::worker
