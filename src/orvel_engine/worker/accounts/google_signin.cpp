// Google sign-ins from their start to their end: checking what a sign-in is
// started with, keeping it pending while its task runs, feeding it a pasted
// address or stopping it, and, when it ends, saving the account or holding
// the result when someone else signed in than asked; and the task itself,
// the browser sign-in with Google's endpoints (at the end of the file).

#include "orvel_engine/worker/accounts/google_signin.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <filesystem>
#include <mutex>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_core/task/sync.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/client_check.hpp"
#include "orvel_engine/worker/accounts/google.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/push.hpp"
#include "orvel_source/reasons.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/upkeep/owner_upkeep.hpp"
#include "orvel_core/time.hpp"
#include "orvel_store/google_clients.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"
#include "source_gmail/gmail.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/oauth.hpp"
#include "source_gmail/oauth/flow.hpp"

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
  // Whatever nobody decided on in time goes now, its secret wiped.
  const Clock::time_point now = held.at;
  std::erase_if(map.entries, [now](const auto& entry) { return now - entry.second.at >= kHeldLife; });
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

std::optional<std::string> domain_of(std::string_view address) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = orvel_text::trim_white_space(address.substr(at + 1));
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return orvel_text::ascii_lower(rest);
}

std::vector<std::uint64_t> pending_of(const std::map<std::uint64_t, Pending>& pending, std::string_view name) {
  std::vector<std::uint64_t> out;
  for (const auto& [request, entry] : pending)
    if (entry.input.name == name) out.push_back(request);
  return out;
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

// The configuration text a sign-in keeps: the built-in client and stored
// clients as typed, any other text as the canonical path of a file that
// exists. Invalid for a path that does not resolve or is not UTF-8.
Result<std::string, Fault> sign_in_client_text(std::string_view text) {
  if (orvel_text::valid_utf8(text) && (text == "builtin:google" || text.starts_with("client:")))
    return std::string(text);
  if (text.empty() || text.find('\0') != std::string_view::npos) return Err(sign_in_invalid());
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(std::filesystem::path(std::string(text)), ec);
  if (ec) return Err(sign_in_invalid());
  std::string out = resolved.string();
  if (!orvel_text::valid_utf8(out)) return Err(sign_in_invalid());
  return out;
}

}  // namespace

