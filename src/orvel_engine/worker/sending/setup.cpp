// The owner's tick that sets up outgoing servers by itself for IMAP accounts
// added without one, and the job that tries the servers of one attempt with
// the account's IMAP password. The completion (accounts/smtp_setup.cpp)
// stores the first server that signed in or schedules the next attempt.

#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/sending/setup.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "orvel_api/accounts_input.hpp"
#include "orvel_api/fault_client.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/api.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/discover.hpp"
#include "orvel_engine/worker/accounts/hosts.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/accounts/setup.hpp"
#include "orvel_engine/worker/accounts/smtp_dial.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/imap_policy.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/sending/outbox.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_core::Err;
using orvel_core::Result;

namespace sending {

namespace {

constexpr std::string_view kLabel = "outgoing server";

// What one set-up job needs, copied at its start.
struct Attempt {
  std::optional<orvel_api::accounts::SmtpServer> hint;
  bool fixture = false;
  std::string own_address;
  orvel_store::imap::ImapAccount imap;
  std::string sent;
  std::filesystem::path profile;
  std::string account;
  std::uint64_t generation = 0;
  std::shared_ptr<const smtp::SmtpConnector> connector;
  std::shared_ptr<Discoverer> discoverer;
};

Candidate candidate_of(const orvel_api::accounts::SmtpServer& server) {
  return Candidate{server.host, server.port, server.tls == orvel_api::provider::Tls::Starttls};
}

// The servers offered for the attempt: the hint alone, none in a test
// profile, else what the provider lookup finds for the own address.
asio::awaitable<std::vector<Candidate>> offered(const Attempt& a) {
  std::vector<Candidate> out;
  if (a.hint) {
    out.push_back(candidate_of(*a.hint));
    co_return out;
  }
  if (a.fixture || !a.discoverer) co_return out;
  auto lookup = a.discoverer->discover(a.own_address, false);
  auto found = co_await std::move(lookup);
  for (const auto& s : found.smtp)
    out.push_back(Candidate{s.host, s.port, s.security == orvel_api::provider::Security::Starttls});
  co_return out;
}

// Signs in to one server with the IMAP password from the credential store.
asio::awaitable<Result<std::optional<std::uint64_t>, Fault>> sign_in(const Attempt& a, const Candidate& c) {
  auto item = secrets::open(a.profile, a.imap.credential, a.imap.host, a.fixture, a.imap.fixture_file);
  if (!item) co_return Err(secrets::account_fault(item.error()));
  auto password = (*item)->get();
  if (!password) co_return Err(secrets::account_fault(password.error()));
  smtp::SmtpOptions options;
  options.host = c.host;
  options.port = c.port;
  options.tls = c.starttls ? orvel_api::provider::Tls::Starttls : orvel_api::provider::Tls::Implicit;
  options.user = a.imap.username;
  options.password = std::move(*password);
  options.test_ca = a.imap.test_ca;
  options.fixture = a.fixture;
  auto size = co_await smtp_sign_in(a.connector, std::move(options));
  if (!size) co_return Err(Fault::from(size.error()));
  co_return *size;
}

asio::awaitable<Done> setup_job(Attempt a) {
  const bool chosen = a.hint && a.hint->chosen;
  auto list = co_await offered(a);
  Result<void, Fault> failure =
      Err(orvel_api::fault::client_fault(orvel_source::FailureKind::NotFound, "smtpNotFound", 0));
  for (const auto& c : to_try(list, chosen, a.imap.host, a.fixture)) {
    auto size = co_await sign_in(a, c);
    if (!size) {
      failure = Err(std::move(size).error());
      continue;
    }
    auto found = std::make_shared<SmtpFound>();
    found->settings.host = c.host;
    found->settings.port = c.port;
    found->settings.starttls = c.starttls;
    found->settings.username = a.imap.username;
    found->settings.sent = a.sent;
    found->settings.append_copy = 0;
    found->size = *size;
    co_return Done(Done::SmtpSetUp{std::move(a.account), a.generation, {}, std::move(found)});
  }
  co_return Done(Done::SmtpSetUp{std::move(a.account), a.generation, std::move(failure), {}});
}

// Whether the pass has anything to do at `now`.
bool pass_wanted(const Worker& w, const Setup& setup, Instant now) {
  if (w.send_setup) return true;
  for (const auto& [account, check] : setup.checks)
    if (!check.running && check.next <= now) return true;
  return false;
}

// A store read of the pass; a failure is logged and passes the account over.
template <class T>
std::optional<T> logged(orvel_store::Result<T> r) {
  if (r) return std::move(*r);
  log::note(kLabel, orvel_store::to_fault(r.error()));
  return std::nullopt;
}

}  // namespace

std::vector<Candidate> to_try(const std::vector<Candidate>& offered, bool chosen, std::string_view imap_host,
                              bool fixture) {
  std::vector<Candidate> out;
  std::size_t taken = 0;
  for (const auto& c : offered) {
    if (taken == kMostTaken) break;
    if (!chosen && !submission::same_server(c.host, imap_host)) continue;
    ++taken;
    if (fixture && !loopback_host(c.host)) continue;
    out.push_back(c);
  }
  return out;
}

void tick(Worker& w, Instant now) {
  Setup& setup = w.accounts().outgoing();
  if (!pass_wanted(w, setup, now)) return;
  if (setup.last_run && now - *setup.last_run < std::chrono::seconds(1)) return;
  w.send_setup = false;
  setup.last_run = now;
  if (api::profile_copy()) return;
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return;

  auto imap_all = w.store.account_book().imap_accounts();
  auto google_all = w.store.account_book().google_accounts();
  for (const auto& [account, watch] : w.sync().runs().watches) {
    const orvel_store::imap::ImapAccount* imap = nullptr;
    if (imap_all)
      for (const auto& a : *imap_all)
        if (a.a == account) imap = &a;
    bool google = false;
    if (google_all)
      for (const auto& g : *google_all)
        if (g.a == account) google = true;
    if (w.mesh().link().joined() && imap_all && google_all && !google && !imap) continue;
    if (!google_all) {
      log::note(kLabel, orvel_store::to_fault(google_all.error()));
      continue;
    }
    if (google) continue;
    auto stored = logged(w.store.account_book().smtp(account));
    if (!stored || *stored) continue;
    if (!imap_all) {
      log::note(kLabel, orvel_store::to_fault(imap_all.error()));
      continue;
    }
    if (!imap || imap->oauth) continue;
    auto receiving = logged(orvel_store::receive_only(w.store, account));
    if (!receiving || *receiving) continue;
    auto check = setup.checks.find(account);
    if (check != setup.checks.end() && check->second.running) continue;
    auto hint = setup.hints.find(account);
    const bool suggestion = hint != setup.hints.end() && !hint->second.chosen;
    if (!setup.retry_due(account, now) && !suggestion && setup.tried.contains(account)) continue;
    if (w.connectivity.network() == orvel_api::accounts::NetworkPath::Offline) continue;
    auto own = logged(w.store.reader_reads().own_address(account));
    if (!own || !*own) continue;
    auto sent = logged(w.store.outbox().imap_sent_box(account));
    if (!sent) continue;

    Attempt a;
    if (hint != setup.hints.end()) {
      a.hint = hint->second;
      if (suggestion) setup.hints.erase(hint);  // a suggestion is tried once
    }
    setup.tried.insert(account);
    const std::uint32_t before = check != setup.checks.end() ? check->second.attempts : 0;
    setup.checks.insert_or_assign(account, Check{true, 0, {}});
    setup.attempts.insert_or_assign(account, before);
    log::note_text(kLabel, account + ": setting up its outgoing server");
    a.fixture = w.settings.fixture;
    a.own_address = std::move(**own);
    a.imap = *imap;
    a.sent = std::move(*sent);
    a.profile = w.profile;
    a.account = account;
    a.generation = watch.generation;
    a.connector = w.accounts().setup().smtp;
    a.discoverer = w.accounts().setup().discoverer;
    auto job = setup_job(std::move(a));
    w.jobs.spawn(rt->executor(), std::move(job));
  }
}

}  // namespace sending

void Worker::send_setup_tick() { sending::tick(*this, std::chrono::steady_clock::now()); }

}  // namespace orvel_engine::worker
