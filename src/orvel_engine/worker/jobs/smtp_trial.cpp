// Testing an account's outgoing server on request: the checks on the
// owner thread, the job that signs in and looks at the Sent mailbox, and
// the completion that stores what worked.

#include "orvel_engine/worker/jobs/smtp_trial.hpp"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "orvel_api/fault_client.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/imap_open.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/accounts/smtp_dial.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::FailureKind;

namespace {

// Its refusals carry the status 0.
Fault smtp_permission(orvel_domain::statics::Kept reason) {
  return orvel_api::fault::client_fault(FailureKind::Permission, reason, 0);
}

// What the job needs of the worker, copied at the start.
struct SmtpTestRun {
  orvel_store::imap::ImapAccount imap;
  std::filesystem::path profile;
  bool fixture = false;
  bool public_only = false;
  std::shared_ptr<const smtp::SmtpConnector> connector;
  smtp::SentCheck sent_check;
  ImapProviders providers;  // its resolver serves public-only outgoing servers too
};

// The password to sign in with: the one given, else the stored one of the
// settings' handle, else the IMAP password.
Result<orvel_core::SecretText, Fault> smtp_test_password(const SmtpTestRun& run, const SmtpTrial& trial) {
  if (trial.password) return *trial.password;
  const bool own = trial.settings.credential.has_value();
  const std::string& handle = own ? *trial.settings.credential : run.imap.credential;
  const std::string& host = own ? trial.settings.host : run.imap.host;
  auto item = secrets::open(run.profile, handle, host, run.fixture, own ? run.fixture : run.imap.fixture_file);
  if (!item) return Err(secrets::account_fault(item.error()));
  auto secret = (*item)->get();
  if (!secret) return Err(secrets::account_fault(secret.error()));
  return std::move(*secret);
}

asio::awaitable<Result<std::optional<std::uint64_t>, Fault>> smtp_test_steps(SmtpTestRun run,
                                                                             std::shared_ptr<SmtpTrial> trial) {
  const auto& settings = trial->settings;
  smtp::SmtpOptions options;
  if (run.public_only) {
    if (!run.connector || !run.providers.resolver) co_return Err(Fault(Fault::Offline{}));
    auto addresses = co_await run.providers.resolver->public_addresses(settings.host, settings.port);
    if (!addresses) co_return Err(std::move(addresses).error());
    if (!addresses->empty()) options.pinned = addresses->front().address().to_string();
  }
  // A Microsoft account signs in to its outgoing server with an access
  // token of its own sign-in, as its deliveries do, unless a password was
  // typed for the test.
  const bool token = run.imap.oauth.has_value() && !trial->password;
  Result<orvel_core::SecretText, Fault> password = Err(Fault(Fault::Credentials{}));
  if (token) {
    password = co_await microsoft::ms_access(run.imap, run.profile, run.fixture, run.providers.tokens);
  } else {
    password = smtp_test_password(run, *trial);
  }
  if (!password) co_return Err(std::move(password).error());
  options.host = settings.host;
  options.port = settings.port;
  options.tls = settings.starttls ? orvel_api::provider::Tls::Starttls : orvel_api::provider::Tls::Implicit;
  options.user = settings.username;
  options.password = std::move(*password);
  options.test_ca = run.imap.test_ca;
  options.fixture = run.fixture;
  options.oauth = token;
  auto size = co_await smtp_sign_in(run.connector, std::move(options));
  if (!size) co_return Err(Fault::from(size.error()));
  // The Sent mailbox is looked at over IMAP; without the IMAP provider the
  // account's server cannot be reached.
  if (!run.sent_check) co_return Err(Fault(Fault::Offline{}));
  auto sent =
      co_await run.sent_check(run.providers, run.imap, run.profile, run.fixture, settings.sent, settings.append_copy == 1);
  if (!sent) co_return Err(std::move(sent).error());
  co_return *size;
}

asio::awaitable<Done> smtp_test_job(std::uint64_t request, std::string account, std::uint64_t generation,
                                    SmtpTestRun run, std::shared_ptr<SmtpTrial> trial) {
  auto outcome = co_await smtp_test_steps(std::move(run), trial);
  co_return Done(Done::SmtpTested{request, std::move(account), generation, std::move(outcome), std::move(trial)});
}

bool special_mailbox(std::string_view role) {
  return role == "all" || role == "junk" || role == "inbox" || role == "trash";
}

}  // namespace

