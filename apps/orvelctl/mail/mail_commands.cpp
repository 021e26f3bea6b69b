#include "orvelctl/mail/mail_commands.hpp"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>

#include "orvel_api/command/accounts.hpp"
#include "orvel_api/command/compose.hpp"
#include "orvel_api/command/mail_actions.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_text/utf8.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/reading/feed_commands.hpp"
#include "orvelctl/usage.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::engine {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::list::Key;
using orvel_api::mail::MailAction;
using orvel_core::Err;
using orvel_core::json::debug_text;

namespace {

constexpr std::string_view kInvalidAction = "invalid mail action";

Outcome mail_usage() {
  return Err(std::string(kUsage));
}

std::string_view flag_text(bool b) {
  return b ? "true" : "false";
}

// The account ids the follow-up syncs name: only accounts on a real server.
bool sync_target(const orvel_api::mail::AccountInfo& info) {
  return info.kind == "imap" || info.kind == "google" || info.kind == "microsoft";
}

long long whole_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool has_word_after(Words words, std::size_t from, std::string_view word) {
  return from < words.size() && std::find(words.begin() + static_cast<std::ptrdiff_t>(from),
                                          words.end(), word) != words.end();
}

// One bulk command of `act-keys` or `act-all`: submitted, timed, printed, then
// the real accounts synced unless offline. The syncs never fail the command.
Outcome act_many(Link& link, cmd::Command command, bool offline) {
  const auto started = std::chrono::steady_clock::now();
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(std::move(command)));
  link.out() << orvel_api::answer::debug_text(reply.second)
             << " ms=" << whole_ms(std::chrono::steady_clock::now() - started) << '\n';
  if (offline) return {};
  ORVEL_TRY_ASSIGN(auto after, link.directory());
  for (const auto& account : after.accounts)
    if (sync_target(account.info)) (void)link.ask_id(cmd::Sync{account.info.id});
  return {};
}

// The words of an operation command: exactly "mail VERB OP".
orvel_core::Result<Answer, std::string> ask_op(Link& link, Words words, auto make) {
  if (words.size() != 3) return Err(std::string(kUsage));
  ORVEL_TRY_ASSIGN(auto op, words::parse_i64(words[2]));
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(make(op)));
  return reply.second;
}

}  // namespace

std::optional<MailAction> mail_action_of(std::string_view word, std::optional<std::string_view> box) {
  if (word == "label-add" || word == "label-remove") {
    if (!box) return std::nullopt;
    return MailAction::Label{std::string(*box), word == "label-add"};
  }
  if (word == "move") {
    if (!box) return std::nullopt;
    return MailAction::Move{std::string(*box)};
  }
  if (box) return std::nullopt;
  if (word == "read") return MailAction::Read{true};
  if (word == "unread") return MailAction::Read{false};
  if (word == "star") return MailAction::Star{true};
  if (word == "unstar") return MailAction::Star{false};
  if (word == "archive") return MailAction::Archive{};
  if (word == "trash") return MailAction::Trash{};
  if (word == "spam") return MailAction::Spam{true};
  if (word == "not-spam") return MailAction::Spam{false};
  return std::nullopt;
}

Outcome mail_act(Link& link, Words words) {
  if (words.size() < 6) return mail_usage();
  // Only a trailing "--offline" counts; anywhere else it is an extra word.
  const bool offline = words.size() > 6 && words.back() == "--offline";
  const std::size_t extra = words.size() - 6 - (offline ? 1 : 0);
  if (extra > 1) return Err(std::string(kInvalidAction));
  std::optional<std::string_view> box;
  if (extra == 1) box = words[6];
  auto action = mail_action_of(words[5], box);
  if (!action) return Err(std::string(kInvalidAction));
  ORVEL_TRY_ASSIGN(auto directory, link.directory());
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::SubmitMail{Key(words[2], words[3]), words[4],
                                                           directory.revision, std::move(*action)}));
  link.out() << orvel_api::answer::debug_text(reply.second) << '\n';
  if (offline) return {};
  ORVEL_TRY(link.ask_id(cmd::Sync{words[2]}));
  return {};
}

Outcome mail_act_keys(Link& link, Words words) {
  if (words.size() < 5) return mail_usage();
  auto action = mail_action_of(words[3], std::nullopt);
  if (!action) return Err(std::string(kInvalidAction));
  const bool offline = has_word_after(words, 5, "--offline");
  ORVEL_TRY_ASSIGN(auto directory, link.directory());
  return act_many(link,
                  cmd::SubmitMailKeys{words[2], directory.revision, std::move(*action),
                                      keys_of(words[4])},
                  offline);
}

Outcome mail_act_all(Link& link, Words words) {
  if (words.size() < 4) return mail_usage();
  auto action = mail_action_of(words[3], std::nullopt);
  if (!action) return Err(std::string(kInvalidAction));
  const auto rest = words.subspan(4);
  const bool offline = has_word_after(words, 4, "--offline");
  const auto except = opt(rest, "--except");
  ORVEL_TRY_ASSIGN(auto directory, link.directory());
  return act_many(link,
                  cmd::SubmitMailAll{words[2], directory.revision, std::move(*action),
                                     except ? keys_of(*except) : std::vector<Key>{}},
                  offline);
}

