// Two IMAP settings that only the server can approve: a new password (kept
// only once it signed in) and the folders archive and trash are written to
// (chosen among those the server lets the account write). Each job works on
// copies; its result applies only while the account is the one it started
// for (same watch generation), else it is answered Stale.

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/hosts.hpp"
#include "orvel_engine/worker/accounts/imap_open.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;
using orvel_core::SecretText;

namespace {

constexpr std::size_t kMaxPassword = 4096;

// Signs in with the stored settings and the new password; the session
// itself is not kept.
asio::awaitable<Done> password_job(ImapProviders providers, orvel_store::imap::ImapAccount account, bool fixture,
                                   SecretText password, std::uint64_t request, std::uint64_t generation) {
  Ended outcome;
  if (auto pinned = co_await network::mail_server(providers.resolver, account); !pinned) {
    outcome = Err(std::move(pinned).error());
  } else if (!providers.sessions) {
    // Without an IMAP client the server is as good as unreachable.
    outcome = Err(Fault(Fault::Offline{}));
  } else {
    account.fixture_file = false;
    const ImapConfig config = imap_config(account, std::move(*pinned), fixture, false);
    auto known = providers.sessions->known_table();
    auto opened = co_await known->session(config, password, false);
    if (!opened) outcome = Err(Fault::from(opened.error()));
  }
  co_return Done(Done::ImapPassword{request, std::move(account.a), generation, std::move(outcome), std::move(password)});
}

// Lists the folders the account may write to.
asio::awaitable<Done> write_folders_job(ImapProviders providers, orvel_store::imap::ImapAccount account,
                                        std::filesystem::path profile, std::shared_ptr<KnownTable> known, bool fixture,
                                        std::uint64_t request, std::uint64_t generation,
                                        std::optional<std::string> archive, std::optional<std::string> trash) {
  std::string id = account.a;
  Done::WritableFolders done{request, std::move(id), generation, Err(Fault(Fault::Closed{})), std::move(archive),
                             std::move(trash)};
  auto opened =
      co_await connect(providers, std::move(account), std::move(profile), std::move(known), fixture, false);
  if (!opened) {
    done.outcome = Err(std::move(opened).error());
    co_return Done(std::move(done));
  }
  if (!opened->source) {
    done.outcome = Err(Fault(Fault::Offline{}));
    co_return Done(std::move(done));
  }
  auto folders = co_await opened->source->write_folders();
  if (folders)
    done.outcome = std::move(*folders);
  else
    done.outcome = Err(Fault::from(folders.error()));
  co_return Done(std::move(done));
}

// The account's watch generation when it still matches `generation`.
bool same_generation(SyncRuns& runs, const std::string& account, std::uint64_t generation) {
  auto watch = runs.watches.find(account);
  return watch != runs.watches.end() && watch->second.generation == generation;
}

}  // namespace

