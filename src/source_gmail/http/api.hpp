#pragma once

// The Gmail API client of one account: every Gmail request of the account goes
// through one shared Api, which holds the account's connection pool, access
// token, quota budget and admission queue. Shared by std::shared_ptr between
// every task that works for the account; any thread.
//
// Work is ranked by the calling task's Lane and the other per-task values
// (Locals), which every Gmail request made inside that task sees.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/json/value.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"
#include "orvel_core/task/guarded.hpp"
#include "orvel_core/task/sync.hpp"
#include "orvel_core/task/watch.hpp"
#include "orvel_source/download.hpp"
#include "orvel_source/error.hpp"
#include "source_gmail/http/admission.hpp"
#include "source_gmail/http/budget.hpp"
#include "source_gmail/http/probe.hpp"
#include "source_gmail/http/transport.hpp"
#include "source_gmail/oauth.hpp"
#include "source_gmail/token_answer.hpp"

namespace source_gmail::http {

using orvel_source::SourceError;
template <class T>
using Result = orvel_core::Result<T, SourceError>;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Query parameters of one request, sent in order.
using Query = std::vector<std::pair<std::string, std::string>>;

// The store of an account's refresh token. Its operations block: run them on
// the blocking pool.
class Vault {
 public:
  virtual ~Vault() = default;
  virtual Result<orvel_core::SecretText> load() = 0;
  virtual Result<void> replace(orvel_core::SecretText refresh_token) = 0;
};

class Api : public std::enable_shared_from_this<Api> {
 public:
  // The API base override (a local test server's URL; none for Google), the
  // account's client, an access token to start with and the refresh-token
  // store (without one the client cannot refresh).
  static Result<std::shared_ptr<Api>> make(std::optional<std::string_view> api_base,
                                           const oauth::ClientConfig& client,
                                           std::optional<oauth::Access> access,
                                           std::shared_ptr<Vault> vault);
  // The same around a given HTTP client (make() builds the real one; tests
  // stand in for it this way). Cannot fail.
  static std::shared_ptr<Api> assemble(oauth::Endpoints endpoints, std::shared_ptr<HttpClient> http,
                                       const oauth::ClientConfig& client, std::optional<oauth::Access> access,
                                       std::shared_ptr<Vault> vault);

  // --- admission (admission.cpp)
  boost::asio::awaitable<Result<Ticket>> admit(std::uint32_t units);
  void wake();

  // --- client state and write switches (state.cpp)
  Result<void> live() const;
  void retire();
  void promote(const Lane& lane);
  std::optional<std::string_view> refusal() const;
  Result<void> writable() const;
  void disable_writes();
  void forget_catalog();
  // Seeds the budget of a client nobody else uses yet.
  void restore_budget(std::chrono::nanoseconds remaining, std::uint32_t units,
                      std::optional<std::chrono::nanoseconds> pace_lead);

  // --- access tokens (token.cpp): a fresh copy of the token; `refused` is
  // the token the API turned away at the attempt before.
  boost::asio::awaitable<Result<orvel_core::SecretText>> token(std::optional<std::string_view> refused);

  // --- the call routine (call.cpp). Every Gmail API call passes here and
  // gives the answer body, ready to decode, or one SourceError.
  boost::asio::awaitable<Result<std::string>> call_m(std::string_view method, std::string_view path,
                                                     Query query, std::uint64_t answer_limit,
                                                     std::optional<orvel_core::json::Value> body,
                                                     std::uint32_t units);
  // GET, with the answer decoded as T (answers_decode.hpp).
  template <class T>
  boost::asio::awaitable<Result<T>> get(std::string_view path, Query query, std::uint64_t answer_limit,
                                        std::uint32_t units);
  // POST with an optional JSON body (decoded as T).
  template <class T>
  boost::asio::awaitable<Result<T>> request(std::string_view path, Query query, std::uint64_t answer_limit,
                                            std::optional<orvel_core::json::Value> body, std::uint32_t units);
  // POST, or DELETE when `remove` is set.
  template <class T>
  boost::asio::awaitable<Result<T>> call(std::string_view path, Query query, std::uint64_t answer_limit,
                                         std::optional<orvel_core::json::Value> body, std::uint32_t units,
                                         bool remove);

  // --- the quota probe (probe.cpp). Its requests take one token, go straight
  // to the HTTP client outside admission and the budget, and are only counted.
  // Counts `answer` in `report` and notes the first rate or quota refusal;
  // true for such a refusal. `rate` is the current step's (0 once sending ended).
  static bool probe_seen(orvel_api::provider::ProbeReport& report, ProbeAnswer answer, Instant start,
                         const ProbeLog& log, std::uint32_t rate);
  // Requests `path` with `query` at the paced rates of `steps`, `units` each.
  boost::asio::awaitable<Result<orvel_api::provider::ProbeReport>> probe_rate(std::string_view path, Query query,
                                                                              std::vector<ProbeStep> steps,
                                                                              std::uint32_t units);
  // probe_rate over the account's newest message.
  boost::asio::awaitable<Result<orvel_api::provider::ProbeReport>> probe_newest(std::vector<ProbeStep> steps);

  // --- fields, in the order make() builds them
  oauth::Endpoints endpoints;
  std::shared_ptr<HttpClient> http;
  // The cached access token; held across a refresh, so other tasks wait for
  // it instead of refreshing themselves.
  orvel_core::task::Semaphore access_lock{1};
  std::optional<oauth::Access> access;  // only while access_lock is held
  struct Grant {
    oauth::ClientConfig client;
    std::shared_ptr<Vault> vault;
  };
  std::optional<Grant> grant;
  orvel_core::task::Guarded<Budget> budget;
  orvel_core::task::Guarded<Queue> admission;
  std::shared_ptr<orvel_core::task::WatchSender<std::uint64_t>> wakeup;
  // At most three message reads of the account at a time.
  orvel_core::task::Semaphore read_permits{3};
  orvel_core::task::Semaphore verified_lock{1};
  std::optional<std::string> verified_address;  // only while verified_lock is held
  struct Catalog {
    Instant at;
    orvel_core::json::Value profile;
    orvel_core::json::Value labels;
  };
  orvel_core::task::Guarded<std::optional<Catalog>> catalog;
  orvel_core::task::Guarded<std::optional<Instant>> counted_at;
  orvel_core::task::Guarded<std::optional<std::string_view>> refusal_reason;  // static texts
  std::atomic<bool> tracing{false};
  std::atomic<bool> write_scope{false};
  std::atomic<bool> writes{false};
  std::atomic<bool> retired{false};
  // The call routine's back-off between attempts; empty: a timer. Tests put
  // in one that records the pauses instead of waiting them out.
  std::function<boost::asio::awaitable<void>(Clock::duration)> pause;

  Api() = default;  // use make()
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;
};

}  // namespace source_gmail::http

#include "source_gmail/http/call_inline.hpp"