Result<void, Fault> Accounts::google_auth(std::uint64_t request, GoogleInput input, bool add, bool save) {
  const std::string_view name = orvel_text::trim_white_space(input.name);
  if (name.empty() || input.name.size() > kSignInNameBytes || input.name.find('\0') != std::string::npos)
    return Err(sign_in_invalid());
  const bool fixture = owner_.settings().fixture;
  ORVEL_TRY(google::credential_host(input.api_base, fixture));
  if (input.api_base) {
    auto endpoints = source_gmail::oauth::Endpoints::make(*input.api_base);
    if (!endpoints) return Err(sign_in_invalid());
    input.api_base = endpoints->origin();
  }
  ORVEL_TRY_ASSIGN(input.oauth_config, sign_in_client_text(input.oauth_config));
  const google::ClientPlace place{owner_.profile(), fixture, owner_.settings().diagnose_http, nullptr,
                                  account_setup.google_built_in};
  ORVEL_TRY_ASSIGN(auto client, google::client_config(owner_.store(), input.oauth_config, place));
  for (const auto& [other, pending] : sign_ins.pending())
    if (other != request && pending.input.name == input.name) return Err(Fault(Fault::Full{}));
  {
    auto imap = owner_.store().account_book().imap_accounts();
    if (!imap) return Err(orvel_store::to_fault(imap.error()));
    for (const auto& account : *imap)
      if (account.a == input.name || account.name == input.name) return Err(sign_in_invalid());
  }
  ORVEL_TRY_ASSIGN(auto existing, google_config(input.name));
  if (save && !add && !existing) return Err(sign_in_invalid());
  if (existing && existing->api_base != input.api_base) return Err(sign_in_invalid());
  std::string key;
  if (existing) {
    key = existing->a;
  } else {
    ORVEL_TRY_ASSIGN(key, account_key("google", input.name));
  }
  const bool typed_address = name.find('@') != std::string_view::npos;
  std::optional<std::string> hint;
  if (existing && !existing->endpoint.empty())
    hint = existing->endpoint;
  else if (typed_address)
    hint = std::string(name);
  else
    hint = google::google_hint();
  std::optional<std::string> address;
  if (existing && !existing->endpoint.empty())
    address = existing->endpoint;
  else if (typed_address)
    address = std::string(name);
  ORVEL_TRY(client_refuses(input.oauth_config, address));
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
  } else {
    pending.asked = hint;
  }
  auto [stop_tx, stop_rx] = orvel_core::task::oneshot<bool>();
  pending.stop.emplace(std::move(stop_tx));
  auto [paste_tx, paste_rx] = orvel_core::task::oneshot<orvel_core::SecretText>();
  pending.redirect.emplace(std::move(paste_tx));
  google::SignInStart start{request, std::move(input), std::move(paste_rx), std::move(stop_rx)};
  start.client = std::move(client);
  start.login_hint = std::move(hint);
  start.account = std::move(key);
  start.modify = save;
  start.tracing = owner_.settings().diagnose_http;
  start.push.emplace(needs_.push_sender());
  start.progress.emplace(owner_.sign_in());
  start.sign_in_lock = sign_ins.sign_in_lock;
  // An earlier sign-in that still answers late browsers gives the port up.
  sign_ins.sign_in_turn.send_if_modified([](std::uint64_t& turn) {
    ++turn;
    return true;
  });
  start.turn = sign_ins.sign_in_turn.borrow();
  start.sign_in_turn.emplace(sign_ins.sign_in_turn.subscribe());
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
  (void)read_only;
  auto book = owner_.store().account_book();
  {
    auto imap = book.imap_accounts();
    if (!imap) return Err(orvel_store::to_fault(imap.error()));
    for (const auto& account : *imap)
      if (account.a == input.name || account.name == input.name) return Err(sign_in_invalid());
  }
  ORVEL_TRY_ASSIGN(auto old, google_config(input.name));
  if (!discovery.identity.address) return Err(Fault(Fault::AuthRequired{}));
  const std::string& address = *discovery.identity.address;
  if (old && (old->a != discovery.account || !orvel_text::ascii_iequals(old->endpoint, address) ||
              old->api_base != input.api_base))
    return Err(Fault(Fault::AuthRequired{}));
  {
    auto all = book.google_accounts();
    if (!all) return Err(orvel_store::to_fault(all.error()));
    for (const auto& other : *all)
      if (other.a != discovery.account && orvel_text::ascii_iequals(other.endpoint, address) &&
          other.api_base == input.api_base)
        return Err(sign_in_invalid());
  }
  if (!orvel_text::valid_utf8(input.oauth_config)) return Err(sign_in_invalid());
  orvel_store::google::GoogleAccount record;
  record.a = discovery.account;
  record.name = input.name;
  record.endpoint = address;
  record.config_path = input.oauth_config;
  record.credential = boost::uuids::to_string(boost::uuids::random_generator()());
  record.api_base = input.api_base;
  record.granted = flag;
  record.writes_enabled = flag;
  const bool fixture = owner_.settings().fixture;
  ORVEL_TRY_ASSIGN(const std::string host, google::credential_host(input.api_base, fixture));
  auto item = secrets::open(owner_.profile(), record.credential, host, fixture, false);
  if (!item) return Err(secrets::account_fault(item.error()));
  if (auto r = book.reserve_handle(record.credential, host, fixture); !r) return Err(orvel_store::to_fault(r.error()));
  // A secret whose account row is not written goes again; when even that
  // fails its reservation stays for the start-up sweep.
  auto undo = [&](Fault fault) -> Fault {
    if (!(*item)->remove()) return Fault(Fault::Credentials{});
    if (auto r = book.forget_reservation(record.credential); !r) return orvel_store::to_fault(r.error());
    return fault;
  };
  if (!(*item)->put(secret.expose())) return Err(undo(Fault(Fault::Credentials{})));
  secret.clear();
  const std::optional<std::string> previous = old ? std::optional<std::string>(old->credential) : std::nullopt;
  if (auto r = book.save_google(record, discovery, previous, send_as, orvel_core::time::now_ms()); !r)
    return Err(undo(orvel_store::to_fault(r.error())));

  // Saved. Whatever watched the account or held its client was for the old grant.
  if (auto watch = needs_.sync_runs().watches.find(record.a); watch != needs_.sync_runs().watches.end()) {
    const std::optional<std::uint64_t> asked = watch->second.asked;
    needs_.sync_runs().watches.erase(watch);
    if (asked) owner_.reply(*asked, Outcome(Err(Fault(Fault::Stale{}))));
  }
  if (auto head = needs_.sync_runs().head_watches().find(record.a); head != needs_.sync_runs().head_watches().end()) {
    if (head->second.task) head->second.task->abort();
    const std::vector<std::uint64_t> waiters = std::move(head->second.waiters);
    needs_.sync_runs().head_watches().erase(head);
    for (std::uint64_t waiter : waiters) owner_.reply(waiter, Outcome(Err(Fault(Fault::Stale{}))));
  }
  if (auto r = book.interrupt_writes(record.a); !r) return Err(orvel_store::to_fault(r.error()));
  needs_.cancel_account_reads(record.a);
  account_setup.retire_google(record.a);
  if (!old) {
    const std::int64_t now = orvel_core::time::now_ms();
    const std::uint64_t at = now > 0 ? static_cast<std::uint64_t>(now) : 0;
    if (auto r = owner_.store().owner_upkeep().release_google_budget(record.a, at + 1020, 2, at + 22); !r)
      return Err(orvel_store::to_fault(r.error()));
  }
  needs_.start_network_monitor();
  track(record.a);
  ORVEL_TRY(owner_.changed({}, {}, Changed{.directory = true, .list = true, .reader = true, .whole_account = true}));
  notify_account(record.a);
  // The same client signed in again: its old grant has no use any more. A
  // grant under another client stays as the account's revoke offer.
  if (old && old->config_path == record.config_path) {
    auto gone = secrets::open(owner_.profile(), old->credential, host, fixture, false);
    if (!gone || !(*gone)->remove()) return Err(Fault(Fault::Credentials{}));
    if (auto r = book.forget_reservation(old->credential); !r) return Err(orvel_store::to_fault(r.error()));
  }
  return {};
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
  // Someone else signed the account in meanwhile, or it was removed or
  // added: this result is for an account that is no longer the one asked.
  auto stored = google_config(pending.input.name);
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

