// The owner's arms of the account commands: adding, testing, removing and
// renaming accounts, the IMAP set-ups kept between a test and an add, an
// IMAP account's settings, and identities and provider checks.
//
// A Google input starts a browser sign-in (google_signin.cpp); a Microsoft
// account is added or signed in again by its sign-in (microsoft_signin.cpp),
// a conversation probed on the provider by the direct probe (probe.cpp). A
// new IMAP password and the write
// folders are tried on the server (imap_settings_jobs.cpp); what is known
// about an address comes from the mail server discovery
// (discover_commands.cpp).
//
// The provider facts of an IMAP account (how its servers greet, what they
// advertise and how they refuse a wrong secret) are gathered by the IMAP
// and SMTP probe on connections of its own, then whether the outgoing
// server files sent mail and how a token endpoint answers. The owner checks
// the account and reads its settings; the task works on copies and never
// fails: every problem it meets is a value of the report.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/mp11/algorithm.hpp>

#include <algorithm>
#include <cctype>

#include "orvel_api/fault_client.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/hosts.hpp"
#include "orvel_engine/worker/accounts/imap_open.hpp"
#include "orvel_engine/worker/accounts/resolver.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/jobs/provider_jobs.hpp"
#include "orvel_engine/worker/mesh/link.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
using orvel_api::accounts::AccountInput;
using orvel_api::answer::Answer;
using orvel_api::answer::Notice;
using orvel_core::Err;
using orvel_core::Result;
using orvel_core::SecretText;
using Report = FactsReport;

namespace {

using Armed = Result<std::optional<Answer>, Fault>;

template <class K>
constexpr std::size_t account_kind = boost::mp11::mp_find<cmd::Command::Variant, K>::value;

Fault account_invalid() { return Fault(Fault::Invalid{}); }

Armed answered_at_once(Outcome outcome) {
  if (!outcome) return Err(std::move(outcome).error());
  return Armed(std::optional<Answer>(std::move(*outcome)));
}

Armed answered_later(Result<void, Fault> started) {
  if (!started) return Err(std::move(started).error());
  return Armed(std::optional<Answer>());
}

Outcome configured_now() { return Outcome(Answer(Answer::Configured{})); }

// The first `n` characters of `text`.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t taken = 0; i < text.size() && taken < n; ++taken) i += orvel_text::decode(text, i).len;
  return std::string(text.substr(0, i));
}

constexpr std::string_view kNoPassword = "no password in the credential store";

// The domain of the account's own address, in small letters; empty without
// an "@".
std::string own_domain(std::string_view address) {
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return {};
  std::string domain(address.substr(at + 1));
  std::transform(domain.begin(), domain.end(), domain.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return domain;
}

std::string sent_filing(const std::optional<orvel_store::submission::SmtpSettings>& smtp) {
  if (!smtp) return "unknown (no SMTP settings)";
  switch (smtp->append_copy) {
    case 1:
      return "no (Tovra files a copy)";
    case 2:
      return "yes";
    default:
      return "unknown (not observed on a sent message yet)";
  }
}

asio::awaitable<Done> facts_job(ImapProviders providers, orvel_store::imap::ImapAccount account,
                                std::optional<orvel_store::submission::SmtpSettings> smtp, std::string domain,
                                Report known, std::filesystem::path profile, bool fixture, std::uint64_t request) {
  // A server another device named is asked only while its name still
  // leads to public addresses.
  auto pinned = co_await network::mail_server(providers.resolver, account);
  std::optional<boost::asio::ip::address> smtp_pinned;
  bool refused = !pinned;
  if (!refused && smtp && account.smtp_public_only) {
    if (!providers.resolver) {
      refused = true;
    } else if (auto kept = co_await network::kept(*providers.resolver, smtp->host, smtp->port); !kept) {
      refused = true;
    } else if (!kept->empty()) {
      smtp_pinned = kept->front().address();
    }
  }
  if (refused) {
    co_return Done(Done::ProviderFacts{
        request,
        {{"server", "not asked (another device named it, and its name doesn't lead to public addresses now)"}}});
  }

  const bool oauth = account.oauth.has_value();
  FactsSecret imap_secret = Err(std::string(kNoPassword));
  if (oauth) {
    auto token = co_await microsoft::ms_access(account, profile, fixture, providers.tokens);
    if (token)
      imap_secret = std::move(*token);
    else
      imap_secret = Err("no access token: " + orvel_core::json::debug_text(token.error()));
  } else if (auto stored = co_await stored_secret(account, profile, fixture); stored) {
    imap_secret = std::move(*stored);
  }

  std::optional<FactsSmtp> target;
  if (smtp) {
    // The outgoing server's own secret, when it has one; without one it
    // signs in with the IMAP secret, and so does a Microsoft account.
    FactsSecret secret = imap_secret;
    if (smtp->credential && !oauth) {
      orvel_store::imap::ImapAccount outgoing = account;
      outgoing.credential = *smtp->credential;
      outgoing.host = smtp->host;
      if (auto stored = co_await stored_secret(outgoing, profile, fixture); stored)
        secret = std::move(*stored);
      else
        secret = Err(std::string(kNoPassword));
    }
    target = FactsSmtp{smtp->host, smtp->username, smtp->port, smtp->starttls, std::move(secret), smtp_pinned};
  }

  // Without an IMAP client no server is asked.
  Report report;
  if (providers.sessions) {
    ImapConfig config = imap_config(account, std::move(*pinned), fixture, oauth);
    report = co_await providers.sessions->provider_facts(std::move(config), std::move(imap_secret), std::move(target),
                                                         std::move(domain));
  }
  std::move(known.begin(), known.end(), std::back_inserter(report));
  auto token = co_await microsoft::token_facts(providers.tokens, account.oauth);
  std::move(token.begin(), token.end(), std::back_inserter(report));
  co_return Done(Done::ProviderFacts{request, std::move(report)});
}

}  // namespace

