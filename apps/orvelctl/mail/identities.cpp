#include "orvelctl/mail/identities.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <ostream>
#include <system_error>
#include <vector>

#include "orvel_api/command/command.hpp"
#include "orvel_api/command/compose.hpp"
#include "orvel_api/command/mail_actions.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_source/sending_domain.hpp"
#include "orvel_store/store.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/engine_words.hpp"

namespace orvelctl::engine::identities {

namespace cmd = orvel_api::command;
namespace json = orvel_core::json;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_store::identity::StoredByMid;
template <class T>
using Res = orvel_core::Result<T, std::string>;

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool same_address(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool in_role(const StoredByMid& c, std::string_view role) {
  return std::find(c.roles.begin(), c.roles.end(), role) != c.roles.end();
}

bool has_word(std::span<const std::string> words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

const std::string kUsage =
    "delivery-check ACCOUNT [OTHER] --from ADDRESS --to ADDRESS --allow-send, or ACCOUNT --identities [--all-pairs] "
    "--allow-send";

// The name of the identity with this address (the first one), or empty.
std::string name_of(const std::vector<orvel_source::SendAs>& identities, std::string_view address) {
  for (const auto& s : identities)
    if (same_address(s.address, address)) return s.name;
  return {};
}

std::string quoted_names(const std::vector<std::pair<std::string, std::optional<std::string>>>& to) {
  std::vector<std::string> names;
  for (const auto& p : to) names.push_back(p.first);
  return json::debug_text(names);
}

// One step of the run: what went wrong (nothing: it passed) and its note.
struct Step {
  std::vector<std::string> problems;
  std::string note;
};

struct Account {
  const orvel_api::mail::AccountInfo* info = nullptr;
  std::vector<orvel_source::SendAs> identities;
};

}  // namespace

std::optional<std::string> opt(std::span<const std::string> words, std::string_view name) {
  const auto at = std::find(words.begin(), words.end(), name);
  if (at == words.end() || at + 1 == words.end()) return std::nullopt;
  return *(at + 1);
}

Res<orvel_mail::Draft> draft(Answer answer) {
  return delivery::draft(std::move(answer));
}

Res<Sent> send(delivery::Reach& r, const std::string& account, const std::optional<std::string>& from,
               const std::optional<std::string>& to, const std::string& subject, const std::string& body,
               const std::optional<Target>& reply) {
  if (reply) {
    ORVEL_TRY(r.link.ask_id(cmd::Hydrate{orvel_api::list::Key(account, reply->first), reply->second}));
  }
  cmd::BeginDraft begin;
  begin.account = account;
  begin.from = from;
  begin.mode = reply ? orvel_mail::Mode::Reply : orvel_mail::Mode::New;
  if (reply) begin.parent = reply->second;
  ORVEL_TRY_ASSIGN(auto begun, r.link.ask_id(std::move(begin)));
  ORVEL_TRY_ASSIGN(auto current, draft(std::move(begun.second)));
  Sent out;
  out.from = current.from;

  auto fields = current.fields;
  if (to) {
    fields.to = {"\"" + std::string(kTestName) + "\" <" + *to + ">"};
    fields.subject = subject;
  }
  fields.body = body;
  ORVEL_TRY_ASSIGN(auto saved,
                   r.link.ask_id(cmd::SaveDraftParts{current.id, current.revision, fields, current.quote, {}}));
  ORVEL_TRY_ASSIGN(current, draft(std::move(saved.second)));

  ORVEL_TRY_ASSIGN(auto submitted, r.link.ask_id(cmd::SendDraft{current.id, current.revision}));
  auto* first = std::get_if<Answer::Submission>(&submitted.second.v);
  if (first == nullptr) return Err(std::string("invalid submission reply"));
  ORVEL_TRY_ASSIGN(out.message, delivery::accepted(r, std::move(first->value)));
  const std::string& shown = subject.empty() ? current.fields.subject : subject;
  r.link.out() << "sent " << json::debug_text(shown) << ": account=" << account
               << " gmail_id=" << out.message.remote_entry.value_or("-")
               << " (a test message; delivery-check --cleanup removes it)\n";
  ORVEL_TRY_ASSIGN(out.message.mid, delivery::stored_mid(r, account, out.message));
  return out;
}

std::string facts(delivery::Reach& r, const std::string& account, const std::string& conversation,
                  const std::string& entry, const std::string& from, const std::filesystem::path& folder) {
  const std::string unread = "headers not read";
  auto exported =
      r.link.ask_id(cmd::ExportMessages{orvel_api::list::Key(account, conversation), entry, folder.string()});
  if (!exported) return unread;
  const auto* files = std::get_if<Answer::Files>(&exported->second.v);
  if (files == nullptr || files->value.empty()) return unread;
  std::optional<std::string> bytes;
  {
    std::ifstream f(files->value.front().value, std::ios::binary);
    if (f) {
      std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (!f.bad()) bytes = std::move(all);
    }
  }
  for (const auto& p : files->value) {
    std::error_code ec;
    std::filesystem::remove(p.value, ec);
  }
  if (!bytes) return unread;
  return orvel_source::sending_domain_facts(*bytes, from);
}

Outcome run(delivery::Reach& r, std::span<const std::string> words) {
  if (!has_word(words, "--allow-send"))
    return Err(std::string(
        "delivery-check sends real mail as your addresses: add --allow-send (sending is allowed for this run only)"));
  const auto named = delivery::accounts_named(words);
  std::vector<orvel_api::mail::AccountInfo> catalog;
  {
    auto store = orvel_store::Store::open(r.profile, false);
    if (!store) return Err(store.error().message());
    auto listed = store->reader_reads().shown_accounts();
    if (!listed) return Err(listed.error().message());
    catalog = std::move(*listed);
  }
  auto find = [&](const std::string& word) -> const orvel_api::mail::AccountInfo* {
    for (const auto& a : catalog)
      if (a.name == word || a.id == word) return &a;
    return nullptr;
  };
  if (named.empty() || catalog.empty() || find(named[0]) == nullptr) return Err(kUsage);
  Account one{find(named[0]), {}};
  Account two = one;
  if (named.size() > 1) {
    two.info = find(named[1]);
    if (two.info == nullptr) return Err(std::string("both accounts must be in this profile"));
  }
  if (one.info->kind != "google" || two.info->kind != "google")
    return Err(std::string("identities are Gmail send-as addresses: two Gmail accounts of this profile (or one)"));
  const bool same = one.info->id == two.info->id;
  const std::string& first_id = one.info->id;
  const std::string& second_id = two.info->id;

  (void)r.link.ask_id(cmd::RefreshIdentities{first_id});
  if (!same) (void)r.link.ask_id(cmd::RefreshIdentities{second_id});
  ORVEL_TRY_ASSIGN(auto page, r.link.directory());
  for (auto* a : {&one, &two})
    for (const auto& d : page.accounts)
      if (d.info.id == a->info->id) {
        a->identities = d.identities;
        break;
      }

  auto& out = r.link.out();
  std::vector<std::pair<std::string, std::string>> pairs;
  if (has_word(words, "--identities")) {
    if (!same)
      return Err(std::string(
          "--identities checks one account's addresses: delivery-check ACCOUNT --identities --allow-send"));
    std::vector<std::string> verified;
    for (const auto& s : one.identities) {
      if (s.verified) verified.push_back(s.address);
      else out << "skip " << s.address << ": not verified at Gmail (notVerified): not usable in From\n";
    }
    const std::size_t n = verified.size();
    if (n < 2)
      return Err(one.info->name + " has " + std::to_string(n) + " verified send-as address: --identities needs two");
    const bool all = has_word(words, "--all-pairs");
    const std::size_t m = n * (n - 1);
    out << "identities: " << n << " verified addresses; ring: " << n << " messages and " << n
        << " replies; all pairs: " << m << " messages and " << m << " replies"
        << (all ? " (this run)" : " (--all-pairs)") << '\n';
    if (all) {
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
          if (i != j) pairs.emplace_back(verified[i], verified[j]);
    } else {
      for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(verified[i], verified[(i + 1) % n]);
    }
  } else {
    const auto from = opt(words, "--from");
    const auto to = opt(words, "--to");
    if (!from || !to) return Err(std::string("--from ADDRESS --to ADDRESS (or --identities)"));
    if (std::none_of(one.identities.begin(), one.identities.end(),
                     [&](const orvel_source::SendAs& s) { return s.verified && same_address(s.address, *from); }))
      return Err(*from + " isn't a verified send-as address of " + one.info->name);
    const bool known = std::any_of(two.identities.begin(), two.identities.end(),
                                   [&](const orvel_source::SendAs& s) { return same_address(s.address, *to); });
    if (!known && !(two.info->address && same_address(*two.info->address, *to)))
      return Err(*to + " isn't an address of " + two.info->name + " (the check reads it there)");
    pairs.emplace_back(*from, *to);
  }

  const std::string token = delivery::token(r.clock.wall_ms());
  const std::string tag = "[identity check " + token + "]";
  const auto folder = std::filesystem::temp_directory_path() / ("orvel-identity-" + token);
  {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Err(ec.message());
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    if (ec) return Err(ec.message());
  }
  const std::size_t n = pairs.size();
  out << "identity-check token=" << token << " account=" << first_id << ' '
      << (same ? std::string() : "to_account=" + second_id + " ") << "messages=" << 2 * n << '\n';
  std::vector<std::string> accounts = {first_id};
  if (!same) accounts.push_back(second_id);
  ORVEL_TRY(delivery::cleanup(r, accounts, true));

  const std::int64_t first_wait = same ? 45 : 120;
  const std::int64_t reply_wait = same ? 45 : 180;
  std::vector<std::pair<bool, std::string>> results;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> verdicts;
  std::vector<delivery::TestMessage> sent;
  auto finish = [&](const std::string& label, Step& step, const std::string& account, const std::string& address) {
    std::string line;
    if (step.problems.empty()) {
      line = "pass " + label + " (" + step.note + ")";
    } else {
      line = "fail " + label + ": ";
      for (std::size_t i = 0; i < step.problems.size(); ++i) line += (i ? "; " : "") + step.problems[i];
    }
    results.emplace_back(step.problems.empty(), std::move(line));
    auto& kept = verdicts[{account, address}];
    kept.insert(kept.end(), step.problems.begin(), step.problems.end());
  };
  auto gmail_ids = [](const std::optional<std::string>& entry) {
    return entry ? std::vector<std::string>{*entry} : std::vector<std::string>{};
  };

  for (std::size_t k = 1; k <= n; ++k) {
    const std::string& F = pairs[k - 1].first;
    const std::string& T = pairs[k - 1].second;
    const std::string kth = std::to_string(k) + " of " + std::to_string(n);
    std::optional<orvel_api::mail::Outgoing> message;
    std::optional<std::string> sent_conversation;
    std::optional<StoredByMid> received;
    {
      const std::string label = "send " + std::to_string(k) + ": " + F + " -> " + T;
      Step step;
      auto s = send(r, first_id, F, T, tag + " " + kth, "Identity check " + kth + ".\n", std::nullopt);
      if (!s) {
        step.problems.push_back(s.error());
      } else {
        message = s->message;
        sent.push_back({first_id, s->message.mid, s->message.remote_entry, tag});
        if (!s->from || !same_address(*s->from, F))
          step.problems.push_back("the draft's From was " + json::debug_text(s->from));
        const std::string expected = name_of(one.identities, F);
        ORVEL_TRY_ASSIGN(auto copies, delivery::arrive(r, first_id, message->mid, gmail_ids(message->remote_entry),
                                                       same, "message " + std::to_string(k), first_wait));
        std::vector<const StoredByMid*> in_sent;
        for (const auto& c : copies)
          if (in_role(c, "sent")) in_sent.push_back(&c);
        if (in_sent.size() != 1) step.problems.push_back(std::to_string(in_sent.size()) + " Sent copies");
        if (!in_sent.empty()) {
          const auto& c = *in_sent.front();
          sent_conversation = c.conversation;
          if (!c.endpoint || !same_address(*c.endpoint, F))
            step.problems.push_back("From is " + json::debug_text(c.endpoint));
          if (!expected.empty() && c.author != expected)
            step.problems.push_back("From's name is " + json::debug_text(c.author) + ", not " +
                                    json::debug_text(expected));
        }
        if (same) {
          if (copies.empty()) {
            step.problems.push_back("Gmail has no message for it after 45 s");
          } else if (copies.size() == 1) {
            step.note = in_role(copies.front(), "inbox")
                            ? "one message, in Sent and Inbox"
                            : "one message, in Sent only (Gmail drops a copy that comes back to the same account "
                              "through another provider)";
            received = copies.front();
          } else {
            step.problems.push_back(std::to_string(copies.size()) + " messages for one send (Gmail keeps one)");
          }
        } else {
          ORVEL_TRY_ASSIGN(auto there, delivery::arrive(r, second_id, message->mid, {}, true,
                                                        "message " + std::to_string(k), 180));
          std::vector<StoredByMid> inbox;
          for (auto& c : there)
            if (in_role(c, "inbox")) inbox.push_back(std::move(c));
          if (inbox.empty()) {
            step.problems.push_back("not in " + two.info->name + "'s Inbox after 3 minutes");
          } else if (inbox.size() == 1) {
            step.note = "once in the other account's Inbox";
            received = std::move(inbox.front());
          } else {
            step.problems.push_back("arrived " + std::to_string(inbox.size()) + " times");
          }
        }
        if (received) {
          const bool named = std::any_of(received->to.begin(), received->to.end(), [&](const auto& p) {
            return p.second && same_address(*p.second, T) && p.first == kTestName;
          });
          if (!named) step.problems.push_back("To's name didn't survive: " + quoted_names(received->to));
          if (!expected.empty() && received->author != expected)
            step.problems.push_back("From's name arrived as " + json::debug_text(received->author) + ", not " +
                                    json::debug_text(expected));
          step.note += "; " + facts(r, second_id, received->conversation, received->id, F, folder);
        }
      }
      finish(label, step, first_id, F);
    }
    {
      const std::string label = "reply " + std::to_string(k) + ": " + T + " -> " + F;
      Step step;
      if (!received) {
        step.problems.push_back("no message to reply to");
      } else if (auto s = send(r, second_id, std::nullopt, std::nullopt, "", "Reply " + kth + ".\n",
                               Target(received->conversation, received->id));
                 !s) {
        step.problems.push_back(s.error());
      } else {
        sent.push_back({second_id, s->message.mid, s->message.remote_entry, tag});
        if (!s->from || !same_address(*s->from, T))
          step.problems.push_back("the reply's From was " + json::debug_text(s->from) +
                                  ", not the address it arrived at");
        ORVEL_TRY_ASSIGN(auto copies,
                         delivery::arrive(r, first_id, s->message.mid,
                                          same ? gmail_ids(s->message.remote_entry) : std::vector<std::string>{},
                                          !same, "reply " + std::to_string(k), reply_wait));
        std::vector<StoredByMid> candidates;
        for (auto& c : copies)
          if (same || in_role(c, "inbox")) candidates.push_back(std::move(c));
        if (candidates.empty()) {
          step.problems.push_back("the reply didn't arrive");
        } else if (candidates.size() > 1) {
          step.problems.push_back("the reply arrived " + std::to_string(candidates.size()) + " times");
        } else {
          const auto& c = candidates.front();
          const std::string expected = name_of(two.identities, T);
          if (!c.endpoint || !same_address(*c.endpoint, T))
            step.problems.push_back("the reply's From is " + json::debug_text(c.endpoint));
          if (!expected.empty() && c.author != expected)
            step.problems.push_back("the reply's From name is " + json::debug_text(c.author) + ", not " +
                                    json::debug_text(expected));
          std::string_view mid = message->mid;
          while (!mid.empty() && mid.front() == '<') mid.remove_prefix(1);
          while (!mid.empty() && mid.back() == '>') mid.remove_suffix(1);
          if (ascii_lower(c.refs).find(ascii_lower(mid)) == std::string::npos)
            step.problems.push_back("References don't name the message it answers");
          if (!sent_conversation || *sent_conversation != c.conversation)
            step.problems.push_back("not threaded with the message it answers");
          step.note = same ? "one message" : "once in the Inbox";
          if (!same) {
            ORVEL_TRY_ASSIGN(auto own, delivery::arrive(r, second_id, s->message.mid,
                                                        gmail_ids(s->message.remote_entry), false,
                                                        "the reply's Sent copy", 60));
            if (std::none_of(own.begin(), own.end(), [&](const StoredByMid& x) {
                  return x.conversation == received->conversation && in_role(x, "sent");
                }))
              step.problems.push_back("the reply's Sent copy isn't in its conversation");
          }
        }
      }
      finish(label, step, second_id, T);
    }
  }

  ORVEL_TRY_ASSIGN(auto trashed, delivery::trash_check_messages(r, accounts, std::move(sent)));
  {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  std::size_t failed = 0;
  for (const auto& [passed, line] : results) {
    out << line << '\n';
    if (!passed) ++failed;
  }
  std::string passed_list, failed_list;
  for (const auto& [key, problems] : verdicts) {
    cmd::NoteIdentityCheck note{key.first, key.second, problems.empty(), std::nullopt};
    if (!problems.empty()) note.why = problems.front();
    (void)r.link.ask_id(std::move(note));
    auto& list = problems.empty() ? passed_list : failed_list;
    if (!list.empty()) list += ',';
    list += key.second;
  }
  for (const auto& l : trashed.left) out << "left " << l << '\n';
  out << "result=" << (failed == 0 ? "pass" : "fail") << " messages=" << results.size() << " failed=" << failed
      << " identities_passed=" << passed_list << " identities_failed=" << (failed_list.empty() ? "-" : failed_list)
      << " test_messages_trashed=" << trashed.trashed << " left=" << trashed.left.size() << '\n';
  if (failed > 0) return Err(std::string("identity check failed"));
  return {};
}

Outcome run_call(Call& call) {
  ClientLink link(call.client);
  SteadyWaitClock clock;
  delivery::Reach r{link, call.client.profile(), clock};
  return run(r, call.words.subspan(1));
}

}  // namespace orvelctl::engine::identities