Result<void, Fault> Accounts::client_refuses(std::string_view config_path, const std::optional<std::string>& hint) {
  if (!config_path.starts_with("client:")) return {};
  auto found = owner_.store().account_book().google_client(config_path.substr(7));
  if (!found) return Err(orvel_store::to_fault(found.error()));
  if (!*found) return Err(Fault(Fault::Stale{}));
  const auto& domain = (*found)->domain;
  if (!domain || *domain == "*" || !hint) return {};
  if (google::domain_of(*hint) == *domain) return {};
  return Err(orvel_api::fault::client_fault(orvel_source::FailureKind::Permission, orvel_source::reasons::kInternalClient));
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

// ---- The browser sign-in with Google itself: the authorization address
// handed to the host, the wait for the browser's return to the loopback
// listener (or for the pasted address), the code exchanged for a grant, and
// the account read through the Gmail API with the new access token. It runs
// as a background task and talks to the owner only through the push queue
// and the sign-in broadcast.

namespace orvel_engine::worker::google {

namespace oauth = source_gmail::oauth;
namespace task = orvel_core::task;
using orvel_api::fault::Fault;
using orvel_core::Err;
using orvel_core::SecretText;
using orvel_source::SourceError;

namespace {

constexpr std::string_view kModifyScope = "https://www.googleapis.com/auth/gmail.modify";

using Signed = orvel_core::Result<SignedIn, Fault>;

// A client file, endpoint set or redirect address that cannot be used is
// the person's input: Invalid. Everything else keeps its own fault.
Fault setup_fault(const SourceError& e) {
  if (std::holds_alternative<SourceError::Protocol>(e.v)) return Fault(Fault::Invalid{});
  return Fault::from(e);
}

// The grant of the sign-in, read by the client that reads the account; a
// rotated grant has nowhere to go before the account is saved.
class SignInGrant : public source_gmail::http::Vault {
 public:
  explicit SignInGrant(SecretText grant) : grant_(std::move(grant)) {}
  source_gmail::http::Result<SecretText> load() override { return grant_; }
  source_gmail::http::Result<void> replace(SecretText refresh_token) override {
    grant_ = std::move(refresh_token);
    return {};
  }
  SecretText take() { return std::move(grant_); }

 private:
  SecretText grant_;
};

// The code, and then the exchange and the account's reading, each on a task
// of its own so that a stop can end the wait for either.
asio::awaitable<oauth::Result<SecretText>> sign_in_code(std::shared_ptr<oauth::Flow> flow,
                                                  std::optional<oauth::Listener> listener,
                                                  task::OneshotReceiver<SecretText> pasted) {
  oauth::CodeJudge judge{[flow](std::string_view url) { return flow->validate(url); }, &oauth::page_for};
  co_return co_await oauth::wait_for_code(std::move(listener), pasted, std::move(judge), oauth::kCodeWait);
}

asio::awaitable<Signed> finish_sign_in(std::shared_ptr<oauth::Flow> flow, SecretText code, bool modify,
                               std::string account) {
  std::shared_ptr<source_gmail::http::HttpClient> http = flow->http;
  const oauth::Endpoints endpoints = flow->endpoints;
  auto exchanging = std::move(*flow).exchange(std::move(code), modify);
  auto answer = co_await std::move(exchanging);
  if (!answer) co_return Err(Fault::from(answer.error()));
  if (!answer->refresh_token) {
    answer->access.token.clear();
    co_return Err(Fault(Fault::AuthRequired{}));
  }
  auto grant = std::make_shared<SignInGrant>(std::move(*answer->refresh_token));
  // The client configuration is needed only to renew the access token,
  // which this short reading never does.
  auto api = source_gmail::http::Api::assemble(endpoints, std::move(http),
                                               oauth::ClientConfig(oauth::ClientConfig::File{}),
                                               std::move(answer->access), grant);
  api->write_scope = answer->modify;
  auto gmail = source_gmail::Gmail::make(api, std::move(account), std::nullopt, {});
  auto discovering = gmail->discover();
  auto discovery = co_await std::move(discovering);
  if (!discovery) co_return Err(Fault::from(discovery.error()));
  auto listing = gmail->send_as();
  auto send_as = co_await std::move(listing);
  if (!send_as) co_return Err(Fault::from(send_as.error()));
  SignedIn out;
  out.address = discovery->identity.address.value_or("");
  out.discovery = std::move(*discovery);
  out.send_as = std::move(*send_as);
  out.secret = grant->take();
  out.read_only = !answer->modify;
  co_return out;
}

// How long a sign-in waits for the one before it to give the port up.
constexpr std::chrono::seconds kPortWait{2};

asio::awaitable<Signed> browser_flow(SignInStart start) {
  const std::uint64_t request = start.request;
  // Past the wait the sign-in goes on without its turn; a port still taken
  // then means the person pastes.
  std::optional<task::SemaphorePermit> turn;
  if (start.sign_in_lock) {
    auto got = co_await task::select(task::Semaphore::Branch(start.sign_in_lock->core(), 1),
                                     task::sleep_until(task::Clock::now() + kPortWait));
    if (got.index() == 0 && std::get<0>(got)) turn.emplace(std::move(*std::get<0>(got)));
  }
  // Named before the call: GCC 12 frees a temporary argument of a coroutine twice.
  std::string scope(kModifyScope);
  auto beginning = oauth::Flow::begin_scope(start.client, start.input.api_base, std::move(scope), start.login_hint);
  auto begun = co_await std::move(beginning);
  if (!begun) co_return Err(setup_fault(begun.error()));
  // A person who pastes the address needs no listener.
  if (start.input.paste) begun->listener.reset();
  begun->tracing = start.tracing;
  auto flow = std::make_shared<oauth::Flow>(std::move(*begun));
  const bool paste = !flow->listening();

  if (!start.push) co_return Err(Fault(Fault::Closed{}));
  Push step(Push::SignInStep{std::string(flow->authorization_url.buffer()), request, paste});
  auto pushing = start.push->async_send(std::move(step));
  if (auto pushed = co_await std::move(pushing); !pushed) co_return Err(Fault(Fault::Closed{}));

  // Without a paste channel only the browser can end the wait.
  task::OneshotReceiver<SecretText> pasted = start.redirect ? std::move(*start.redirect)
                                                            : task::oneshot<SecretText>().second;
  const auto executor = co_await asio::this_coro::executor;
  std::optional<oauth::Listener> listener = flow->listener;
  auto waiting = sign_in_code(flow, std::move(listener), std::move(pasted));
  auto code_task = task::spawn(executor, std::move(waiting));
  auto got = co_await task::select(task::wait(start.stop), task::join(code_task));
  if (got.index() == 0) {
    code_task.abort();
    (void)co_await code_task.async_join();
    // A browser that comes back late is told the sign-in was stopped, until
    // a newer sign-in wants the port or the linger's time is up.
    if (flow->listening() && start.sign_in_turn) {
      auto lingering = std::move(*flow).linger(*start.sign_in_turn, start.turn, oauth::kLingerTime);
      co_await std::move(lingering);
    }
    co_return Err(Fault(Fault::Stale{}));
  }
  auto& ended = std::get<1>(got);
  if (!ended) co_return Err(Fault(Fault::Stale{}));
  if (!*ended) {
    // Nobody came back within the wait: sign in again.
    const SourceError& e = ended->error();
    if (std::holds_alternative<SourceError::Authorization>(e.v)) co_return Err(Fault(Fault::AuthRequired{}));
    co_return Err(Fault::from(e));
  }
  SecretText code = std::move(**ended);
  flow->listener.reset();
  turn.reset();
  if (start.progress) start.progress->send(orvel_api::accounts::SignInProgress{request});

  std::string account = start.account;
  auto finishing = finish_sign_in(flow, std::move(code), start.modify, std::move(account));
  auto finish_task = task::spawn(executor, std::move(finishing));
  auto done = co_await task::select(task::wait(start.stop), task::join(finish_task));
  if (done.index() == 0) {
    finish_task.abort();
    (void)co_await finish_task.async_join();
    co_return Err(Fault(Fault::Stale{}));
  }
  auto& finished = std::get<1>(done);
  if (!finished) co_return Err(Fault(Fault::Stale{}));
  co_return std::move(*finished);
}

}  // namespace

SignInFlow browser_sign_in() {
  return [](SignInStart start) { return browser_flow(std::move(start)); };
}

}  // namespace orvel_engine::worker::google
