#include "orvel_server/mesh/peer_sync.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/mesh/core.hpp"

namespace orvel_server::mesh::routes {

namespace {

namespace task = orvel_core::task;
using orvel_store::repl::HandedJob;
using orvel_store::repl::RelayedSend;

constexpr std::size_t kLongestSeed = 256;
constexpr std::size_t kLongestAccount = 64;
constexpr std::size_t kLongestPart = 1024;
constexpr std::size_t kLongestMid = 512;
constexpr std::size_t kMostRecipients = 1000;
constexpr std::size_t kLongestAddress = 320;
constexpr std::size_t kLongestName = 998;
constexpr std::size_t kMostAttachments = 256;

// The value of a key, if the query has it.
const std::string* value_of(const http::Query& query, const char* key) {
  auto it = query.find(key);
  return it == query.end() ? nullptr : &it->second;
}

// Within `most` bytes and without a control character.
bool plain_text(std::string_view text, std::size_t most) { return text.size() <= most && !controls(text); }

bool mid_text(std::string_view mid) {
  if (mid.empty() || mid.size() > kLongestMid) return false;
  return std::all_of(mid.begin(), mid.end(), [](char c) { return c >= '!' && c <= '~' && c != '<' && c != '>'; });
}

bool recipient(std::string_view to) {
  return !to.empty() && plain_text(to, kLongestAddress) && to.find('@') != std::string_view::npos;
}

// A body that holds one JSON object and nothing but white space after it.
template <class Record>
std::optional<Record> object_of(std::string_view body) {
  const auto at = body.find_first_not_of(" \t\r\n");
  if (at == std::string_view::npos || body[at] != '{') return std::nullopt;
  auto read = orvel_core::json::from_bytes<Record>(body);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Aborts the task when the wait for it ends, whichever way.
template <class T>
struct AbortTask {
  task::JoinHandle<T>& handle;
  ~AbortTask() { handle.abort(); }
};

boost::asio::awaitable<void> watch_member(std::shared_ptr<Core> core, Member member) {
  co_await no_longer(std::move(core), std::move(member));
}

}  // namespace

// ---- Queries ----

std::optional<std::uint64_t> decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

bool seed_text(std::string_view seed) {
  return !seed.empty() && seed.size() <= kLongestSeed &&
         std::all_of(seed.begin(), seed.end(), [](char c) { return c >= '!' && c <= '~'; });
}

bool account_text(std::string_view account) {
  return !account.empty() && account.size() <= kLongestAccount &&
         std::all_of(account.begin(), account.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == ':' || c == '_';
         });
}

std::variant<ChangesQuery, unsigned> changes_query(const http::Query& query) {
  const auto* account = value_of(query, "account");
  const auto* after = value_of(query, "after");
  const auto* wait = value_of(query, "wait");
  if (!account || !after || !wait) return 400u;
  const auto after_n = decimal(*after);
  const auto wait_n = decimal(*wait);
  if (!after_n || !wait_n) return 400u;
  ChangesQuery out{*account, *after_n, *wait_n, std::nullopt};
  if (const auto* seed = value_of(query, "seed")) {
    if (!seed_text(*seed)) return 400u;
    out.seed = *seed;
  }
  if (!account_text(out.account)) return 404u;
  return out;
}

std::optional<BodyQuery> body_query(const http::Query& query) {
  const auto* account = value_of(query, "account");
  const auto* entry = value_of(query, "entry");
  const auto* part = value_of(query, "part");
  if (!account || !entry || !part) return std::nullopt;
  const auto* opened = value_of(query, "opened");
  return BodyQuery{*account, *entry, *part, static_cast<std::uint8_t>(opened && *opened == "1" ? 1 : 0)};
}

bool body_fits(const std::vector<std::string>& known, const BodyQuery& query) {
  return std::binary_search(known.begin(), known.end(), query.account) &&
         belongs(known, query.account, query.entry) && plain_text(query.part, kLongestPart);
}

// ---- Handed jobs ----

std::optional<Jobs> read_jobs(std::string_view body) { return object_of<Jobs>(body); }

bool job_fits(const std::vector<std::string>& known, std::string_view account, const HandedJob& job) {
  static constexpr std::string_view kVerbs[] = {"flag", "move", "trash", "labels", "untrash"};
  const auto ours = [&](std::string_view id) { return belongs(known, account, id); };
  if (job.j <= 0 || job.group <= 0) return false;
  if (!ours(job.entry) || !ours(job.thread)) return false;
  if (std::find(std::begin(kVerbs), std::end(kVerbs), job.verb) == std::end(kVerbs)) return false;
  if (!job.dest.empty() && !ours(job.dest)) return false;
  if (job.patches.size() > kMostPatches) return false;
  // The two values of a patch are the engine's to judge.
  for (const auto& patch : job.patches) {
    const std::string_view field = std::get<0>(patch);
    if (field == "unread" || field == "starred") continue;
    if (!field.starts_with("box:") || !ours(field.substr(4))) return false;
  }
  if ((job.inverse && *job.inverse <= 0) || (job.wait_for && *job.wait_for <= 0)) return false;
  return job.term <= kLargestTerm;
}

// ---- Relayed sends ----

std::optional<RelayedSend> read_send(std::string_view body) { return object_of<RelayedSend>(body); }

std::optional<RelayedSend> send_fits(RelayedSend send) {
  if (!mid_text(send.mid) || send.raw.empty()) return std::nullopt;
  if (send.envelope.empty() || send.envelope.size() > kMostRecipients ||
      !std::all_of(send.envelope.begin(), send.envelope.end(), [](const std::string& to) { return recipient(to); }))
    return std::nullopt;
  if (send.from.empty() || !plain_text(send.from, kLongestAddress)) return std::nullopt;
  if (!plain_text(send.name, kLongestName)) return std::nullopt;
  if (send.draft.account != send.account || send.draft.attachments.size() > kMostAttachments) return std::nullopt;
  // The lead has neither the follower's blob files nor, surely, its stored
  // parts: only the frozen message travels.
  for (auto& attachment : send.draft.attachments) {
    attachment.blob.clear();
    attachment.source.reset();
  }
  return send;
}

// ---- Admission ----

Waiting WAITING;
orvel_core::task::Semaphore SENDS(2);

Slot::Slot(Slot&& other) noexcept : table_(std::exchange(other.table_, nullptr)), key_(std::move(other.key_)) {}

Slot& Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::exchange(other.table_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

Slot::~Slot() { release(); }

void Slot::release() {
  if (auto* table = std::exchange(table_, nullptr)) table->give_back(key_);
}

std::variant<Slot, http::Answer> Waiting::take(const Member& member) {
  std::string key = member.key.text();
  std::lock_guard lock(mutex_);
  auto& count = counts_[key];
  if (count >= kHeldPerCaller) return http::empty(503);
  ++count;
  return Slot(this, std::move(key));
}

std::size_t Waiting::held(const orvel_mesh::identity::PublicKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(key.text());
  return it == counts_.end() ? 0 : it->second;
}

void Waiting::give_back(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(key);
  if (it == counts_.end()) return;
  if (it->second <= 1) counts_.erase(it);
  else --it->second;
}

boost::asio::awaitable<Held> while_member(std::shared_ptr<Core> core, Member member,
                                          boost::asio::awaitable<http::Answer> work) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto watch = watch_member(std::move(core), std::move(member));
  auto watching = task::spawn(ex, std::move(watch));
  AbortTask<void> stop_watching{watching};
  auto working = task::spawn(ex, std::move(work));
  AbortTask<http::Answer> stop_working{working};
  auto got = co_await task::select(task::join(working), task::join(watching));
  if (got.index() == 1) co_return NoLongerMember{};
  auto answered = std::move(std::get<0>(got));
  // The work failed unexpectedly: as the dispatcher answers such a failure.
  if (!answered) co_return http::empty(500);
  co_return std::move(*answered);
}

}  // namespace orvel_server::mesh::routes
