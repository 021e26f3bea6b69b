// A Gmail account's permission to write and the commands that try it:
// turning writes off, starring a message on the server, comparing a star
// with the server and probing how fast the account may call the Gmail API.

#include <algorithm>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/google_signin.hpp"
#include "orvel_engine/worker/jobs/gmail_probe.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/error.hpp"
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
  auto conversation = store.conversation_for(account, message);
  if (!conversation) return Err(orvel_store::to_fault(conversation.error()));
  if (!*conversation) return Err(write_invalid());
  return std::move(**conversation);
}

}  // namespace

Result<void, Fault> Accounts::disable_google_writes(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto google, google_config(account));
  if (!google) return Err(write_invalid());
  if (auto r = owner_.store().connection().execute("UPDATE modify_grant SET enabled=0 WHERE a=?1", google->a); !r)
    return Err(orvel_store::to_fault(r.error()));
  // The account's cached client keeps its request budget and stops writing.
  if (auto cached = account_setup.clients().find(google->a);
      cached != account_setup.clients().end() && cached->second.client)
    cached->second.client->disable_writes();
  // A sign-in under way would bring writes back: it ends here.
  std::vector<std::uint64_t> ended;
  for (const auto& [request, pending] : sign_ins.pending())
    if (pending.account == google->a) ended.push_back(request);
  for (std::uint64_t request : ended) {
    auto pending = sign_ins.take(request);
    if (pending->task) pending->task->abort();
    owner_.reply(request, Outcome(Err(Fault(Fault::Stale{}))));
  }
  notify_account(google->a);
  return owner_.changed({google->a}, {},
                        Changed{.directory = true, .list = true, .reader = true, .whole_account = true});
}

Outcome Accounts::star_google_message(std::string_view account, std::string_view message) {
  ORVEL_TRY_ASSIGN(auto google, google_config(account));
  if (!google) return Err(write_invalid());
  ORVEL_TRY(needs_.require_mail_writes(google->a));
  ORVEL_TRY_ASSIGN(auto conversation, conversation_of(owner_.store(), google->a, message));
  const std::vector<std::string> entries{std::string(message)};
  auto queued = owner_.store().queue_mail(google->a, conversation, entries,
                                          orvel_api::mail::MailAction(orvel_api::mail::MailAction::Star{true}),
                                          orvel_core::time::now_ms());
  if (!queued) return Err(orvel_store::to_fault(queued.error()));
  if (!*queued) return Outcome(Answer(Answer::NoChange{}));
  ORVEL_TRY(needs_.schedule_mail(google->a));
  const orvel_api::list::Key key(google->a, conversation);
  ORVEL_TRY(owner_.changed({google->a}, {key}, Changed{.directory = true, .list = true, .reader = true}));
  return Outcome(Answer(Answer::Action{**queued}));
}

Result<void, Fault> Accounts::compare_google_star(std::uint64_t id, std::string_view account,
                                                  std::string_view message) {
  ORVEL_TRY_ASSIGN(auto google, google_config(account));
  if (!google) return Err(write_invalid());
  ORVEL_TRY_ASSIGN(auto remote_of, needs_.remote(google->a));
  if (!remote_of.google) return Err(write_invalid());
  auto local = owner_.store().connection().query_optional<bool>("SELECT starred FROM entries WHERE a=?1 AND id=?2",
                                                                google->a, message);
  if (!local) return Err(orvel_store::to_fault(local.error()));
  if (!*local) return Err(write_invalid());
  // Reading a message's labels comes with the Gmail API client.
  if (!sign_ins.star_reader) return Err(write_invalid());
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  owner_.jobs().spawn(rt->executor(),
                      [](google::StarReader read, orvel_store::google::GoogleAccount on, std::string message,
                         bool local, std::uint64_t request) -> asio::awaitable<Done> {
                        // Made before it is awaited: GCC 12 frees a temporary argument of a co_await twice.
                        auto reading = read(std::move(on), std::move(message));
                        auto server = co_await std::move(reading);
                        if (!server) co_return Done(request, Outcome(Err(std::move(server).error())));
                        co_return Done(request, Outcome(Answer(Answer::GoogleStar{local, *server})));
                      }(sign_ins.star_reader, std::move(*remote_of.google), std::string(message), **local, id));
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
