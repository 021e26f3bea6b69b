// The owner's arms of the commands about the person's own Google clients and
// the Google accounts that use them: listing, renaming and removing clients,
// moving an account to another client, adopting file-configured accounts and
// settling an old grant.
//
// Checking and adding a client run in client_check.cpp; adopting an account
// that is still configured by a client file runs in adoption.cpp.

#include <boost/mp11/algorithm.hpp>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/google_clients.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;

namespace {

template <class K>
constexpr std::size_t client_kind = boost::mp11::mp_find<cmd::Command::Variant, K>::value;

constexpr std::string_view kBuiltInClient = "builtin:google";
constexpr std::size_t kNameLimit = 100;
// Stored for an internal client whose domain is not known yet.
constexpr std::string_view kAnyDomain = "*";

Fault client_invalid() { return Fault(Fault::Invalid{}); }

template <class T>
Result<T, Fault> stored(orvel_store::Result<T> r) {
  if (!r) return Err(orvel_store::to_fault(r.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// The Microsoft registration whose id is `key`, or whose name is it ignoring ASCII case.
Result<std::optional<Answer>, Fault> now(Outcome outcome) {
  if (!outcome) return Err(std::move(outcome).error());
  return std::optional<Answer>(std::move(*outcome));
}

}  // namespace

orvel_api::accounts::GoogleClient Accounts::public_client(const orvel_store::google_clients::StoredClient& c) {
  orvel_api::accounts::GoogleClient out;
  out.id = c.id;
  out.name = c.name;
  out.client_hint = c.hint;
  out.project = c.project;
  out.client_id = c.client_id;
  out.internal = c.domain.has_value();
  if (c.domain && *c.domain != kAnyDomain) out.domain = c.domain;
  out.added_ms = c.added_ms;
  out.accounts = c.accounts;
  return out;
}

Outcome Accounts::google_clients_list() {
  ORVEL_TRY_ASSIGN(auto clients, stored(owner_.store().account_book().google_clients()));
  std::vector<orvel_api::accounts::GoogleClient> out;
  for (const auto& c : clients) out.push_back(public_client(c));
  return Outcome(Answer(Answer::GoogleClients{std::move(out)}));
}

Outcome Accounts::sign_in_clients() {
  ORVEL_TRY_ASSIGN(auto clients, stored(owner_.store().account_book().google_clients()));
  ORVEL_TRY_ASSIGN(auto registrations, stored(owner_.store().account_book().ms_registrations()));
  std::vector<orvel_api::accounts::SignInClient> out;
  for (const auto& c : clients) {
    auto p = public_client(c);
    out.push_back({std::move(p.id), std::move(p.name), "google", std::move(p.client_id), std::nullopt, p.internal,
                   std::move(p.domain), p.added_ms, std::move(p.accounts)});
  }
  for (auto& r : registrations)
    out.push_back({std::move(r.id), std::move(r.name), "microsoft", std::move(r.app), std::move(r.tenant), false,
                   std::nullopt, r.added_ms, std::move(r.accounts)});
  return Outcome(Answer(Answer::SignInClients{std::move(out)}));
}

Result<bool, Fault> Accounts::client_name_free(std::string_view id, std::string_view name) {
  ORVEL_TRY_ASSIGN(auto google, stored(owner_.store().account_book().google_client(name)));
  if (google && google->id != id) return false;
  ORVEL_TRY_ASSIGN(auto registrations, stored(owner_.store().account_book().ms_registrations()));
  for (const auto& r : registrations)
    if ((r.id == name || orvel_text::ascii_iequals(r.name, name)) && r.id != id) return false;
  return true;
}

Outcome Accounts::rename_client(std::string_view key, std::string_view name) {
  const std::string_view trimmed = orvel_text::trim_white_space(name);
  // The same checks for either provider's registration with that id.
  const auto usable = [&](std::string_view id) -> Result<void, Fault> {
    if (trimmed.empty() || orvel_text::count_chars(trimmed) > kNameLimit) return Err(client_invalid());
    ORVEL_TRY_ASSIGN(bool free, client_name_free(id, trimmed));
    if (!free) return Err(client_invalid());
    return {};
  };
  ORVEL_TRY_ASSIGN(auto google, stored(owner_.store().account_book().google_client(key)));
  if (google) {
    ORVEL_TRY(usable(google->id));
    ORVEL_TRY(stored(owner_.store().account_book().rename_google_client(google->id, trimmed)));
  } else {
    ORVEL_TRY_ASSIGN(auto ms, stored(owner_.store().account_book().ms_registration(key)));
    if (!ms) return Err(Fault(Fault::Stale{}));
    ORVEL_TRY(usable(ms->id));
    ORVEL_TRY(stored(owner_.store().account_book().rename_ms_registration(ms->id, trimmed)));
  }
  ORVEL_TRY(owner_.changed({}, {}, Changed{.directory = true}));
  return Outcome(Answer(Answer::Configured{}));
}

Outcome Accounts::remove_client(std::string_view key) {
  ORVEL_TRY_ASSIGN(auto google, stored(owner_.store().account_book().google_client(key)));
  if (!google) {
    ORVEL_TRY_ASSIGN(auto ms, stored(owner_.store().account_book().ms_registration(key)));
    if (!ms) return Err(Fault(Fault::Stale{}));
    ORVEL_TRY_ASSIGN(auto in_use, stored(owner_.store().account_book().remove_ms_registration(ms->id)));
    if (in_use) return Outcome(Answer(Answer::GoogleClientInUse{std::move(*in_use)}));
    ORVEL_TRY(owner_.changed({}, {}, Changed{.directory = true}));
    return Outcome(Answer(Answer::Removed{}));
  }
  ORVEL_TRY_ASSIGN(auto users, stored(owner_.store().account_book().remove_google_client(google->id)));
  if (!users.empty()) return Outcome(Answer(Answer::GoogleClientInUse{std::move(users)}));
  // The row is gone; a secret left behind is harmless and unreachable.
  if (auto item = secrets::open(owner_.profile(), google->credential, google->host, owner_.settings().fixture, false);
      item)
    (void)(*item)->remove();
  return Outcome(Answer(Answer::Removed{}));
}

Outcome Accounts::keep_old_grant(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto google, google_config(account));
  if (!google) return Err(client_invalid());
  ORVEL_TRY_ASSIGN(auto offer, stored(owner_.store().account_book().revoke_offer(google->a)));
  if (!offer) return Err(Fault(Fault::Stale{}));
  auto item = secrets::open(owner_.profile(), offer->credential, offer->host, owner_.settings().fixture, false);
  if (!item || !(*item)->remove()) return Err(Fault(Fault::Credentials{}));
  ORVEL_TRY(stored(owner_.store().account_book().forget_revoke_offer(google->a)));
  publish_account(google->a);
  ORVEL_TRY(owner_.changed({google->a}, {}, Changed{.directory = true}));
  return Outcome(Answer(Answer::Configured{}));
}

Result<std::string, Fault> Accounts::move_target(std::string_view account, std::string_view client) {
  ORVEL_TRY_ASSIGN(auto google, google_config(account));
  if (!google) return Err(client_invalid());
  // Only the exact text is the built-in client; anything else, even
  // "client:<id>", is looked up whole as a stored one.
  if (client == kBuiltInClient) return std::string(kBuiltInClient);
  ORVEL_TRY_ASSIGN(auto stored_client, stored(owner_.store().account_book().google_client(client)));
  if (!stored_client) return Err(Fault(Fault::Stale{}));
  return "client:" + stored_client->id;
}

Result<void, Fault> Accounts::revoke_old_grant(std::uint64_t id, std::string_view account) {
  ORVEL_TRY_ASSIGN(auto google, google_config(account));
  if (!google) return Err(client_invalid());
  ORVEL_TRY_ASSIGN(auto offer, stored(owner_.store().account_book().revoke_offer(google->a)));
  if (!offer) return Err(Fault(Fault::Stale{}));
  if (needs_.connectivity().network() == orvel_api::accounts::NetworkPath::Offline) return Err(Fault(Fault::Offline{}));
  auto item = secrets::open(owner_.profile(), offer->credential, offer->host, owner_.settings().fixture, false);
  if (!item) return Err(Fault(Fault::Credentials{}));
  auto grant = (*item)->get();
  if (!grant) return Err(Fault(Fault::Credentials{}));
  // The revoke request comes with the OAuth client side.
  if (!sign_ins.revoker) return Err(client_invalid());
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  sign_ins.revocations.insert_or_assign(id, google->a);
  owner_.jobs().spawn(rt->executor(),
                      [](google::GrantRevoker revoke, orvel_core::SecretText grant, std::optional<std::string> api_base,
                         std::uint64_t request) -> asio::awaitable<Done> {
                        // Made before it is awaited: GCC 12 frees a temporary argument of a co_await twice.
                        auto revoking = revoke(std::move(grant), std::move(api_base));
                        auto revoked = co_await std::move(revoking);
                        co_return Done(Done::GrantRevoked{request, std::move(revoked)});
                      }(sign_ins.revoker, std::move(*grant), google->api_base, id));
  return {};
}

void Accounts::finish_revoke(Done::GrantRevoked& done) {
  auto found = sign_ins.revocations.find(done.request);
  if (found == sign_ins.revocations.end()) return;
  const std::string account = std::move(found->second);
  sign_ins.revocations.erase(found);
  // A failed revocation leaves the offer and the old grant as they are.
  if (!done.outcome) {
    owner_.reply(done.request, Outcome(Err(done.outcome.error())));
    return;
  }
  owner_.reply(done.request, keep_old_grant(account));
}

Result<std::optional<Answer>, Fault> Accounts::google_client_command(std::uint64_t id, cmd::Command& command) {
  auto& v = command.v;
  switch (v.index()) {
    case client_kind<cmd::ListGoogleClients>:
      return now(google_clients_list());
    case client_kind<cmd::SignInClients>:
      return now(sign_in_clients());
    case client_kind<cmd::RenameGoogleClient>: {
      auto& c = std::get<cmd::RenameGoogleClient>(v);
      return now(rename_client(c.client, c.name));
    }
    case client_kind<cmd::RemoveGoogleClient>:
      return now(remove_client(std::get<cmd::RemoveGoogleClient>(v).client));
    case client_kind<cmd::MoveGoogleAccount>: {
      auto& c = std::get<cmd::MoveGoogleAccount>(v);
      ORVEL_TRY_ASSIGN(auto reference, move_target(c.account, c.client));
      ORVEL_TRY_ASSIGN(auto google, google_config(c.account));
      if (!google) return Err(client_invalid());
      ORVEL_TRY(google_auth(id, orvel_api::accounts::GoogleInput{google->name, std::move(reference), google->api_base,
                                                                 c.paste},
                            true, true));
      return std::optional<Answer>();
    }
    case client_kind<cmd::AdoptClients>:
      adopt_file_clients();
      ORVEL_TRY(owner_.changed({}, {}, Changed{.directory = true}));
      return std::optional<Answer>(Answer(Answer::Configured{}));
    case client_kind<cmd::AddGoogleClient>: {
      auto& c = std::get<cmd::AddGoogleClient>(v);
      return begin_client(id, google::ClientAdd{std::move(c.name), std::move(c.domain)},
                          orvel_api::accounts::ClientToCheck::New{std::move(c.source)}, std::move(c.api_base));
    }
    case client_kind<cmd::CheckGoogleClient>: {
      auto& c = std::get<cmd::CheckGoogleClient>(v);
      return begin_client(id, std::nullopt, std::move(c.client), std::move(c.api_base));
    }
    case client_kind<cmd::AdoptClientNow>: {
      ORVEL_TRY_ASSIGN(auto google, google_config(std::get<cmd::AdoptClientNow>(v).account));
      if (!google) return Err(client_invalid());
      // Only an account still configured by a client file has anything to adopt.
      if (google->config_path.starts_with("client:") || google->config_path == kBuiltInClient)
        return std::optional<Answer>(Answer(Answer::Configured{}));
      ORVEL_TRY(adopt_now(id, *google));
      return std::optional<Answer>();
    }
    case client_kind<cmd::KeepOldGrant>:
      return now(keep_old_grant(std::get<cmd::KeepOldGrant>(v).account));
    case client_kind<cmd::RevokeOldGrant>:
      ORVEL_TRY(revoke_old_grant(id, std::get<cmd::RevokeOldGrant>(v).account));
      return std::optional<Answer>();
  }
  return Err(client_invalid());
}

}  // namespace orvel_engine::worker