Armed Accounts::test_or_add(std::uint64_t id, AccountInput& input, bool add, bool public_only) {
  const auto mode = add ? Accounts::DialMode::Add : Accounts::DialMode::Test;
  if (auto* i = std::get_if<AccountInput::Imap>(&input.v))
    return answered_later(dial(id, std::move(i->value), mode, std::nullopt, public_only));
  if (auto* i = std::get_if<AccountInput::ImapWithIdentity>(&input.v))
    return answered_later(dial(id, std::move(i->connection), mode, std::move(i->identity), public_only));
  // A Google sign-in is answered when it ends; a test saves nothing.
  if (auto* i = std::get_if<AccountInput::Google>(&input.v)) {
    return answered_later(google_auth(id, std::move(i->value), add, add));
  }
  if (auto* i = std::get_if<AccountInput::GoogleClient>(&input.v))
    return answered_later(google_client_auth(id, std::move(i->value), add));
  // A Microsoft account is never only tested.
  if (auto* i = std::get_if<AccountInput::Microsoft>(&input.v))
    return add ? answered_later(ms_sign_in(id, std::move(i->value))) : Armed(Err(account_invalid()));
  return Err(account_invalid());
}

Outcome Accounts::rename_one(cmd::RenameAccount& c) {
  ORVEL_TRY_ASSIGN(std::string id, needs_.account_id(c.account));
  // No Google sign-in is kept pending in this build, so none holds the name.
  if (auto r = owner_.store().account_book().rename_account(id, c.name); !r) return Err(orvel_store::to_fault(r.error()));
  ORVEL_TRY(owner_.changed({id}, {}, Changed{.directory = true}));
  return Outcome(Answer(Answer::Configured{}));
}

Outcome Accounts::set_identity(cmd::SetImapIdentity& c) {
  ORVEL_TRY(Accounts::identity(c.identity));
  ORVEL_TRY_ASSIGN(auto account, config(c.account));
  if (auto r = owner_.store().account_book().set_imap_identity(account.a, c.identity.name, c.identity.address); !r)
    return Err(orvel_store::to_fault(r.error()));
  ORVEL_TRY(
      owner_.changed({account.a}, {}, Changed{.directory = true, .list = true, .reader = true, .whole_account = true}));
  return configured_now();
}

Outcome Accounts::note_identity(cmd::NoteIdentityCheck& c) {
  ORVEL_TRY_ASSIGN(std::string id, needs_.account_id(c.account));
  std::optional<std::string> why;
  if (c.why) why = first_chars(*c.why, 512);
  if (auto r = owner_.store().account_book().note_identity_check(id, c.address, orvel_core::time::now_ms(), c.passed, why); !r)
    return Err(orvel_store::to_fault(r.error()));
  ORVEL_TRY(owner_.changed({id}, {}, Changed{.directory = true}));
  return configured_now();
}

