#include "orvelctl/mail/checks_words.hpp"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <variant>

#include "orvel_api/command/accounts.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/command/compose.hpp"
#include "orvel_api/command/mail_actions.hpp"
#include "orvel_api/command/reading.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/store.hpp"
#include "orvelctl/accounts/imap.hpp"
#include "orvelctl/command_clock.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/mail/mail_print.hpp"
#include "orvelctl/mail/sending.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::engine::checks {

namespace cmd = orvel_api::command;
namespace json = orvel_core::json;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_core::Err;

namespace {

constexpr std::string_view kUnsupported = "unsupported send command or requires fixture profile";

Outcome unsupported() {
  return Err(std::string(kUnsupported));
}

const char* yes(bool b) {
  return b ? "true" : "false";
}

// Asks `command` and prints its answer whole, whatever its kind.
Outcome print_answer(Link& link, cmd::Command command) {
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(std::move(command)));
  link.out() << orvel_api::answer::debug_text(reply.second) << '\n';
  return {};
}

// The second word as the account, when there is one.
std::optional<std::string> account_word(Words w) {
  if (w.size() < 2) return std::nullopt;
  return w[1];
}

std::string variant_name(const auto& sum) {
  return std::visit([](const auto& v) { return std::string(std::decay_t<decltype(v)>::tag); }, sum.v);
}

// The send-check progress of the engine's broadcast.
class EngineFeed final : public CheckFeed {
 public:
  explicit EngineFeed(sending::Broadcasts& broadcasts) : broadcasts_(broadcasts) {}
  void subscribe() override { receiver_.emplace(broadcasts_.send_checks()); }
  std::vector<orvel_api::reader::CheckProgress> drain() override {
    std::vector<orvel_api::reader::CheckProgress> out;
    if (!receiver_) return out;
    for (;;) {
      auto r = receiver_->try_recv();
      if (r) {
        out.push_back(std::move(*r));
        continue;
      }
      // Fell behind: the receiver goes on at the oldest record still kept.
      if (r.error().kind == orvel_core::task::RecvErrorKind::Lagged) continue;
      return out;
    }
  }

 private:
  sending::Broadcasts& broadcasts_;
  std::optional<orvel_core::task::BroadcastReceiver<orvel_api::reader::CheckProgress>> receiver_;
};

// How long one wait for an event lasts before the progress is looked at again.
constexpr std::chrono::milliseconds kProgressSlice{200};

// The conversation that holds ENTRY in ACCOUNT, read from the profile.
orvel_core::Result<orvel_api::list::Key, std::string> message_key(const std::filesystem::path& profile,
                                                                  const std::string& account,
                                                                  const std::string& entry) {
  auto store = orvel_store::Store::open(profile, false);
  if (!store) return Err(store.error().message());
  auto conversation = store->reader_reads().entry_conversation(account, entry);
  if (!conversation) return Err(conversation.error().message());
  if (!*conversation) return Err(std::string("message not synced"));
  return orvel_api::list::Key(account, std::move(**conversation));
}

void print_invitation(std::ostream& out, const orvel_api::reader::InvitationFacts& f) {
  const auto& i = f.invitation;
  std::optional<std::string> zone;
  if (i.start) zone = i.start->zone;
  std::optional<std::string> repeats;
  if (i.recurrence) repeats = i.recurrence->rule.empty() ? std::string("repeats") : i.recurrence->rule;
  out << "invitation uid=" << i.uid << " method=" << json::debug_text(i.method) << " kind=" << variant_name(i.kind)
      << " sequence=" << i.sequence << " summary=" << json::debug_text(i.summary)
      << " start=" << json::debug_text(i.start) << " local_start=" << json::debug_text(f.local_start)
      << " zone=" << json::debug_text(zone) << " all_day=" << yes(i.all_day)
      << " location=" << json::debug_text(i.location) << " organizer=" << json::debug_text(i.organizer)
      << " attendees=" << i.attendees.size() << " repeats=" << json::debug_text(repeats)
      << " url=" << json::debug_text(i.url) << '\n';
  if (!f.answer) return;
  const auto& a = *f.answer;
  std::vector<std::string> changed;
  for (auto c : a.changed) changed.push_back(c.str());
  out << "  answered=" << json::debug_text(a.answer) << " at_ms=" << a.at_ms << " sequence=" << a.sequence
      << " held=" << json::debug_text(a.held) << " stands=" << yes(a.stands)
      << " changed=" << json::debug_text(changed) << '\n';
}

}  // namespace

// ---- send-check and smtp ----

