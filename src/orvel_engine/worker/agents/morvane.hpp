#pragma once

// The local agent server, Morvane, as the owner keeps it: which addresses may
// be trusted, finding a running server through its registration files, its
// password in the credential store, the stored connection row and the
// connection state (`Open`) with its generation. The HTTP exchange with the
// server is a function the owner is given (tests give their own); without
// one no client can be built and every connect is unreachable. Owner thread
// only, except the generation counter, which background tasks read.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/answer/morvane.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"
#include "orvel_core/task/guarded.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/triage/verdicts.hpp"

namespace orvel_engine::worker::morvane {

using orvel_api::answer::MorvaneModel;
using orvel_api::answer::MorvaneProblem;
using Clock = std::chrono::steady_clock;

// The tailnet's DNS suffix and the model chosen when the stored one is not
// offered.
inline constexpr std::string_view kTailnetSuffix = ".ts.net";
inline constexpr std::string_view kPreferredModel = "morvane-quick";
// The one credential item of the server's password in a profile.
inline constexpr std::string_view kPasswordHandle = "5a1b7f1f-6e96-8e9c-7b0d-2c2e1d8d4a38";

// Whether `url` may be used as the agent server: https anywhere; http only
// to a loopback address, localhost, the tailnet's range 100.64.0.0/10 or a
// tailnet name; never with a user name or password.
bool allowed(std::string_view url);

// A running server's registration file.
struct Registration {
  std::string url;  // without trailing "/"
  orvel_core::SecretText password;
};
// The first usable registration in `dir` ("service.json" first, then the
// other "service*.json" files in name order).
std::optional<Registration> local_in(const std::filesystem::path& dir);
// The same in the user's state directory ($XDG_STATE_HOME, else
// $HOME/.local/state) under "morvane".
std::optional<Registration> local();

// A model as one stored line: provider, tab, id, tab, name.
std::string model_line(const MorvaneModel& model);
std::optional<MorvaneModel> parse_model(std::string_view line);
// The models of a stored text of lines; lines that do not parse are skipped.
std::vector<MorvaneModel> read_models(std::string_view text);

// The server's password in the profile's credential store; failures of
// keeping and forgetting are logged, a failed read is none.
void keep_password(const std::filesystem::path& profile, const orvel_core::SecretText& password, bool test_profile);
std::optional<orvel_core::SecretText> read_password(const std::filesystem::path& profile, bool test_profile);
void forget_password(const std::filesystem::path& profile, bool test_profile);

// Where calls to the server go. Dropping it wipes the password.
struct Client {
  std::string address;  // without trailing "/"
  orvel_core::SecretText password;
};

// Why a connect failed.
enum class Failed : std::uint8_t { Unreachable, Password, BadAnswer };

// The models request: the decision models the server offers, in its order.
using ModelsCall =
    std::function<boost::asio::awaitable<orvel_core::Result<std::vector<MorvaneModel>, Failed>>(Client)>;
// One prompt to the chosen model: the text of its reply.
using PromptCall =
    std::function<boost::asio::awaitable<orvel_core::Result<std::string, Failed>>(Client, std::string)>;

// One request to the server: `path` is appended to the client's address as
// it stands; a body goes as JSON; `limit` covers the whole exchange.
struct Request {
  std::string method;  // "GET", "POST" or "PATCH"
  std::string path;
  std::optional<std::string> body;
  std::chrono::milliseconds limit{5000};
};
struct Response {
  unsigned status = 0;
  std::string body;
  std::optional<std::string> retry_after;  // the Retry-After header's value when there is one
};
// How long a refusal asks to be left alone, in milliseconds, from its
// Retry-After value at `now_ms`: whole seconds (a negative count is 0), or a
// date (at least 1000 ms from now); one hour when there is none, it holds a
// character outside visible ASCII other than a tab, or it cannot be read.
std::int64_t retry_after(const std::optional<std::string>& header, std::int64_t now_ms);
// The largest answer body taken; one byte more is an unreadable answer.
inline constexpr std::size_t kBodyLimit = 1'048'576;
// One exchange with Basic authentication as "morvane", no redirects followed:
// Unreachable for a failed or timed-out transport, BadAnswer for a body that
// could not be read.
using HttpCall = std::function<boost::asio::awaitable<orvel_core::Result<Response, Failed>>(Client, Request)>;

// The stored connection row.
using Link = orvel_store::verdict::Link;
orvel_store::Result<Link> read_link(orvel_store::Store& store);
orvel_store::Result<void> save_link(orvel_store::Store& store, const Link& link);
// Deletes every verdict the server gave and every hold, in one transaction,
// marking their conversations so that their lists and filing are made again.
orvel_store::Result<void> forget_verdicts(orvel_store::Store& store);

// What a connect job brings back.
struct Connected {
  std::uint64_t generation = 0;
  bool addressed = false;  // the person gave an address
  orvel_core::Result<std::pair<Client, std::vector<MorvaneModel>>, Failed> result =
      orvel_core::Err(Failed::Unreachable);
};
using ConnectSlot = orvel_core::task::Guarded<std::optional<Connected>>;

// The owner's connection state.
class Open {
 public:
  // Reads the stored row once; an unreadable one counts as empty.
  void load(orvel_store::Store& store);
  // After a failed turn: the next one waits `wait`, which doubles up to 60 s.
  std::chrono::seconds back_off(Clock::time_point now = Clock::now());

  Link link;
  std::optional<Client> client;
  Clock::time_point due = Clock::now();
  std::chrono::seconds wait{4};
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::set<std::pair<std::string, std::string>> skipped;
  bool absent = false;
  bool more = false;
  std::optional<MorvaneProblem> problem;
  // Connect jobs under way, by request id, with where each leaves its result.
  std::map<std::uint64_t, std::shared_ptr<ConnectSlot>> connecting;

  // The HTTP exchange; none until the HTTP client side gives one.
  ModelsCall models;
  // The model's prompt exchange; none: nothing can be written.
  PromptCall prompt;
  // Every other route (decisions, agent sessions); none: those calls fail.
  HttpCall http;
  // Where the registration files are looked for; none: the user's state directory.
  std::optional<std::filesystem::path> registrations;

 private:
  bool loaded_ = false;
};

// When the next classification turn may start, at wall-clock `now_ms` and
// monotonic `now`: never while off; at the end of a pause the server asked
// for; at once when one is due; else at `due`, and at most 15 s away.
std::optional<Clock::time_point> next_turn(const Open& open, std::int64_t now_ms, Clock::time_point now);

}  // namespace orvel_engine::worker::morvane
