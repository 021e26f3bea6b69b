#include "orvel_server/mesh/join/invites.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "orvel_mesh/invite.hpp"
#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/join/listening.hpp"
#include "orvel_server/mesh/join/plan.hpp"
#include "orvel_server/pairing.hpp"
#include "orvel_server/secrets.hpp"

namespace orvel_server::mesh::join {

namespace {

using orvel_core::Err;

Refusal gone(std::string word) { return Refusal{std::move(word), 410}; }

bool older(Invites::Clock::time_point issued, Invites::Clock::time_point now, std::chrono::seconds age) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - issued) >= age;
}

// Whole seconds since the epoch, 0 before it.
std::uint64_t unix_seconds() {
  const std::int64_t ms = now_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms / 1000) : 0;
}

}  // namespace

std::optional<std::string> Invites::issue(std::optional<PublicKey> bound, Clock::time_point now) {
  auto random = secrets::random_bytes(16);
  if (!random) return std::nullopt;
  std::string code = orvel_mesh::identity::base64url(std::string_view(*random));
  std::lock_guard lock(entries_mutex_);
  std::erase_if(entries_, [&](const Live& e) { return older(e.issued, now, kCodeKept); });
  while (entries_.size() >= kCodesKept) entries_.pop_front();
  entries_.push_back(Live{code, now, bound, false});
  return code;
}

std::optional<Refusal> Invites::judge(std::size_t& at, std::string_view code, const std::optional<PublicKey>& key,
                                      Clock::time_point now) const {
  at = entries_.size();
  if (pairing::well_formed(code))
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (secrets::same_bytes(entries_[i].code, code)) {
        at = i;
        break;
      }
  if (at == entries_.size()) return gone("wrong");
  const Live& found = entries_[at];
  if (found.bound && (!key || *key != *found.bound)) return gone("wrong");
  if (found.used) return gone("used");
  if (older(found.issued, now, kCodeLife)) return gone("expired");
  return std::nullopt;
}

std::optional<Refusal> Invites::check(std::string_view code, const std::optional<PublicKey>& key,
                                      Clock::time_point now) const {
  std::lock_guard lock(entries_mutex_);
  std::size_t at = 0;
  return judge(at, code, key, now);
}

std::optional<Refusal> Invites::redeem(std::string_view code, const PublicKey& key, Clock::time_point now) {
  std::lock_guard lock(entries_mutex_);
  std::size_t at = 0;
  if (auto refused = judge(at, code, key, now)) return refused;
  entries_[at].used = true;
  return std::nullopt;
}

void Invites::forget(std::string_view code) {
  std::lock_guard lock(entries_mutex_);
  std::erase_if(entries_, [&](const Live& e) { return e.code == code; });
}

bool Invites::live(Clock::time_point now) const {
  std::lock_guard lock(entries_mutex_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Live& e) { return !e.used && !older(e.issued, now, kCodeLife); });
}

void Invites::set_accounts(std::vector<Account> accounts) {
  std::lock_guard lock(accounts_mutex_);
  accounts_ = std::move(accounts);
}

std::vector<Account> Invites::accounts() const {
  std::lock_guard lock(accounts_mutex_);
  return accounts_;
}

boost::asio::awaitable<orvel_core::Result<orvel_api::mesh::Invited, Refusal>> invite(
    std::shared_ptr<Core> core, std::shared_ptr<const http::Served> served, std::optional<PublicKey> bound) {
  if (auto off = core->ready()) co_return Err(Refusal{std::string(word(*off)), 409});
  auto accounts = co_await own_accounts(*served);
  core->invites().set_accounts(std::move(accounts));

  auto permit = co_await core->joining().acquire();
  if (!permit) co_return Err(Refusal{"invite", 500});  // the lock is never closed
  auto code = core->invites().issue(bound);
  if (!code) co_return Err(Refusal{"random", 500});
  if (auto unreachable = co_await listening(core)) {
    core->invites().forget(*code);
    core->listener_check().notify_one();
    co_return Err(std::move(*unreachable));
  }
  auto addresses = core->own_addresses();
  const std::uint64_t expires_s = unix_seconds() + static_cast<std::uint64_t>(kCodeLife.count());

  auto made = core->with([&](const Own& own) -> std::optional<orvel_mesh::invite::Invite> {
    const auto* me = own.list.server(own.id());
    if (!me) return std::nullopt;
    return orvel_mesh::invite::Invite{own.list.mesh, *me, std::move(addresses), *code, expires_s};
  });
  if (!made || !*made) co_return Err(Refusal{"invite", 500});
  std::string link = orvel_mesh::invite::Invite::encode(**made);
  if (link.empty() || link.size() > kLongestLink) co_return Err(Refusal{"invite", 500});
  co_return orvel_api::mesh::Invited{std::move(link), static_cast<std::uint64_t>(kCodeLife.count())};
}

boost::asio::awaitable<http::Answer> invite(std::shared_ptr<const http::Served> served, http::Request request) {
  auto admitted = co_await http::allow_local(*served, request.method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<http::Answer>(&admitted)) co_return std::move(*refusal);
  auto core = served->core;
  std::optional<PublicKey> unbound;
  auto issued = co_await invite(std::move(core), served, std::move(unbound));
  if (!issued) co_return http::error(issued.error().status, issued.error().word);
  co_return http::json(200, *issued);
}

}  // namespace orvel_server::mesh::join