Outcome send_check(Link& link, CheckFeed& feed, WaitClock& clock, Words w) {
  if (w.size() < 3) return unsupported();
  const bool reply = w.size() == 4 && w[3] == "--reply";
  if (w.size() != 3 && !reply) {
    std::string rest;
    for (std::size_t i = 3; i < w.size(); ++i) {
      if (!rest.empty()) rest += ' ';
      rest += w[i];
    }
    return Err("mail send-check FROM TO [--reply] [--automatic] (--automatic last, fixture only): " + rest +
               " isn't an option. Four messages each way between two real accounts: delivery-check FROM TO "
               "--allow-send");
  }
  const std::string& from = w[1];
  const std::string& to = w[2];
  if (reply && from == to)
    return Err("send-check " + from + " " + to + " checks the account by itself (a send to its own address); "
               "--reply needs two accounts: mail send-check " + from + " OTHER --reply");
  feed.subscribe();
  auto id = link.submit(cmd::RunSendCheck{from, to, reply});
  if (!id) return Err(id.error().message());
  const Instant deadline = later(clock.now(), kSendCheckLimit);
  std::optional<std::int64_t> action;
  auto& out = link.out();
  for (;;) {
    const Instant now = clock.now();
    const Instant slice = std::min(deadline, later(now, kProgressSlice));
    auto event = link.next(slice);
    for (const auto& p : feed.drain()) {
      if (p.request != *id) continue;
      if (p.action_id) {
        out << "action_id=" << *p.action_id << " state=" << p.state << '\n';
        action = *p.action_id;
      } else {
        out << "state=" << p.state << '\n';
      }
    }
    if (!event) {
      if (clock.now() >= deadline) return Err(std::string("delivery check timed out"));
      continue;
    }
    if (event->is_stopped()) return Err(std::string("engine stopped"));
    auto* r = std::get_if<Event::Reply>(&event->v);
    if (r == nullptr || r->id != *id) continue;
    if (!r->result) return Err(r->result.error().message());
    auto* check = std::get_if<Answer::SendCheck>(&r->result->v);
    if (check == nullptr) return Err(std::string("invalid check reply"));
    if (!action) return Err(std::string("missing check id"));
    out << "action_id=" << *action << " state=checked sent_match=" << yes(check->sent)
        << " inbox_match=" << yes(check->inbox) << " conversation_match=" << yes(check->threads) << '\n';
    return {};
  }
}

Outcome send_check(Link& link, CheckFeed& feed, Words w) {
  SteadyWaitClock clock;
  return send_check(link, feed, clock, w);
}

Outcome smtp(Link& link, Words w, const ReadPassword& read) {
  if (w.size() < 2) return unsupported();
  cmd::TestSmtp t;
  t.account = w[1];
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<orvel_api::provider::Tls> tls;
  std::optional<bool> append;
  for (std::size_t i = 2; i < w.size();) {
    const std::string& option = w[i];
    if (option == "--password-stdin") {
      ORVEL_TRY_ASSIGN(auto password, read());
      t.password = std::move(password);
      ++i;
      continue;
    }
    if (i + 1 >= w.size()) return Err(std::string("missing SMTP option"));
    const std::string& value = w[i + 1];
    if (option == "--tls") {
      if (value == "implicit") tls = orvel_api::provider::Tls::Implicit;
      else if (value == "starttls") tls = orvel_api::provider::Tls::Starttls;
      else return Err(std::string("verified TLS is required"));
    } else if (option == "--host") {
      host = value;
    } else if (option == "--user") {
      t.user = value;
    } else if (option == "--sent") {
      t.sent = value;
    } else if (option == "--port") {
      ORVEL_TRY_ASSIGN(auto n, words::parse_u64(value));
      if (n > 65535) return Err(std::string("number too large to fit in target type"));
      port = static_cast<std::uint16_t>(n);
    } else if (option == "--filing") {
      if (value == "server") append = false;
      else if (value == "append") append = true;
      else return Err(std::string("filing must be server or append"));
    } else {
      return Err(std::string("unknown SMTP option"));
    }
    i += 2;
  }
  if (!host) return Err(std::string("host required"));
  if (!port) return Err(std::string("port required"));
  if (!tls) return Err(std::string("TLS required"));
  if (!append) return Err(std::string("choose Sent filing"));
  t.host = std::move(*host);
  t.port = *port;
  t.tls = *tls;
  t.append = *append;
  ORVEL_TRY(link.ask_id(std::move(t)));
  link.out() << "state=smtp-tested\n";
  return {};
}

// ---- identities and sign-in ----

