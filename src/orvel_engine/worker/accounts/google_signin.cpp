// Google sign-ins from their start to their end: checking what a sign-in is
// started with, keeping it pending while its task runs, feeding it a pasted
// address or stopping it, and, when it ends, saving the account or holding
// the result when someone else signed in than asked.

#include "orvel_engine/worker/accounts/google_signin.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <mutex>
#include <set>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_source/reasons.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/google_clients.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "source_gmail/oauth.hpp"

namespace orvel_engine::worker {

namespace google {

namespace {

struct HeldMap {
  std::mutex m;
  std::map<std::uint64_t, Held> entries;
};

HeldMap& held_map() {
  static HeldMap map;
  return map;
}

}  // namespace

void hold(std::uint64_t number, Held held) {
  auto& map = held_map();
  std::lock_guard lock(map.m);
  map.entries.insert_or_assign(number, std::move(held));
}

std::optional<Held> take_held(std::uint64_t number, Clock::time_point now) {
  auto& map = held_map();
  std::optional<Held> out;
  {
    std::lock_guard lock(map.m);
    auto it = map.entries.find(number);
    if (it == map.entries.end()) return std::nullopt;
    out.emplace(std::move(it->second));
    map.entries.erase(it);
  }
  // Dropped outside the lock; its secret is wiped as it goes.
  if (now - out->at >= kHeldLife) return std::nullopt;
  return out;
}

orvel_core::task::Guarded<std::optional<GoogleHint>> GOOGLE_HINT;

void keep_google_hint(std::string address, Clock::time_point now) {
  *GOOGLE_HINT.lock() = GoogleHint{now, std::move(address)};
}

std::optional<std::string> google_hint(Clock::time_point now) {
  auto hint = GOOGLE_HINT.lock();
  if (!*hint || now - (*hint)->at >= kHintLife) return std::nullopt;
  return (*hint)->address;
}

bool same_mailbox(std::string_view a, std::string_view b) {
  return roles::canonical_address(a) == roles::canonical_address(b);
}

void stop(Pending& pending) {
  bool told = false;
  if (pending.stop) {
    told = pending.stop->send(true);
    pending.stop.reset();
  }
  if (!told && pending.task) pending.task->abort();
}

}  // namespace google

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
using orvel_api::accounts::GoogleInput;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;

namespace {

constexpr std::size_t kSignInNameBytes = 4096;

Fault sign_in_invalid() { return Fault(Fault::Invalid{}); }

template <class T>
Result<T, Fault> sign_in_stored(orvel_store::Result<T> r) {
  if (!r) return Err(orvel_store::to_fault(r.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// A client reference a sign-in can use: the built-in client, a stored one,
// or a configuration file's path.
Result<void, Fault> usable_client(orvel_store::Store& store, std::string_view reference) {
  if (reference == "builtin:google") return {};
  if (reference.starts_with("client:")) {
    auto stored = sign_in_stored(store.account_book().google_client(reference.substr(7)));
    if (!stored) return Err(std::move(stored).error());
    if (!*stored || (*stored)->id != reference.substr(7)) return Err(sign_in_invalid());
    return {};
  }
  if (orvel_text::trim_white_space(reference).empty() || reference.find('\0') != std::string_view::npos)
    return Err(sign_in_invalid());
  return {};
}

}  // namespace

Result<void, Fault> Accounts::google_auth(std::uint64_t request, GoogleInput input, bool add, bool save) {
  const std::string_view name = orvel_text::trim_white_space(input.name);
  if (name.empty() || name.size() > kSignInNameBytes || name.find('\0') != std::string_view::npos)
    return Err(sign_in_invalid());
  ORVEL_TRY(usable_client(owner_.store(), input.oauth_config));
  if (input.api_base) {
    auto endpoints = source_gmail::oauth::Endpoints::make(*input.api_base);
    if (!endpoints) return Err(sign_in_invalid());
  }
  ORVEL_TRY_ASSIGN(auto existing, google_config(name));
  if (save && !add && !existing) return Err(sign_in_invalid());
  if (existing && existing->api_base != input.api_base) return Err(sign_in_invalid());
  // One sign-in per request id.
  if (sign_ins.pending().contains(request)) return Err(sign_in_invalid());
  // The browser sign-in comes with the OAuth client side.
  if (!sign_ins.flow) return Err(sign_in_invalid());
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));

  google::Pending pending;
  pending.input = input;
  pending.save = save;
  if (existing) {
    pending.account = existing->a;
    pending.credential = existing->credential;
  } else if (name.find('@') != std::string_view::npos) {
    pending.asked = std::string(name);
  }
  auto [stop_tx, stop_rx] = orvel_core::task::oneshot<bool>();
  pending.stop.emplace(std::move(stop_tx));
  const bool paste = input.paste;
  google::SignInStart start{request, std::move(input), std::nullopt, std::move(stop_rx)};
  if (paste) {
    auto [tx, rx] = orvel_core::task::oneshot<orvel_core::SecretText>();
    pending.redirect.emplace(std::move(tx));
    start.redirect.emplace(std::move(rx));
  }
  pending.task =
      owner_.jobs().spawn(rt->executor(),
                          [](google::SignInFlow flow, google::SignInStart start,
                             std::shared_ptr<google::SignInSlot> slot) -> asio::awaitable<Done> {
                            const std::uint64_t request = start.request;
                            // Made before it is awaited: GCC 12 frees a temporary argument of a co_await twice.
                            auto signing_in = flow(std::move(start));
                            auto signed_in = co_await std::move(signing_in);
                            if (!signed_in)
                              co_return Done(Done::GoogleSignIn{request, Outcome(Err(std::move(signed_in).error()))});
                            *slot->lock() = std::move(*signed_in);
                            co_return Done(Done::GoogleSignIn{request, Outcome(Answer(Answer::Connected{}))});
                          }(sign_ins.flow, std::move(start), pending.slot));
  sign_ins.pending().insert_or_assign(request, std::move(pending));
  return {};
}

Result<void, Fault> Accounts::save_google(const GoogleInput& input, const orvel_source::Discovery& discovery,
                                          const std::vector<orvel_source::SendAs>& send_as,
                                          orvel_core::SecretText secret, bool flag, bool read_only) {
  (void)discovery;
  (void)send_as;
  (void)flag;
  // Saving a new Google account comes with adding one; here an account
  // signs in again.
  ORVEL_TRY_ASSIGN(auto account, google_config(orvel_text::trim_white_space(input.name)));
  if (!account) return Err(sign_in_invalid());
  const std::string handle = boost::uuids::to_string(boost::uuids::random_generator()());
  {
    auto item = secrets::open(owner_.profile(), handle, {}, owner_.settings().fixture, false);
    if (!item) return Err(secrets::account_fault(item.error()));
    if (auto put = (*item)->put(secret.expose()); !put) return Err(secrets::account_fault(put.error()));
  }
  secret.clear();
  const bool moved = account->config_path != input.oauth_config;
  auto& conn = owner_.store().connection();
  auto written = [&]() -> orvel_store::Result<void> {
    ORVEL_TRY(conn.execute("UPDATE google_accounts SET config_path=?2,credential=?3,needs_auth=0 WHERE a=?1",
                           account->a, input.oauth_config, handle));
    ORVEL_TRY(conn.execute("INSERT INTO modify_grant(a,enabled) VALUES(?1,?2) "
                           "ON CONFLICT(a) DO UPDATE SET enabled=excluded.enabled",
                           account->a, read_only ? 0 : 1));
    // A grant under another client stays valid at Google until the person
    // settles it; kept as the account's revoke offer.
    if (moved)
      ORVEL_TRY(conn.execute("INSERT OR REPLACE INTO google_revoke_offer VALUES(?1,?2,'',?3,?4)", account->a,
                             account->credential, account->config_path, orvel_core::time::now_ms()));
    return {};
  }();
  if (!written) {
    if (auto item = secrets::open(owner_.profile(), handle, {}, owner_.settings().fixture, false); item)
      (void)(*item)->remove();
    return Err(orvel_store::to_fault(written.error()));
  }
  if (!moved) {
    if (auto item = secrets::open(owner_.profile(), account->credential, {}, owner_.settings().fixture, false); item)
      (void)(*item)->remove();
  }
  account_setup.retire_google(account->a);
  publish_account(account->a);
  return owner_.changed({account->a}, {}, Changed{.directory = true});
}

void Accounts::finish_google_sign_in(Done::GoogleSignIn& done) {
  auto pending = sign_ins.take(done.request);
  // Cancelled or ended otherwise: its request was answered then.
  if (!pending) return;
  Outcome outcome = google_sign_in_result(done, *pending);
  if (pending->save) needs_.note_sign_in("google", outcome);
  learn_client(pending->input.oauth_config, pending->input.name, outcome);
  owner_.reply(done.request, std::move(outcome));
}

Outcome Accounts::google_sign_in_result(Done::GoogleSignIn& done, google::Pending& pending) {
  std::optional<google::SignedIn> signed_in;
  if (done.outcome) signed_in = std::move(*pending.slot->lock());
  if (!done.outcome) return Outcome(Err(done.outcome.error()));
  if (!signed_in) return Outcome(Err(Fault(Fault::Closed{})));
  const std::string_view name = orvel_text::trim_white_space(pending.input.name);
  // Someone else signed the account in meanwhile, or it was removed or
  // added: this result is for an account that is no longer the one asked.
  auto stored = google_config(name);
  if (!stored) return Outcome(Err(std::move(stored).error()));
  const std::optional<std::string> now_credential =
      *stored ? std::optional<std::string>((*stored)->credential) : std::nullopt;
  if (now_credential != pending.credential) return Outcome(Err(Fault(Fault::Stale{})));
  const std::string& address = signed_in->address;
  if (*stored && pending.credential && !(*stored)->endpoint.empty() &&
      !google::same_mailbox((*stored)->endpoint, address))
    return Outcome(Answer(Answer::SignedInAs{done.request, address, (*stored)->endpoint}));
  // The second flag of a sign-in is its save flag; the grant is the write grant.
  const bool read_only = pending.save && signed_in->read_only;
  const bool granted = pending.save && !signed_in->read_only;
  const Outcome connected =
      read_only ? Outcome(Answer(Answer::ConnectedReadOnly{})) : Outcome(Answer(Answer::Connected{}));
  if (!pending.save) return connected;
  if (pending.asked && !google::same_mailbox(*pending.asked, address)) {
    std::string shown = address;
    google::hold(done.request, google::Held{std::move(pending.input), std::move(signed_in->discovery),
                                            std::move(signed_in->send_as), std::move(signed_in->secret),
                                            granted, read_only, google::Clock::now()});
    return Outcome(Answer(Answer::SignedInAs{done.request, std::move(shown), *pending.asked}));
  }
  ORVEL_TRY(save_google(pending.input, signed_in->discovery, signed_in->send_as, std::move(signed_in->secret),
                        granted, read_only));
  adopt_file_clients();
  return connected;
}

Result<std::optional<Answer>, Fault> Accounts::google_sign_in_command(std::uint64_t id, cmd::Command& command) {
  auto& v = command.v;
  if (auto* c = std::get_if<cmd::AuthorizeGoogleModify>(&v)) {
    ORVEL_TRY_ASSIGN(auto account, google_config(c->account));
    if (!account) return Err(sign_in_invalid());
    ORVEL_TRY(google_auth(id, GoogleInput{account->name, account->config_path, account->api_base, c->paste}, true,
                          true));
    return std::optional<Answer>();
  }
  if (auto* c = std::get_if<cmd::CancelGoogle>(&v)) {
    if (google::take_held(c->request)) return std::optional<Answer>(Answer(Answer::Configured{}));
    auto pending = sign_ins.take(c->request);
    if (!pending) return Err(Fault(Fault::Stale{}));
    google::stop(*pending);
    owner_.reply(c->request, Outcome(Err(Fault(Fault::Stale{}))));
    return std::optional<Answer>(Answer(Answer::Configured{}));
  }
  if (auto* c = std::get_if<cmd::KeepSignIn>(&v)) {
    auto held = google::take_held(c->request);
    if (!held) return Err(Fault(Fault::Stale{}));
    ORVEL_TRY(save_google(held->input, held->discovery, held->send_as, std::move(held->secret), held->flag,
                          held->read_only));
    const Outcome connected = held->read_only ? Outcome(Answer(Answer::ConnectedReadOnly{}))
                                              : Outcome(Answer(Answer::Connected{}));
    needs_.note_sign_in("google", connected);
    return std::optional<Answer>(*connected);
  }
  if (auto* c = std::get_if<cmd::GoogleRedirect>(&v)) {
    auto found = sign_ins.pending().find(c->request);
    if (found == sign_ins.pending().end() || !found->second.redirect) {
      c->url.clear();
      return Err(sign_in_invalid());
    }
    auto sender = std::move(*found->second.redirect);
    found->second.redirect.reset();
    // A sign-in that no longer listens drops the address; its core wipes it.
    if (!sender.send(std::move(c->url))) return Err(sign_in_invalid());
    return std::optional<Answer>(Answer(Answer::RedirectReceived{}));
  }
  return google_write_command(id, command);
}

}  // namespace orvel_engine::worker