Armed Accounts::refresh_identities(std::uint64_t request, const std::string& account) {
  ORVEL_TRY_ASSIGN(std::string id, needs_.account_id(account));
  ORVEL_TRY_ASSIGN(auto google, google_config(id));
  if (google) {
    auto watch = needs_.sync_runs().watches.find(id);
    if (watch == needs_.sync_runs().watches.end()) return Err(Fault(Fault::Stale{}));
    // A Gmail account's send-as list is read from Gmail; the list is saved
    // when the job ends, for the account as it is now.
    ORVEL_TRY_ASSIGN(auto where, needs_.remote(id));
    auto* rt = orvel_core::task::Runtime::current();
    if (!rt) return Err(Fault(Fault::Closed{}));
    ProviderCall call{needs_.sync_runs().opener(), std::move(where), owner_.profile(), request, id,
                      watch->second.generation};
    owner_.jobs().spawn(rt->executor(), send_as_job(std::move(call)));
    return Armed(std::optional<Answer>());
  }
  auto identities = owner_.store().account_book().identities(id);
  if (!identities) return Err(orvel_store::to_fault(identities.error()));
  return answered_at_once(Outcome(Answer(Answer::Count{identities->size()})));
}

Result<void, Fault> Accounts::provider_facts(std::uint64_t request, const std::string& reference) {
  ORVEL_TRY_ASSIGN(std::string id, needs_.account_id(reference));
  ORVEL_TRY_ASSIGN(auto google, google_config(id));
  if (google) {
    return Err(orvel_api::fault::client_fault(orvel_source::FailureKind::InvalidRequest, "factsImapOnly"));
  }
  ORVEL_TRY_ASSIGN(auto account, config(id));
  auto own = owner_.store().reader_reads().own_address(account.a);
  if (!own) return Err(orvel_store::to_fault(own.error()));
  std::string domain = own_domain(*own ? **own : account.username);
  auto smtp = owner_.store().account_book().smtp(account.a);
  if (!smtp) return Err(orvel_store::to_fault(smtp.error()));
  Report known = {{"sent.server_files", sent_filing(*smtp)}};
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  owner_.jobs().spawn(rt->executor(),
                      facts_job(imap_providers, std::move(account), std::move(*smtp), std::move(domain),
                                std::move(known), owner_.profile(), owner_.settings().fixture, request));
  return {};
}

Outcome Accounts::add_prepared(const orvel_api::accounts::TestedImap& key) {
  auto kept = account_setup.take_prepared(key);
  if (!kept || kept->expiry <= std::chrono::steady_clock::now() || !kept->dialed) return Err(Fault(Fault::Stale{}));
  ORVEL_TRY(save(std::move(kept->input), kept->dialed->discovery, kept->dialed->caps, kept->public_only));
  ORVEL_TRY(smtp_with_add(kept->dialed->discovery.account, kept->public_only, std::move(kept->dialed->smtp)));
  Outcome connected = Outcome(Answer(Answer::Connected{}));
  needs_.note_sign_in("imap", connected);
  return connected;
}

Outcome Accounts::discard_prepared(const orvel_api::accounts::TestedImap& key) {
  if (!account_setup.take_prepared(key)) return Err(Fault(Fault::Stale{}));
  return configured_now();
}