Outcome identities(Link& link, Words w) {
  if (w.size() == 3 && w[2] == "--refresh") {
    ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::RefreshIdentities{w[1]}));
    link.out() << "refresh=" << orvel_api::answer::debug_text(reply.second) << '\n';
    return {};
  }
  if (w.size() != 2) return unsupported();
  ORVEL_TRY_ASSIGN(auto page, link.directory());
  const auto* account = find_account(page, w[1]);
  if (account == nullptr) return Err(std::string("unknown account"));
  auto& out = link.out();
  out << "send_limit=" << json::debug_text(account->send_limit) << '\n';
  // The plain signature: the line shows text, and the HTML one is markup.
  for (const auto& s : account->identities)
    out << "address=" << s.address << " name=" << json::debug_text(s.name) << " default=" << yes(s.default_)
        << " verified=" << yes(s.verified) << " signature=" << json::debug_text(s.signature) << '\n';
  for (const auto& f : account->identity_facts)
    out << "fact address=" << f.address << " unusable=" << json::debug_text(f.unusable)
        << " checked_ms=" << json::debug_text(f.checked_ms) << " passed=" << json::debug_text(f.passed)
        << " why=" << json::debug_text(f.why) << '\n';
  return {};
}

Outcome default_from(Link& link, Words w) {
  if (w.size() != 3) return unsupported();
  std::optional<std::string> address;
  if (w[2] != "--clear") address = w[2];
  return print_answer(link, cmd::SetDefaultFrom{w[1], std::move(address)});
}

Outcome sign_in_clients(Link& link, Words w) {
  if (w.size() != 1) return unsupported();
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::SignInClients{}));
  auto* clients = std::get_if<Answer::SignInClients>(&reply.second.v);
  if (clients == nullptr) {
    link.out() << orvel_api::answer::debug_text(reply.second) << '\n';
    return {};
  }
  for (const auto& c : clients->value)
    link.out() << "client=" << c.id << " provider=" << c.provider << " name=" << json::debug_text(c.name)
               << " client_id=" << json::debug_text(c.client_id) << " tenant=" << json::debug_text(c.tenant)
               << " internal=" << yes(c.internal) << " accounts=" << json::debug_text(c.accounts) << '\n';
  return {};
}

Outcome step_check(Link& link, Words w) {
  if (w.size() != 2) return unsupported();
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::CheckStep{w[1]}));
  auto* checked = std::get_if<Answer::StepChecked>(&reply.second.v);
  if (checked == nullptr) {
    link.out() << orvel_api::answer::debug_text(reply.second) << '\n';
    return {};
  }
  const auto& s = checked->value;
  link.out() << "in_step=" << yes(s.in_step) << " at_ms=" << s.at_ms << '\n';
  for (const auto& d : s.differences)
    link.out() << "  differs place=" << json::debug_text(d.place) << " provider=" << d.provider.total << '/'
               << d.provider.unread << " here=" << d.here.total << '/' << d.here.unread << " unit=" << d.unit
               << '\n';
  return {};
}

// ---- invitations ----

Outcome invitation(Link& link, const std::filesystem::path& profile, Words w) {
  if (w.size() != 3) return unsupported();
  ORVEL_TRY_ASSIGN(auto key, message_key(profile, w[1], w[2]));
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::Invitation{std::move(key), w[2]}));
  auto* found = std::get_if<Answer::Invitations>(&reply.second.v);
  if (found == nullptr) return {};
  for (const auto& f : found->value) print_invitation(link.out(), f);
  link.out() << "invitations=" << found->value.size() << '\n';
  return {};
}

Outcome invitation_answer(Link& link, const std::filesystem::path& profile, Words w) {
  if (w.size() != 5) return unsupported();
  ORVEL_TRY_ASSIGN(auto key, message_key(profile, w[1], w[2]));
  orvel_mail::invite::Partstat answer;
  if (w[4] == "accepted") answer = orvel_mail::invite::Partstat::Accepted{};
  else if (w[4] == "tentative") answer = orvel_mail::invite::Partstat::Tentative{};
  else if (w[4] == "declined") answer = orvel_mail::invite::Partstat::Declined{};
  else return Err(std::string("accepted, tentative or declined"));
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::RespondInvitation{std::move(key), w[2], w[3], std::move(answer)}));
  ORVEL_TRY_ASSIGN(auto message, mail_print::outgoing(std::move(reply.second)));
  mail_print::status(link.out(), message);
  return {};
}

// ---- mailbox upkeep ----

