// A Gmail account's permission to write and the commands that try it:
// turning writes off, starring a message on the server, comparing a star
// with the server and probing how fast the account may call the Gmail API.

#include <algorithm>
#include <filesystem>
#include <memory>

#include "orvel_api/fault_client.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/google_signin.hpp"
#include "orvel_engine/worker/jobs/gmail_probe.hpp"
#include "orvel_engine/worker/mail/write.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/writeback/write_back.hpp"
#include "source_gmail/http/api.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;

namespace {

Fault write_invalid() { return Fault(Fault::Invalid{}); }

// The conversation of one of the account's messages; Invalid for none.
Result<std::string, Fault> conversation_of(orvel_store::Store& store, std::string_view account,
                                           std::string_view message) {
  auto conversation = store.reader_reads().entry_conversation(account, message);
  if (!conversation) return Err(orvel_store::to_fault(conversation.error()));
  if (!*conversation) return Err(write_invalid());
  return std::move(**conversation);
}

// One of a Google account's messages, checked for a star or a comparison.
struct GoogleMember {
  std::string account;       // the stored account's id
  std::string conversation;  // the message's conversation
  std::string entry;         // the message's entry id
};

bool gmail_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The account (by id or name) that may write and has no writes in flight,
// and its message given bare or as the entry id.
Result<GoogleMember, Fault> checked_google_member(Accounts& accounts, Accounts::Needs& needs,
                                                  orvel_store::Store& store, std::string_view account,
                                                  std::string_view message) {
  ORVEL_TRY_ASSIGN(auto google, accounts.google_config(account));
  if (!google) return Err(write_invalid());
  GoogleMember out;
  out.account = google->a;
  ORVEL_TRY(needs.require_mail_writes(out.account));
  auto pending = store.write_back().mail_pending(out.account);
  if (!pending) return Err(orvel_store::to_fault(pending.error()));
  if (*pending)
    return Err(orvel_api::fault::client_fault(orvel_source::FailureKind::InvalidRequest, "pendingMailActions"));
  const std::string prefix = out.account + ":g:m:";
  const std::string_view id = message.starts_with(prefix) ? message.substr(prefix.size()) : message;
  if (id.empty() || id.size() > 512 || !std::all_of(id.begin(), id.end(), gmail_id_char)) return Err(write_invalid());
  out.entry = prefix + std::string(id);
  ORVEL_TRY_ASSIGN(out.conversation, conversation_of(store, out.account, out.entry));
  return out;
}

// Reads a message's star back through the account's source, as a write
// reads its result: Stale when the provider no longer has the message.
asio::awaitable<Result<bool, Fault>> read_star(Remote remote, std::filesystem::path profile,
                                               std::shared_ptr<SourceOpener> opener, std::string entry) {
  if (!opener) co_return Err(write_invalid());
  auto opening = opener->source(remote, profile);
  auto source = co_await std::move(opening);
  if (!source) co_return Err(std::move(source).error());
  auto inspecting = mail::inspect(**source, entry);
  auto seen = co_await std::move(inspecting);
  auto closing = (*source)->close();
  (void)co_await std::move(closing);
  if (!seen) co_return Err(Fault::from(seen.error()));
  if (!*seen) co_return Err(Fault(Fault::Stale{}));
  co_return (*seen)->starred;
}

google::StarReader source_star_reader(Remote remote, std::filesystem::path profile,
                                      std::shared_ptr<SourceOpener> opener) {
  return [remote = std::move(remote), profile = std::move(profile), opener = std::move(opener)](
             orvel_store::google::GoogleAccount, std::string entry) {
    return read_star(remote, profile, opener, std::move(entry));
  };
}

}  // namespace

Result<void, Fault> Accounts::disable_google_writes(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto google, google_config(account));
  if (!google) return Err(write_invalid());
  // The account's cached client keeps its request budget and stops writing.
  if (auto cached = account_setup.clients().find(google->a);
      cached != account_setup.clients().end() && cached->second.client)
    cached->second.client->disable_writes();
  if (auto r = owner_.store().account_book().disable_google_writes(google->a); !r)
    return Err(orvel_store::to_fault(r.error()));
  // A sign-in under way would bring writes back: it ends here.
  for (std::uint64_t request : google::pending_of(sign_ins.pending(), google->name)) {
    auto pending = sign_ins.take(request);
    if (pending->task) pending->task->abort();
    owner_.reply(request, Outcome(Err(Fault(Fault::Stale{}))));
  }
  // A head check under way reads with the old grant: it ends, and the
  // account rests until the next check is due.
  auto& heads = needs_.sync_runs().head_watches();
  if (auto head = heads.find(google->a); head != heads.end()) {
    if (head->second.task) head->second.task->abort();
    const std::vector<std::uint64_t> waiters = std::move(head->second.waiters);
    heads.erase(head);
    if (auto watch = needs_.sync_runs().watches.find(google->a); watch != needs_.sync_runs().watches.end()) {
      watch->second.state = orvel_api::accounts::SyncState::Idle{};
      watch->second.next_head = std::chrono::steady_clock::now();
    }
    for (std::uint64_t waiter : waiters) owner_.reply(waiter, Outcome(Err(Fault(Fault::Stale{}))));
  }
  notify_account(google->a);
  return owner_.changed({google->a}, {},
                        Changed{.directory = true, .list = true, .reader = true, .whole_account = true});
}