Outcome Accounts::remove_account(std::string_view reference) {
  ORVEL_TRY_ASSIGN(std::string id, needs_.account_id(reference));
  needs_.cancel_account_reads(id);
  needs_.stop_idle(id);
  auto outgoing = owner_.store().account_book().smtp_credential(id);
  if (!outgoing) return Err(orvel_store::to_fault(outgoing.error()));
  ORVEL_TRY_ASSIGN(auto google, google_config(id));
  if (google) {
    account_setup.retire_google(id);
    // The host is kept only with a reservation; opening an item needs none.
    auto item = secrets::open(owner_.profile(), google->credential, {}, owner_.settings().fixture, false);
    if (!item || !(*item)->remove()) return Err(Fault(Fault::Credentials{}));
    if (auto r = owner_.store().account_book().remove_google(id); !r) return Err(orvel_store::to_fault(r.error()));
  } else {
    ORVEL_TRY_ASSIGN(auto imap, config(id));
    auto item =
        secrets::open(owner_.profile(), imap.credential, imap.host, owner_.settings().fixture, imap.fixture_file);
    if (!item || !(*item)->remove()) return Err(Fault(Fault::Credentials{}));
    if (auto r = owner_.store().account_book().remove_imap(id); !r) return Err(orvel_store::to_fault(r.error()));
  }
  if (auto watch = needs_.sync_runs().watches.find(id); watch != needs_.sync_runs().watches.end()) {
    if (auto task = needs_.sync_runs().sync_tasks.find(id); task != needs_.sync_runs().sync_tasks.end()) {
      task->second.abort();
      needs_.sync_runs().sync_tasks.erase(task);
    }
    const std::optional<std::uint64_t> asked = watch->second.asked;
    needs_.sync_runs().watches.erase(watch);  // with it goes its share of the cooldown
    if (asked) owner_.reply(*asked, Outcome(Err(Fault(Fault::Stale{}))));
  }
  needs_.mesh_link().told()->set_mailbox(id, std::nullopt);
  owner_.read().sync_states.lock()->erase(id);
  owner_.read().troubles.lock()->erase(id);
  std::erase_if(*owner_.read().content_states.lock(),
                [&](const auto& e) { return e.first.conversation.account == id; });
  owner_.notice(
      Notice(Notice::Account{id, orvel_api::accounts::SyncState(orvel_api::accounts::SyncState::Removed{}), {}}));
  if (needs_.sync_runs().watches.empty()) {
    needs_.connectivity().stop_monitor();
    if (owner_.settings().demo) {
      // The only wait of an arm: the demonstration mailbox comes back before
      // the answer. The synthetic source needs no runtime of the owner's.
      asio::io_context local;
      auto seeded = asio::co_spawn(local, needs_.seed(), asio::use_future);
      local.run();
      ORVEL_TRY(seeded.get());
    }
  }
  ORVEL_TRY(owner_.changed({}, {}, Changed{.directory = true, .list = true, .reader = true, .whole_account = true}));
  if (*outgoing) {
    const auto& [handle, host] = **outgoing;
    auto item = secrets::open(owner_.profile(), handle, host, owner_.settings().fixture, false);
    if (!item) return Err(secrets::account_fault(item.error()));
    if (auto r = (*item)->remove(); !r) return Err(secrets::account_fault(r.error()));
    if (auto r = owner_.store().account_book().forget_reservation(handle); !r) return Err(orvel_store::to_fault(r.error()));
  }
  return Outcome(Answer(Answer::Removed{}));
}

Result<std::optional<Answer>, Fault> Accounts::account_command(std::uint64_t id, cmd::Command& command,
                                                               bool public_only) {
  auto& v = command.v;
  switch (v.index()) {
    case account_kind<cmd::Test>:
      return test_or_add(id, std::get<cmd::Test>(v).value, false, public_only);
    case account_kind<cmd::Add>:
      return test_or_add(id, std::get<cmd::Add>(v).value, true, public_only);
    case account_kind<cmd::Remove>:
      return answered_at_once(remove_account(std::get<cmd::Remove>(v).value));
    case account_kind<cmd::RenameAccount>:
      return answered_at_once(rename_one(std::get<cmd::RenameAccount>(v)));
    case account_kind<cmd::PrepareImap>: {
      auto& c = std::get<cmd::PrepareImap>(v);
      return answered_later(dial(id, std::move(c.connection), DialMode::Prepare, std::move(c.identity), public_only));
    }
    case account_kind<cmd::AddPrepared>:
      return answered_at_once(add_prepared(std::get<cmd::AddPrepared>(v).value));
    case account_kind<cmd::DiscardPrepared>:
      return answered_at_once(discard_prepared(std::get<cmd::DiscardPrepared>(v).value));
    case account_kind<cmd::SetImapPassword>: {
      auto& c = std::get<cmd::SetImapPassword>(v);
      return answered_later(imap_password(id, c.account, std::move(c.password)));
    }
    case account_kind<cmd::SetImapIdentity>:
      return answered_at_once(set_identity(std::get<cmd::SetImapIdentity>(v)));
    case account_kind<cmd::ConfigureImapWrites>: {
      auto& c = std::get<cmd::ConfigureImapWrites>(v);
      return answered_later(configure_writes(id, c.account, std::move(c.archive), std::move(c.trash)));
    }
    case account_kind<cmd::Discover>:
    case account_kind<cmd::DiscoverAccount>:
      return discover_command(id, command, public_only);
    case account_kind<cmd::NoteIdentityCheck>:
      return answered_at_once(note_identity(std::get<cmd::NoteIdentityCheck>(v)));
    case account_kind<cmd::RefreshIdentities>:
      return refresh_identities(id, std::get<cmd::RefreshIdentities>(v).value);
    case account_kind<cmd::ProviderFacts>:
      return answered_later(provider_facts(id, std::get<cmd::ProviderFacts>(v).account));
    case account_kind<cmd::Probe>:
      return answered_later(direct_probe(id, std::get<cmd::Probe>(v).value));
  }
  return Err(account_invalid());
}

}  // namespace orvel_engine::worker