Result<void, Fault> Accounts::test_smtp(std::uint64_t request, orvel_api::command::TestSmtp command, bool remote) {
  // The password ends with the command or travels in the job.
  std::optional<orvel_core::SecretText> password = std::move(command.password);
  command.password.reset();
  ORVEL_TRY_ASSIGN(auto imap, config(command.account));
  const std::string account = imap.a;
  if (auto who = owner_.store().reader_reads().identity(account); !who) return Err(orvel_store::to_fault(who.error()));
  auto stored = owner_.store().account_book().smtp(account);
  if (!stored) return Err(orvel_store::to_fault(stored.error()));
  const bool starttls = command.tls == orvel_api::provider::Tls::Starttls;
  const std::string username = command.user.value_or(imap.username);
  if (remote && *stored) {
    const auto& s = **stored;
    // A restricted asker may only try the stored server again, with its
    // password.
    if (!orvel_text::ascii_iequals(command.host, s.host) || command.port != s.port || starttls != s.starttls ||
        username != s.username || !password)
      return Err(smtp_permission("smtpAlreadySet"));
  } else if (!password && !submission::own_server(imap, *stored, command.host)) {
    return Err(smtp_permission("smtpPasswordNeeded"));
  }
  if (!outgoing_host(command.host, command.port, owner_.settings().fixture)) return Err(Fault(Fault::Invalid{}));
  auto sent =
      command.sent ? owner_.store().account_book().folder(account, *command.sent) : owner_.store().account_book().collection_role(account, "sent");
  if (!sent) return Err(orvel_store::to_fault(sent.error()));
  auto catalog = owner_.store().read_model().catalog();
  if (!catalog) return Err(orvel_store::to_fault(catalog.error()));
  for (const auto& box : catalog->boxes)
    if (box.account == account && box.id == *sent && special_mailbox(box.role)) return Err(Fault(Fault::Invalid{}));
  auto watch = needs_.sync_runs().watches.find(account);
  if (watch == needs_.sync_runs().watches.end()) return Err(Fault(Fault::Invalid{}));
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));

  auto trial = std::make_shared<SmtpTrial>();
  trial->settings.host = std::move(command.host);
  trial->settings.port = command.port;
  trial->settings.starttls = starttls;
  trial->settings.username = username;
  if (password) trial->settings.credential = boost::uuids::to_string(boost::uuids::random_generator()());
  trial->settings.sent = std::move(*sent);
  trial->settings.append_copy = command.append ? 1 : 2;
  trial->password = std::move(password);
  // A restricted asker's test replaces only what it was checked against.
  if (remote) trial->expected = SmtpExpected{true, std::move(*stored)};
  SmtpTestRun run{
      std::move(imap),    owner_.profile(),         owner_.settings().fixture, remote && !owner_.settings().fixture,
      account_setup.smtp, account_setup.sent_check, imap_providers};
  owner_.jobs().spawn(rt->executor(),
                      smtp_test_job(request, account, watch->second.generation, std::move(run), std::move(trial)));
  return {};
}

Outcome Accounts::apply_smtp_tested(Done::SmtpTested& done) {
  // The trial, with its password, ends with this value whichever way it goes.
  std::shared_ptr<SmtpTrial> trial = std::move(done.trial);
  if (!done.outcome) return Err(std::move(done.outcome).error());
  if (!trial) return Err(Fault(Fault::Closed{}));
  ORVEL_TRY(save_smtp(done.account, done.generation, std::move(trial->expected), std::move(trial->settings),
                      std::move(trial->password)));
  if (auto r = owner_.store().account_book().set_smtp_size(done.account, *done.outcome, orvel_core::time::now_ms()); !r)
    return Err(orvel_store::to_fault(r.error()));
  return Outcome(Answer(Answer::Configured{}));
}

}  // namespace orvel_engine::worker
