#include "orvelctl/engine_words.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "orvelctl/account_commands.hpp"
#include "orvelctl/action_commands.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/export_commands.hpp"
#include "orvelctl/feed_commands.hpp"
#include "orvelctl/label_commands.hpp"
#include "orvelctl/mail_commands.hpp"
#include "orvelctl/people_commands.hpp"
#include "orvelctl/provider_commands.hpp"
#include "orvelctl/reader_commands.hpp"
#include "orvelctl/read_timing.hpp"
#include "orvelctl/reader_pages_commands.hpp"
#include "orvelctl/repair_commands.hpp"
#include "orvelctl/show_commands.hpp"
#include "orvelctl/sync_commands.hpp"
#include "orvelctl/timing_commands.hpp"
#include "orvelctl/triage_commands.hpp"
#include "orvelctl/usage.hpp"
#include "orvelctl/view_commands.hpp"
#include "orvelctl/watch_commands.hpp"

namespace orvelctl::engine {

namespace {

using orvel_core::Err;

bool is_one_of(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

constexpr std::string_view kSending[] = {
    "attach",
    "attach-part",
    "cancel-send",
    "compose",
    "default-from",
    "detach",
    "discard-send",
    "draft-cleanup",
    "draft-continue",
    "draft-discard",
    "draft-flush",
    "draft-follow",
    "draft-list",
    "draft-resolve",
    "draft-rows",
    "draft-save",
    "draft-show",
    "draft-type",
    "draft-undo-discard",
    "identities",
    "invitation",
    "invitation-answer",
    "later-now",
    "look-up",
    "outgoing",
    "outgoing-list",
    "release",
    "reschedule",
    "retry-send",
    "search-server",
    "send-anyway",
    "send-check",
    "send-follow",
    "send-later",
    "send-watch",
    "sign-in-clients",
    "smtp",
    "snooze",
    "snoozed",
    "step-check",
    "submit",
    "undo-send",
    "unreadable",
    "unreadable-retry",
    "unsnooze",
};

// First words that take any number of further words.
bool takes_any(std::string_view first) {
  return is_one_of(
      first,
      {"rich-body",     "people",        "find-in",        "mail",           "open",
       "perf",          "view",          "search-mail",    "quota-probe",    "export",
       "reader-bodies", "reader-pages",  "months",         "summaries",      "changes",
       "new-mail",      "discover",      "delivery-check", "repair",         "repair-dismiss",
       "label",         "unsubscribe",   "senders",        "sender",         "screener",
       "screened",      "scale-measure", "images",         "attachment",     "launch",
       "app-launch",    "eta-follow",    "drafts",         "watch",          "directory",
       "reader",        "action",        "undo-local",     "provider-facts", "google-client",
       "earlier-timing"});
}

bool account_form(std::span<const std::string_view> w) {
  const auto n = w.size();
  if (n < 2) return false;
  const auto what = w[1];
  if (n == 2) return what == "adopt";
  if (n == 3 && is_one_of(what, {"adopt-now", "password", "read-only", "remove"})) return true;
  if (n == 4 && what == "rename") return true;
  if (n == 4 && what == "old-grant" && is_one_of(w[3], {"keep", "revoke"})) return true;
  if (is_one_of(what, {"authorize", "identity", "move-client"})) return true;
  const auto kind = w[2];
  return (what == "add" && is_one_of(kind, {"google", "imap", "microsoft"})) ||
         (what == "test" && is_one_of(kind, {"google", "imap"})) ||
         (is_one_of(what, {"test-add", "test-discard"}) && kind == "imap") ||
         (what == "cancel-check" && kind == "google");
}

bool sync_form(std::span<const std::string_view> w) {
  switch (w.size()) {
    case 2:
      return w[1] == "--all";
    case 3:
      return (w[1] == "--all" && w[2] == "--measure-view") || w[2] == "--once" ||
             w[2] == "--until-caught-up";
    case 5:
      return w[2] == "--once" && w[3] == "--pages";
    default:
      return false;
  }
}

// The handler of one form; null while the command it names is not built, so
// that the form ends with the usage text.
using Handler = Outcome (*)(Call&);

enum class Count { Exactly, AtLeast };

// A form of the word table: the leading words in their positions ("*" stands
// for any one word), the word count, and an optional further condition.
struct Form {
  std::vector<std::string_view> head;
  Count count;
  std::size_t n;
  Handler handler;
  bool (*when)(Words) = nullptr;

  bool matches(Words w) const {
    if (count == Count::Exactly ? w.size() != n : w.size() < n) return false;
    for (std::size_t i = 0; i < head.size(); ++i)
      if (head[i] != "*" && head[i] != w[i]) return false;
    return when == nullptr || when(w);
  }
};

bool has_after(Words w, std::size_t from, std::string_view word) {
  return from <= w.size() &&
         std::find(w.begin() + static_cast<std::ptrdiff_t>(from), w.end(), word) != w.end();
}

bool identities_check(Words w) {
  return has_after(w, 1, "--identities") || has_after(w, 1, "--from");
}
bool cleanup_check(Words w) {
  return !identities_check(w) && has_after(w, 1, "--cleanup");
}
bool delivery_check(Words w) {
  return !identities_check(w) && !has_after(w, 1, "--cleanup");
}

constexpr auto Any = Count::AtLeast;
constexpr auto Exactly = Count::Exactly;

// Every form an engine-driving command can take once the session has routed
// its own measurement words, in matching order.
const std::vector<Form>& table() {
  static const std::vector<Form> forms = [] {
    std::vector<Form> f = {
        // engine watch
        {{"watch"}, Any, 1, watch},
        // sync commands
        {{"sync", "--all"}, Exactly, 2, sync_all},
        {{"sync", "--all", "--measure-view"}, Exactly, 3, sync_all},
        {{"sync", "*", "--once"}, Exactly, 3, sync_account},
        {{"sync", "*", "--until-caught-up"}, Exactly, 3, sync_account},
        {{"sync", "*", "--once", "--pages", "*"}, Exactly, 5, sync_account},
        // reader timings, the preview lane, probes and repair
        {{"earlier-timing"}, Any, 1, linked<earlier_timing>},
        {{"preview-timing"}, Any, 2, linked<preview_timing>},
        {{"read-close-check", "*", "*"}, Exactly, 3, linked<read_close_check>},
        {{"quota-probe"}, Any, 1, linked<quota_probe>},
        {{"repair"}, Any, 1, linked<repair>},
        {{"repair-dismiss"}, Any, 1, linked<repair_dismiss>},
        // forwarded to the sign-in routines: timed opens, shows and probes
        {{"read-timing", "*"}, Any, 2, timed_open_call},
        {{"show", "*", "--hydrate"}, Any, 3, show_call},
        {{"probe", "*", "--direct", "--expect", "*"}, Exactly, 5, linked<direct_probe>},
        // views and stack previews
        {{"view"}, Any, 1, linked<view>},
        {{"stack-preview", "*"}, Any, 2, linked<stack_preview>},
        // directory, change feeds and summaries
        {{"directory"}, Any, 1, linked<directory>},
        {{"changes"}, Any, 1, linked<changes>},
        {{"new-mail"}, Any, 1, linked<new_mail>},
        {{"summaries"}, Any, 1, linked<summaries>},
        {{"months"}, Any, 1, linked<months>},
        // the conversation reader, its pages and bodies
        {{"reader"}, Any, 1, reader_handler},
        {{"open"}, Any, 1, linked<open>},
        {{"find-in"}, Any, 1, linked<find_in>},
        {{"reader-pages"}, Any, 1, linked<reader_pages>},
        {{"reader-bodies"}, Any, 1, linked<reader_bodies>},
        {{"rich-body"}, Any, 1, linked<rich_body>},
        // local conversation actions
        {{"action"}, Any, 1, linked<action>},
        {{"undo-local"}, Any, 1, linked<undo_local>},
        // mail write-back
        {{"mail", "act"}, Any, 2, linked<mail_act>},
        {{"mail", "act-keys"}, Any, 2, linked<mail_act_keys>},
        {{"mail", "act-all"}, Any, 2, linked<mail_act_all>},
        {{"mail", "undo"}, Any, 2, linked<mail_undo>},
        {{"mail", "receipt"}, Any, 2, linked<mail_receipt>},
        {{"mail", "summary"}, Any, 2, linked<mail_summary>},
        {{"mail", "parts"}, Any, 2, linked<mail_parts>},
        // mailbox settings and drafts
        {{"mail", "rights"}, Any, 2, linked<mail_rights>},
        {{"mail", "policy"}, Any, 2, linked<mail_policy>},
        {{"mail", "role"}, Any, 2, linked<mail_role>},
        {{"mail", "sent-counts"}, Any, 2, linked<mail_sent_counts>},
        {{"drafts"}, Any, 1, linked<drafts>},
        // labels
        {{"label"}, Any, 1, linked<label>},
        {{"labels", "*", "--safe"}, Exactly, 3, linked<labels>},
        // triage
        {{"screened"}, Any, 1, linked<screened>},
        {{"senders"}, Any, 1, linked<senders>},
        {{"sender"}, Any, 1, linked<sender>},
        {{"screener"}, Any, 1, linked<screener>},
        {{"unsubscribe"}, Any, 1, linked<unsubscribe>},
        // forwarded: the Google star check
        {{"mail", "star-check", "*", "*"}, Exactly, 4, nullptr},
    };
    // forwarded: the sending routine, one form per mail word
    for (auto word : kSending) f.push_back({{"mail", word}, Any, 2, nullptr});
    const std::vector<Form> rest = {
        // account commands
        {{"account", "rename", "*", "*"}, Exactly, 4, linked<account_rename>},
        {{"account", "read-only", "*"}, Exactly, 3, linked<account_read_only>},
        {{"account", "remove", "*"}, Exactly, 3, linked<account_remove>},
        {{"account", "password", "*"}, Exactly, 3, account_password_call},
        {{"account", "identity", "*"}, Any, 3, linked<account_identity>},
        {{"account", "adopt"}, Exactly, 2, account_adopt_call},
        {{"account", "adopt-now", "*"}, Exactly, 3, linked<account_adopt_now>},
        {{"account", "old-grant", "*", "keep"}, Exactly, 4, linked<account_old_grant>},
        {{"account", "old-grant", "*", "revoke"}, Exactly, 4, linked<account_old_grant>},
        // IMAP account set-up
        {{"account", "add", "imap"}, Any, 3, account_imap_call},
        {{"account", "test", "imap"}, Any, 3, account_imap_call},
        {{"account", "test-add", "imap"}, Any, 3, account_imap_call},
        {{"account", "test-discard", "imap"}, Any, 3, account_imap_call},
        // forwarded: Google and Microsoft sign-in
        {{"account", "add", "google"}, Any, 3, nullptr},
        {{"account", "test", "google"}, Any, 3, nullptr},
        {{"account", "authorize", "*"}, Any, 3, nullptr},
        {{"account", "move-client", "*"}, Any, 3, nullptr},
        {{"account", "cancel-check", "google"}, Any, 3, nullptr},
        {{"account", "add", "microsoft"}, Any, 3, nullptr},
        // provider facts and discovery
        {{"provider-facts"}, Any, 1, linked<provider_facts>},
        {{"discover"}, Any, 1, linked<discover>},
        {{"discover-account", "*"}, Exactly, 2, linked<discover_account>},
        // people, image permissions and attachments
        {{"people"}, Any, 1, linked<people>},
        {{"images"}, Any, 1, linked<images>},
        {{"attachment"}, Any, 1, attachment_call},
        // export and mail search
        {{"export"}, Any, 1, linked<export_messages>},
        {{"search-mail"}, Any, 1, linked<search_mail>},
        // forwarded: Google clients and the delivery checks
        {{"google-client"}, Any, 1, nullptr},
        {{"delivery-check"}, Any, 1, nullptr, identities_check},
        {{"delivery-check"}, Any, 1, nullptr, cleanup_check},
        {{"delivery-check", "*", "*"}, Any, 3, nullptr, delivery_check},
    };
    f.insert(f.end(), rest.begin(), rest.end());
    return f;
  }();
  return forms;
}

Outcome usage() {
  return Err(std::string(kUsage));
}

}  // namespace

bool handles(std::span<const std::string_view> w) {
  if (w.empty()) return false;
  const auto n = w.size();
  const auto first = w[0];
  if (w.back() == "--timing") {
    if (first != "sync") return false;
    if (n == 4) return w[2] == "--once" || w[2] == "--until-caught-up";
    return n == 6 && w[2] == "--once" && w[3] == "--pages";
  }
  if (takes_any(first)) return true;
  if (is_one_of(first, {"read-timing", "preview-timing", "stack-preview"})) return n >= 2;
  if (first == "discover-account") return n == 2;
  if (first == "read-close-check") return n == 3;
  if (first == "labels") return n == 3 && w[2] == "--safe";
  if (first == "show") return n >= 3 && w[2] == "--hydrate";
  if (first == "probe") return n == 5 && w[2] == "--direct" && w[3] == "--expect";
  if (first == "sync") return sync_form(w);
  if (first == "account") return account_form(w);
  return false;
}

Outcome dispatch(Client& client, Words words, const std::filesystem::path& profile) {
  if (words.empty()) return usage();
  Flags flags;
  if (words[0] == "sync" && words.back() == "--timing") {
    words = words.first(words.size() - 1);
    flags.timing = true;
  }
  flags.preview = std::find(words.begin(), words.end(), "--preview") != words.end();
  flags.hydrate = std::find(words.begin(), words.end(), "--hydrate") != words.end();
  for (const auto& form : table()) {
    if (!form.matches(words)) continue;
    if (form.handler == nullptr) break;
    Call call{client, words, profile, flags};
    return form.handler(call);
  }
  return usage();
}

std::span<const std::string_view> sending_words() {
  return kSending;
}

}  // namespace orvelctl::engine