Outcome unreadable(Link& link, Words w) {
  if (w.empty()) return unsupported();
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::Unreadable{account_word(w)}));
  auto* found = std::get_if<Answer::Unreadable>(&reply.second.v);
  if (found == nullptr) return {};
  for (const auto& p : found->value)
    link.out() << "unreadable account=" << p.a << " entry=" << p.entry << " reason=" << p.reason
               << " tries=" << p.tries << " next_ms=" << json::debug_text(p.next_ms) << '\n';
  link.out() << "unreadable_count=" << found->value.size() << '\n';
  return {};
}

Outcome unreadable_retry(Link& link, Words w) {
  if (w.empty()) return unsupported();
  return print_answer(link, cmd::RetryUnreadable{account_word(w)});
}

Outcome snoozed(Link& link, Words w) {
  if (w.empty()) return unsupported();
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::Snoozes{account_word(w)}));
  auto* found = std::get_if<Answer::Snoozes>(&reply.second.v);
  if (found == nullptr) return {};
  for (const auto& s : found->value)
    link.out() << "snoozed account=" << s.a << " conversation=" << s.conversation << " until_ms=" << s.until_ms
               << " label=" << s.label << '\n';
  return {};
}

Outcome snooze(Link& link, Words w) {
  if (w.size() != 4) return unsupported();
  ORVEL_TRY_ASSIGN(auto until, words::parse_i64(w[3]));
  return print_answer(link, cmd::Snooze{orvel_api::list::Key(w[1], w[2]), until});
}

Outcome unsnooze(Link& link, Words w) {
  if (w.size() != 3) return unsupported();
  return print_answer(link, cmd::Unsnooze{orvel_api::list::Key(w[1], w[2])});
}

Outcome search_server(Link& link, Words w) {
  if (w.size() < 3) return unsupported();
  std::uint64_t limit = 50;
  if (auto value = opt(w.subspan(3), "--limit")) {
    ORVEL_TRY_ASSIGN(limit, words::parse_u64(*value));
  }
  const auto started = std::chrono::steady_clock::now();
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::SearchServer{w[2], w[1], limit}));
  const auto ms = whole_ms(started, std::chrono::steady_clock::now());
  auto* found = std::get_if<Answer::ServerSearch>(&reply.second.v);
  if (found == nullptr) {
    link.out() << orvel_api::answer::debug_text(reply.second) << '\n';
    return {};
  }
  const auto& s = found->value;
  link.out() << "hits=" << s.hits.size() << " searched=" << json::debug_text(s.searched)
             << " not_searched=" << json::debug_text(s.not_searched) << " ms=" << ms << '\n';
  for (const auto& h : s.hits)
    link.out() << "  hit id=" << h.row.key.id << " server=" << yes(h.server)
               << " subject=" << json::debug_text(h.row.facts.subject) << '\n';
  return {};
}

Outcome look_up(Link& link, Words w) {
  if (w.size() < 3) return unsupported();
  std::vector<std::string> entries(w.begin() + 3, w.end());
  return print_answer(link, cmd::LookUpMessages{w[1], w[2], std::move(entries)});
}

// ---- on the program's client ----

Outcome send_check(sending::Desk& desk, Words w) {
  EngineFeed feed(desk.broadcasts);
  return send_check(desk.link, feed, desk.clock, w);
}

Outcome smtp(sending::Desk& desk, Words w) {
  const ReadPassword read = [] { return orvelctl::imap::password(); };
  return smtp(desk.link, w, read);
}

#define ORVEL_CHECKS_LINKED(name) \
  Outcome name(sending::Desk& desk, Words w) { return name(desk.link, w); }
ORVEL_CHECKS_LINKED(identities)
ORVEL_CHECKS_LINKED(default_from)
ORVEL_CHECKS_LINKED(sign_in_clients)
ORVEL_CHECKS_LINKED(step_check)
ORVEL_CHECKS_LINKED(unreadable)
ORVEL_CHECKS_LINKED(unreadable_retry)
ORVEL_CHECKS_LINKED(snoozed)
ORVEL_CHECKS_LINKED(snooze)
ORVEL_CHECKS_LINKED(unsnooze)
ORVEL_CHECKS_LINKED(search_server)
ORVEL_CHECKS_LINKED(look_up)
#undef ORVEL_CHECKS_LINKED

Outcome invitation(sending::Desk& desk, Words w) { return invitation(desk.link, desk.profile, w); }

Outcome invitation_answer(sending::Desk& desk, Words w) {
  return invitation_answer(desk.link, desk.profile, w);
}

}  // namespace orvelctl::engine::checks