Outcome mail_undo(Link& link, Words words) {
  const bool offline = words.size() == 4 && words[3] == "--offline";
  if (words.size() != 3 && !offline) return mail_usage();
  ORVEL_TRY_ASSIGN(auto op, words::parse_i64(words[2]));
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::UndoMail{op}));
  link.out() << orvel_api::answer::debug_text(reply.second) << '\n';
  if (offline) return {};
  const auto* undo = std::get_if<Answer::Action>(&reply.second.v);
  if (undo == nullptr) return {};
  ORVEL_TRY_ASSIGN(auto receipt, link.ask_id(cmd::MailReceipt{undo->value}));
  const auto* jobs = std::get_if<Answer::MailReceipt>(&receipt.second.v);
  if (jobs == nullptr || jobs->value.empty()) return {};
  ORVEL_TRY(link.ask_id(cmd::Sync{jobs->value.front().a}));
  return {};
}

Outcome mail_receipt(Link& link, Words words) {
  ORVEL_TRY_ASSIGN(auto answer, ask_op(link, words, [](std::int64_t op) {
                     return cmd::MailReceipt{op};
                   }));
  if (const auto* jobs = std::get_if<Answer::MailReceipt>(&answer.v))
    for (const auto& job : jobs->value)
      link.out() << "op=" << job.op << " member=" << job.id << " state=" << job.state
                 << " verb=" << job.verb << " reason=" << debug_text(job.reason)
                 << " detail=" << job.detail.value_or("-") << '\n';
  return {};
}

Outcome mail_summary(Link& link, Words words) {
  ORVEL_TRY_ASSIGN(auto answer, ask_op(link, words, [](std::int64_t op) {
                     return cmd::MailSummary{op};
                   }));
  link.out() << orvel_api::answer::debug_text(answer) << '\n';
  return {};
}

Outcome mail_parts(Link& link, Words words) {
  ORVEL_TRY_ASSIGN(auto answer, ask_op(link, words, [](std::int64_t op) {
                     return cmd::BulkParts{op};
                   }));
  if (const auto* parts = std::get_if<Answer::BulkParts>(&answer.v))
    for (const auto& part : parts->value)
      link.out() << "account=" << part.account << " op=" << part.op
                 << " conversations=" << part.conversations << ' ' << debug_text(part.summary)
                 << '\n';
  return {};
}

Outcome mail_rights(Link& link, Words words) {
  if (words.size() != 3) return mail_usage();
  ORVEL_TRY_ASSIGN(auto directory, link.directory());
  const auto it = std::find_if(directory.accounts.begin(), directory.accounts.end(),
                               [&](const auto& a) { return a.info.id == words[2]; });
  if (it == directory.accounts.end()) return Err(std::string("unknown account"));
  const auto& r = it->write_rights;
  link.out() << "read=" << flag_text(r.read) << " star=" << flag_text(r.star)
             << " archive=" << debug_text(r.archive) << " trash=" << debug_text(r.trash)
             << " upgrade=" << flag_text(r.upgrade) << " labels=" << debug_text(r.labels)
             << " folders=" << debug_text(r.folders) << '\n';
  return {};
}

Outcome mail_policy(Link& link, Words words) {
  if (words.size() < 3) return mail_usage();
  const auto rest = words.subspan(3);
  for (std::size_t i = 0; i < rest.size(); i += 2)
    if (i + 1 >= rest.size() || (rest[i] != "--archive" && rest[i] != "--trash"))
      return Err(std::string("expected --archive ID or --trash ID"));
  auto text = [](std::optional<std::string_view> v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    return std::string(*v);
  };
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::ConfigureImapWrites{
                                   words[2], text(opt(rest, "--archive")), text(opt(rest, "--trash"))}));
  link.out() << orvel_api::answer::debug_text(reply.second) << '\n';
  return {};
}

Outcome mail_role(Link& link, Words words) {
  if (words.size() < 4) return mail_usage();
  if (words.size() != 5)
    return Err(std::string("mail role ACCOUNT sent|drafts|archive|trash|junk BOX|--clear"));
  std::optional<std::string> mailbox;
  if (words[4] != "--clear") mailbox = words[4];
  ORVEL_TRY_ASSIGN(auto reply,
                   link.ask_id(cmd::SetMailboxRole{words[2], words[3], std::move(mailbox)}));
  link.out() << orvel_api::answer::debug_text(reply.second) << '\n';
  return {};
}

Outcome mail_sent_counts(Link& link, Words words) {
  if (words.size() != 3) return mail_usage();
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::SentCounts{words[2]}));
  if (const auto* counts = std::get_if<Answer::SentCounts>(&reply.second.v))
    for (const auto& [address, sent] : counts->value)
      link.out() << "address=" << address << " sent=" << sent << '\n';
  return {};
}

Outcome drafts(Link& link, Words words) {
  std::optional<std::string> account;
  if (words.size() >= 2 && !(words[1].size() >= 2 && words[1].starts_with("--")))
    account = words[1];
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::DraftRows{std::move(account), 200}));
  const auto* rows = std::get_if<Answer::DraftRows>(&reply.second.v);
  if (rows == nullptr) return Err(std::string("bad drafts reply"));
  const auto local = std::count_if(rows->value.begin(), rows->value.end(),
                                   [](const auto& r) { return r.local; });
  link.out() << "drafts=" << rows->value.size() << " local=" << local << '\n';
  for (const auto& r : rows->value)
    link.out() << "draft account=" << r.account << " local=" << flag_text(r.local)
               << " conversation=" << flag_text(r.conversation.has_value())
               << " recipients=" << r.to.size() << " subject_chars=" << orvel_text::count_chars(r.subject)
               << " preview_chars=" << orvel_text::count_chars(r.preview) << " date=" << r.date << '\n';
  return {};
}

}  // namespace orvelctl::engine