Result<void, Fault> Accounts::imap_password(std::uint64_t request, std::string_view account, SecretText password) {
  const std::string_view text = password.expose();
  // Unusable where a new account's password is.
  if (text.empty() || text.size() > kMaxPassword ||
      text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return Err(Fault(Fault::Invalid{}));
  ORVEL_TRY_ASSIGN(auto stored, config(account));
  // A test profile's accounts live on this computer; only they carry a test
  // authority.
  if (owner_.settings().fixture ? !loopback_host(stored.host) : stored.test_ca.has_value())
    return Err(Fault(Fault::Invalid{}));
  auto watch = needs_.sync_runs().watches.find(stored.a);
  if (watch == needs_.sync_runs().watches.end()) return Err(Fault(Fault::Invalid{}));
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  const std::uint64_t generation = watch->second.generation;
  owner_.jobs().spawn(rt->executor(), password_job(imap_providers, std::move(stored), owner_.settings().fixture,
                                                   std::move(password), request, generation));
  return {};
}

void Accounts::apply_imap_password(Done::ImapPassword& done) {
  SecretText password = std::move(done.password);
  auto answer = [&]() -> Outcome {
    if (!done.outcome) return Err(done.outcome.error());
    if (!same_generation(needs_.sync_runs(), done.account, done.generation)) return Err(Fault(Fault::Stale{}));
    ORVEL_TRY_ASSIGN(auto stored, config(done.account));
    {
      auto item = secrets::open(owner_.profile(), stored.credential, stored.host, owner_.settings().fixture,
                                stored.fixture_file);
      if (!item) return Err(Fault(Fault::Credentials{}));
      if (!(*item)->replace(password.expose())) return Err(Fault(Fault::Credentials{}));
    }
    if (auto r = owner_.store().account_book().interrupt_writes(stored.a); !r) return Err(orvel_store::to_fault(r.error()));
    if (auto r = owner_.store().account_book().set_imap_signin_needed(stored.a, false); !r)
      return Err(orvel_store::to_fault(r.error()));
    if (auto r = owner_.store().account_book().reset_linked_submission(stored.a); !r) return Err(orvel_store::to_fault(r.error()));
    // Every job started with the old password ends Stale: the account gets a
    // fresh watch, and the run that was asked for is answered now.
    if (auto watch = needs_.sync_runs().watches.find(stored.a); watch != needs_.sync_runs().watches.end()) {
      if (auto task = needs_.sync_runs().sync_tasks.find(stored.a); task != needs_.sync_runs().sync_tasks.end()) {
        task->second.abort();
        needs_.sync_runs().sync_tasks.erase(task);
      }
      const std::optional<std::uint64_t> asked = watch->second.asked;
      needs_.sync_runs().watches.erase(watch);
      if (asked) owner_.reply(*asked, Outcome(Err(Fault(Fault::Stale{}))));
    }
    needs_.cancel_account_reads(stored.a);
    track(stored.a);
    notify_account(stored.a);
    return Outcome(Answer(Answer::Configured{}));
  }();
  password.clear();
  owner_.reply(done.request, std::move(answer));
}

Result<void, Fault> Accounts::configure_writes(std::uint64_t request, std::string_view account,
                                               std::optional<std::string> archive, std::optional<std::string> trash) {
  ORVEL_TRY_ASSIGN(auto stored, config(account));
  if (owner_.settings().fixture && (!stored.fixture_file || !loopback_host(stored.host)))
    return Err(Fault(Fault::ReadOnly{}));
  // A copy of a profile never changes the server the original writes to.
  if (api::profile_copy()) return Err(Fault(Fault::ReadOnly{}));
  stored.writes_configured = true;
  auto watch = needs_.sync_runs().watches.find(stored.a);
  // Every IMAP account has a watch; one that has none is being replaced.
  if (watch == needs_.sync_runs().watches.end()) return Err(Fault(Fault::Stale{}));
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  auto known = owner_.store().account_book().known(stored.a);
  if (!known) return Err(orvel_store::to_fault(known.error()));
  const std::uint64_t generation = watch->second.generation;
  owner_.jobs().spawn(rt->executor(), write_folders_job(imap_providers, std::move(stored), owner_.profile(),
                                                        known_table(imap_providers, *known), owner_.settings().fixture,
                                                        request, generation, std::move(archive), std::move(trash)));
  return {};
}

void Accounts::apply_writable_folders(Done::WritableFolders& done) {
  auto answer = [&]() -> Outcome {
    // An account changed meanwhile is Stale, whatever the listing found.
    if (!same_generation(needs_.sync_runs(), done.account, done.generation)) return Err(Fault(Fault::Stale{}));
    if (!done.outcome) return Err(done.outcome.error());
    if (auto r = owner_.store().account_book().set_write_folders(done.account, done.archive, done.trash, *done.outcome); !r)
      return Err(orvel_store::to_fault(r.error()));
    needs_.sync_runs().watches.find(done.account)->second.folders_checked = std::chrono::steady_clock::now();
    ORVEL_TRY(owner_.changed({done.account}, {}, Changed{.directory = true, .list = true, .whole_account = true}));
    return Outcome(Answer(Answer::Configured{}));
  }();
  owner_.reply(done.request, std::move(answer));
}

}  // namespace orvel_engine::worker