Outcome Accounts::star_google_message(std::string_view account, std::string_view message) {
  ORVEL_TRY_ASSIGN(auto member, checked_google_member(*this, needs_, owner_.store(), account, message));
  const std::vector<std::string> entries{member.entry};
  auto queued = owner_.store().write_back().queue_mail(member.account, member.conversation, entries,
                                          orvel_api::mail::MailAction(orvel_api::mail::MailAction::Star{true}),
                                          orvel_core::time::now_ms());
  if (!queued) return Err(orvel_store::to_fault(queued.error()));
  if (!*queued) return Outcome(Answer(Answer::NoChange{}));
  ORVEL_TRY(needs_.schedule_mail(member.account));
  const orvel_api::list::Key key(member.account, member.conversation);
  ORVEL_TRY(owner_.changed({member.account}, {key}, Changed{.directory = true, .list = true, .reader = true}));
  return Outcome(Answer(Answer::Action{**queued}));
}

Result<void, Fault> Accounts::compare_google_star(std::uint64_t id, std::string_view account,
                                                  std::string_view message) {
  ORVEL_TRY_ASSIGN(auto member, checked_google_member(*this, needs_, owner_.store(), account, message));
  auto local = owner_.store().connection().query_optional<bool>("SELECT starred FROM entries WHERE a=?1 AND id=?2",
                                                                member.account, member.entry);
  if (!local) return Err(orvel_store::to_fault(local.error()));
  if (!*local) return Err(write_invalid());
  if (!needs_.sync_runs().watches.contains(member.account)) return Err(write_invalid());
  ORVEL_TRY_ASSIGN(auto remote_of, needs_.remote(member.account));
  if (!remote_of.google) return Err(write_invalid());
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  // Tests may read the star their own way; otherwise it is read back through
  // the account's source over its Gmail client.
  google::StarReader read = sign_ins.star_reader;
  if (!read) read = source_star_reader(remote_of, owner_.profile(), needs_.sync_runs().opener());
  owner_.jobs().spawn(rt->executor(),
                      [](google::StarReader read, orvel_store::google::GoogleAccount on, std::string entry,
                         bool local, std::uint64_t request) -> asio::awaitable<Done> {
                        // Made before it is awaited: GCC 12 frees a temporary argument of a co_await twice.
                        auto reading = read(std::move(on), std::move(entry));
                        auto server = co_await std::move(reading);
                        if (!server) co_return Done(request, Outcome(Err(std::move(server).error())));
                        co_return Done(request, Outcome(Answer(Answer::GoogleStar{local, *server})));
                      }(std::move(read), std::move(*remote_of.google), member.entry, **local, id));
  return {};
}

Result<void, Fault> Accounts::quota_probe(std::uint64_t id, std::string_view account, std::uint32_t max_units_per_s) {
  ORVEL_TRY_ASSIGN(auto account_of, needs_.account_id(account));
  ORVEL_TRY_ASSIGN(auto remote_of, needs_.remote(account_of));
  if (!remote_of.google) return Err(write_invalid());
  // The probe's Gmail calls go over the account's shared client unless a
  // test gives its own.
  auto gmail = sign_ins.prober ? sign_ins.prober(std::move(*remote_of.google)) : api_probe(remote_of.gmail);
  if (!gmail) return Err(write_invalid());
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  owner_.jobs().spawn(rt->executor(), gmail_probe_job(probe_phases(max_units_per_s), std::move(gmail), id));
  return {};
}

Result<std::optional<Answer>, Fault> Accounts::google_write_command(std::uint64_t id, cmd::Command& command) {
  auto& v = command.v;
  if (auto* c = std::get_if<cmd::DisableGoogleWrites>(&v)) {
    ORVEL_TRY(disable_google_writes(c->account));
    return std::optional<Answer>(Answer(Answer::Configured{}));
  }
  if (auto* c = std::get_if<cmd::StarGoogleMessage>(&v)) {
    ORVEL_TRY_ASSIGN(auto answer, star_google_message(c->account, c->message));
    return std::optional<Answer>(std::move(answer));
  }
  if (auto* c = std::get_if<cmd::CompareGoogleStar>(&v)) {
    ORVEL_TRY(compare_google_star(id, c->account, c->message));
    return std::optional<Answer>();
  }
  if (auto* c = std::get_if<cmd::QuotaProbe>(&v)) {
    ORVEL_TRY(quota_probe(id, c->account, c->max_units_per_s));
    return std::optional<Answer>();
  }
  return Err(write_invalid());
}

}  // namespace orvel_engine::worker
