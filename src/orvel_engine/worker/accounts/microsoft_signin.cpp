// Microsoft sign-ins: adding a Microsoft account, or signing one in again.
// The owner checks the input and keeps the sign-in pending (in the table the
// Google sign-ins use, so that a pasted address or a cancel reaches it the
// same way); a background task runs the browser's authorization-code flow
// with PKCE, exchanges the code, and proves the grant by signing in to the
// IMAP server and reading the mailbox. Only then does the owner store
// anything: the refresh token in the credential store, the registration
// with the account, and for a new account the account and its outgoing
// server. Tokens travel in SecretText only and are wiped where they go.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "orvel_api/fault_client.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/hosts.hpp"
#include "orvel_engine/worker/accounts/imap_open.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"
#include "source_gmail/microsoft_flow.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
namespace ms = source_gmail::microsoft;
namespace task = orvel_core::task;
using orvel_api::accounts::MicrosoftClient;
using orvel_api::accounts::MicrosoftInput;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;
using orvel_core::SecretText;
using orvel_source::FailureKind;

namespace {

constexpr std::size_t kMsNameBytes = 4096;
// The redirect port named when the person pastes the address back.
constexpr std::uint16_t kPastePort = 38923;
constexpr std::string_view kMsImapHost = "outlook.office365.com";
constexpr std::string_view kMsSmtpHost = "smtp.office365.com";

Fault ms_invalid() { return Fault(Fault::Invalid{}); }

template <class T>
Result<T, Fault> ms_stored(orvel_store::Result<T> r) {
  if (!r) return Err(orvel_store::to_fault(r.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// What the sign-in task is started with.
struct MsTask {
  std::uint64_t request = 0;
  std::string key;
  MicrosoftInput input;
  ms::Client client;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> expected;  // the address of the account signed in again, small letters
  std::optional<std::string> hint;
  bool fixture = false;
  std::optional<task::OneshotReceiver<SecretText>> paste;
  std::optional<task::OneshotReceiver<bool>> cancel;
  std::optional<task::Sender<Push>> push;
  ImapProviders providers;
};

using MsProved = Result<Done::MsSignedIn, Fault>;

Fault ms_refusal(FailureKind kind, orvel_source::Kept reason) { return orvel_api::fault::client_fault(kind, reason); }

asio::awaitable<Result<SecretText, Fault>> ms_stopped(task::OneshotReceiver<bool> cancel) {
  // Fired, or its sender dropped: either way the sign-in ends.
  (void)co_await cancel.async_wait();
  co_return Err(Fault(Fault::Stale{}));
}

asio::awaitable<Result<SecretText, Fault>> ms_redirected(ms::Flow& flow, task::OneshotReceiver<SecretText> paste) {
  auto got = co_await flow.code(std::move(paste));
  if (!got) co_return Err(Fault::from(got.error()));
  co_return std::move(*got);
}

// The code, or why none came: cancelled (Stale), the time limit
// (AuthRequired) or the flow's own refusal.
asio::awaitable<Result<SecretText, Fault>> ms_first_code(ms::Flow& flow, task::OneshotReceiver<SecretText> paste,
                                                      task::OneshotReceiver<bool> cancel) {
  using namespace asio::experimental::awaitable_operators;
  auto a = ms_stopped(std::move(cancel));
  auto b = ms_redirected(flow, std::move(paste));
  auto won = co_await (std::move(a) || std::move(b));
  if (won.index() == 0) co_return std::move(std::get<0>(won));
  co_return std::move(std::get<1>(won));
}

asio::awaitable<MsProved> ms_run_sign_in(MsTask& t) {
  auto ends = ms::endpoints(t.client);
  if (!ends) co_return Err(Fault::from(ends.error()));

  std::optional<ms::Flow> flow;
  if (t.input.paste) {
    flow.emplace(t.client, std::nullopt, "http://localhost:" + std::to_string(kPastePort) + "/", kPastePort,
                 ms::new_state(), ms::new_pkce());
  } else {
    auto listening = ms::Flow::listen(co_await asio::this_coro::executor, t.client);
    if (!listening) co_return Err(Fault(Fault::Offline{}));
    flow.emplace(std::move(*listening));
  }
  std::optional<std::string_view> hint;
  if (t.hint) hint = *t.hint;
  auto url = flow->authorization_url(hint);
  if (!url) co_return Err(Fault::from(url.error()));

  Push step(Push::SignInStep{std::move(*url), t.request, t.input.paste});
  auto sent = co_await t.push->async_send(std::move(step));
  if (!sent) co_return Err(Fault(Fault::Closed{}));

  auto code = co_await ms_first_code(*flow, std::move(*t.paste), std::move(*t.cancel));
  if (!code) co_return Err(std::move(code).error());

  ms::Form form = flow->exchange_form(*code);
  code->clear();
  flow.reset();  // the listener closes
  if (!t.providers.tokens) co_return Err(Fault(Fault::Offline{}));
  auto grant = co_await t.providers.tokens->post_token(t.client, form);
  form.clear();
  if (!grant) co_return Err(Fault::from(grant.error()));

  if (!grant->refresh_token) co_return Err(ms_refusal(FailureKind::InvalidResponse, "msNoRefreshToken"));
  if (!grant->address) co_return Err(ms_refusal(FailureKind::InvalidResponse, "msNoAddress"));
  const std::string address = *grant->address;
  if (t.expected && orvel_text::ascii_lower(address) != *t.expected)
    co_return Err(ms_refusal(FailureKind::Permission, "msOtherAccount"));

  if (!t.providers.sessions) co_return Err(Fault(Fault::Offline{}));
  ImapConfig config;
  config.account = t.key;
  config.host = t.host;
  config.port = t.port;
  config.username = address;
  config.implicit_tls = true;
  config.test_ca = t.input.test_ca;
  config.fixture = t.fixture;
  config.fixture_file = t.fixture;
  config.oauth = true;
  auto table = t.providers.sessions->known_table();
  auto opened = co_await table->session(config, grant->access_token, false);
  grant->access_token.clear();
  if (!opened) co_return Err(Fault::from(opened.error()));
  if (!opened->source) co_return Err(Fault(Fault::Offline{}));
  auto discovery = co_await opened->source->discover();
  if (!discovery) co_return Err(Fault::from(discovery.error()));
  co_return Done::MsSignedIn{std::move(*grant->refresh_token), address, std::move(*discovery),
                             capability_text(opened->capabilities)};
}

asio::awaitable<Done> ms_sign_in_job(MsTask t) {
  auto proved = co_await ms_run_sign_in(t);
  co_return Done(Done::MicrosoftSignIn{t.request, std::move(t.input), std::move(t.key), std::move(proved)});
}

// A login hint Microsoft is sent: shorter than 255 bytes, an "@", and no
// control or white-space character.
bool ms_fits_hint(std::string_view hint) {
  if (hint.size() >= 255 || hint.find('@') == std::string_view::npos) return false;
  for (std::size_t i = 0; i < hint.size();) {
    char32_t c = 0;
    i += orvel_text::next_char(hint, i, c);
    if (c <= 0x20 || (c >= 0x7F && c <= 0x9F) || orvel_text::is_white_space(c)) return false;
  }
  return true;
}

}  // namespace

Result<ms::Client, Fault> Accounts::ms_client(bool fixture, const MicrosoftInput& input) {
  (void)fixture;
  ms::Client out;
  if (const auto* own = std::get_if<MicrosoftClient::Own>(&input.client.v)) {
    if (!ms::well_formed_app(own->app)) return Err(ms_refusal(FailureKind::InvalidRequest, "msClientInvalid"));
    out = ms::Client{own->app, own->tenant, std::nullopt, ms::Source::own};
  } else {
    auto built = ms::built_in();
    if (!built) return Err(ms_refusal(FailureKind::InvalidRequest, "msNoBuiltInClient"));
    out = std::move(*built);
  }
  if (input.authority) out.base = *input.authority;
  return out;
}

Result<void, Fault> Accounts::ms_sign_in(std::uint64_t request, MicrosoftInput input) {
  const std::string& name = input.name;
  if (name.size() > kMsNameBytes || orvel_text::trim_white_space(name).empty() ||
      name.find('\0') != std::string::npos)
    return Err(ms_invalid());
  const bool fixture = owner_.settings().fixture;
  const bool overrides = input.authority || input.imap || input.smtp;
  if (!overrides && input.test_ca.has_value() != fixture) return Err(ms_invalid());
  if (overrides && !fixture) return Err(ms_invalid());
  ORVEL_TRY_ASSIGN(auto client, ms_client(fixture, input));

  ORVEL_TRY_ASSIGN(auto all, ms_stored(owner_.store().account_book().imap_accounts()));
  std::optional<orvel_store::imap::ImapAccount> existing;
  for (auto& a : all)
    if (a.oauth && (a.a == name || a.name == name)) {
      existing = std::move(a);
      break;
    }
  for (const auto& [id, pending] : sign_ins.pending())
    if (pending.input.name == name) return Err(ms_invalid());
  if (!existing) {
    ORVEL_TRY_ASSIGN(auto again, ms_stored(owner_.store().account_book().imap_accounts()));
    for (const auto& a : again)
      if (a.a == name || a.name == name) return Err(ms_invalid());
    ORVEL_TRY_ASSIGN(auto google, google_config(name));
    if (google && google->a == name) return Err(ms_invalid());
  }
  std::string key;
  if (existing) {
    key = existing->a;
  } else {
    ORVEL_TRY_ASSIGN(key, account_key("imap", name));
  }

  std::string host(kMsImapHost);
  std::uint16_t port = 993;
  if (input.imap) {
    host = input.imap->first;
    port = input.imap->second;
  } else if (existing) {
    host = existing->host;
    port = existing->port;
  }
  if (fixture && !loopback_host(host)) return Err(ms_invalid());

  std::optional<std::string> expected, hint;
  if (existing) {
    expected = orvel_text::ascii_lower(existing->username);
    hint = existing->username;
  } else if (name.find('@') != std::string::npos) {
    hint = std::string(orvel_text::trim_white_space(name));
  }
  if (hint && !ms_fits_hint(*hint)) hint.reset();

  auto* rt = task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  auto [paste_tx, paste_rx] = task::oneshot<SecretText>();
  auto [cancel_tx, cancel_rx] = task::oneshot<bool>();
  google::Pending pending;
  pending.input.name = name;
  pending.redirect.emplace(std::move(paste_tx));
  pending.stop.emplace(std::move(cancel_tx));

  MsTask t;
  t.request = request;
  t.key = key;
  t.input = std::move(input);
  t.client = std::move(client);
  t.host = std::move(host);
  t.port = port;
  t.expected = std::move(expected);
  t.hint = std::move(hint);
  t.fixture = fixture;
  t.paste.emplace(std::move(paste_rx));
  t.cancel.emplace(std::move(cancel_rx));
  t.push.emplace(needs_.push_sender());
  t.providers = imap_providers;
  pending.task = owner_.jobs().spawn(rt->executor(), ms_sign_in_job(std::move(t)));
  sign_ins.pending().insert_or_assign(request, std::move(pending));
  return {};
}

namespace {

std::string ms_new_handle() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

// The text of a certificate authority, invalid UTF-8 replaced.
std::string ms_valid_text(std::string_view bytes) {
  std::string out;
  orvel_text::append_lossy_utf8(out, bytes);
  return out;
}

}  // namespace

void Accounts::finish_ms(Done::MicrosoftSignIn& done) {
  // Given up meanwhile: the request was answered then.
  if (!sign_ins.take(done.request)) return;
  const auto answer = [&]() -> Outcome {
    if (!done.outcome) return Err(std::move(done.outcome).error());
    Done::MsSignedIn& proved = *done.outcome;
    ORVEL_TRY_ASSIGN(auto client, ms_client(owner_.settings().fixture, done.input));
    auto book = owner_.store().account_book();
    const bool fixture = owner_.settings().fixture;
    const std::string oauth = ms::Client::to_json(client);
    const auto record_registration = [&]() -> Result<void, Fault> {
      if (client.source == ms::Source::builtIn) return {};
      ORVEL_TRY(ms_stored(book.ms_registration_for(client.app, client.tenant, orvel_core::time::now_ms())));
      return {};
    };
    const Changed all{.directory = true, .list = true, .reader = true, .whole_account = true};

    ORVEL_TRY_ASSIGN(auto accounts, ms_stored(book.imap_accounts()));
    const orvel_store::imap::ImapAccount* existing = nullptr;
    for (const auto& a : accounts)
      if (a.a == done.key && a.oauth) existing = &a;

    if (existing) {
      auto item = secrets::open(owner_.profile(), existing->credential, existing->host, fixture,
                                existing->fixture_file);
      if (!item) return Err(secrets::account_fault(item.error()));
      if (auto r = (*item)->replace(proved.refresh.expose()); !r) return Err(secrets::account_fault(r.error()));
      proved.refresh.clear();
      if (*existing->oauth != oauth) ORVEL_TRY(ms_stored(book.set_imap_oauth(existing->a, oauth)));
      ORVEL_TRY(record_registration());
      microsoft::forget_access(existing->a);
      ORVEL_TRY(ms_stored(book.interrupt_writes(existing->a)));
      ORVEL_TRY(ms_stored(book.set_imap_signin_needed(existing->a, false)));
      const std::string id = existing->a;
      auto& runs = needs_.sync_runs();
      if (auto watch = runs.watches.find(id); watch != runs.watches.end()) {
        if (auto running = runs.sync_tasks.find(id); running != runs.sync_tasks.end()) {
          running->second.abort();
          runs.sync_tasks.erase(running);
        }
        const std::optional<std::uint64_t> asked = watch->second.asked;
        runs.watches.erase(watch);
        if (asked) owner_.reply(*asked, Outcome(Err(Fault(Fault::Stale{}))));
      }
      needs_.cancel_account_reads(id);
      track(id);
      ORVEL_TRY(owner_.changed({id}, {}, all));
      notify_account(id);
      return Answer(Answer::Connected{});
    }

    std::string imap_host(kMsImapHost), smtp_host(kMsSmtpHost);
    std::uint16_t imap_port = 993, smtp_port = 587;
    if (done.input.imap) std::tie(imap_host, imap_port) = *done.input.imap;
    if (done.input.smtp) std::tie(smtp_host, smtp_port) = *done.input.smtp;
    orvel_store::imap::ImapAccount record;
    record.a = done.key;
    record.name = done.input.name;
    record.host = imap_host;
    record.port = imap_port;
    record.tls = "implicit";
    record.username = proved.address;
    record.credential = ms_new_handle();
    record.server_caps = proved.capabilities;
    if (done.input.test_ca) record.test_ca = ms_valid_text(*done.input.test_ca);
    record.oauth = oauth;
    record.fixture_file = fixture;

    ORVEL_TRY(ms_stored(book.reserve_credential(record)));
    // A store that cannot be opened leaves the reservation to the start-up
    // sweep of unfinished sign-ins.
    auto item = secrets::open(owner_.profile(), record.credential, record.host, fixture, record.fixture_file);
    if (!item) return Err(secrets::account_fault(item.error()));
    const auto undo = [&]() -> Result<void, Fault> {
      (void)(*item)->remove();
      return ms_stored(book.forget_reservation(record.credential));
    };
    if (auto put = (*item)->put(proved.refresh.expose()); !put) {
      proved.refresh.clear();
      ORVEL_TRY(undo());
      return Err(Fault(Fault::Credentials{}));
    }
    proved.refresh.clear();
    proved.discovery.account = record.a;
    // The mailbox's address is the one Microsoft signed in: it is what the
    // account sends as, and an account without one has nothing to send from.
    if (!proved.discovery.identity.address) proved.discovery.identity.address = proved.address;
    if (auto added = book.add_imap(record, proved.discovery); !added) {
      ORVEL_TRY(undo());
      return Err(orvel_store::to_fault(added.error()));
    }
    orvel_store::submission::SmtpSettings smtp;
    smtp.host = smtp_host;
    smtp.port = smtp_port;
    smtp.starttls = true;
    smtp.username = proved.address;
    for (const auto& c : proved.discovery.collections)
      if (c.role == orvel_source::CollectionRole::Sent) {
        smtp.sent = c.id;
        break;
      }
    ORVEL_TRY(ms_stored(book.set_smtp(record.a, smtp, std::nullopt)));
    ORVEL_TRY(record_registration());
    track(record.a);
    ORVEL_TRY(owner_.changed({record.a}, {}, all));
    notify_account(record.a);
    return Answer(Answer::Connected{});
  }();
  needs_.note_sign_in("microsoft", answer);
  owner_.reply(done.request, answer);
}

}  // namespace orvel_engine::worker
