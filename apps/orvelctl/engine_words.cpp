#include "orvelctl/engine_words.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "orvelctl/accounts/account_commands.hpp"
#include "orvelctl/accounts/google_clients.hpp"
#include "orvelctl/accounts/provider_commands.hpp"
#include "orvelctl/accounts/repair_commands.hpp"
#include "orvelctl/accounts/sign_in.hpp"
#include "orvelctl/command_words.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/mail/action_commands.hpp"
#include "orvelctl/mail/delivery_check.hpp"
#include "orvelctl/mail/identities.hpp"
#include "orvelctl/mail/star_check.hpp"
#include "orvelctl/mail/export_commands.hpp"
#include "orvelctl/mail/label_commands.hpp"
#include "orvelctl/mail/mail_commands.hpp"
#include "orvelctl/mail/people_commands.hpp"
#include "orvelctl/mail/sending.hpp"
#include "orvelctl/mail/triage_commands.hpp"
#include "orvelctl/measure/read_timing.hpp"
#include "orvelctl/measure/timing_commands.hpp"
#include "orvelctl/reading/feed_commands.hpp"
#include "orvelctl/reading/reader_commands.hpp"
#include "orvelctl/reading/reader_pages_commands.hpp"
#include "orvelctl/reading/show_commands.hpp"
#include "orvelctl/reading/view_commands.hpp"
#include "orvelctl/reading/watch_commands.hpp"
#include "orvelctl/sync/sync_commands.hpp"
#include "orvelctl/usage.hpp"

namespace orvelctl::engine {

namespace {

using orvel_core::Err;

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

namespace cw = command_words;
using Row = cw::Row;
using By = cw::Run::By;

bool has_after(cw::Words w, std::size_t from, std::string_view word) {
  return from <= w.size() &&
         std::find(w.begin() + static_cast<std::ptrdiff_t>(from), w.end(), word) != w.end();
}

bool identities_check(cw::Words w) {
  return has_after(w, 1, "--identities") || has_after(w, 1, "--from");
}
bool cleanup_check(cw::Words w) {
  return !identities_check(w) && has_after(w, 1, "--cleanup");
}
bool delivery_check(cw::Words w) {
  return !identities_check(w) && !has_after(w, 1, "--cleanup");
}

constexpr auto Any = cw::Count::AtLeast;
constexpr auto Exactly = cw::Count::Exactly;

constexpr bool kTimed = true;

// One engine form: its words, their count, its handler (null: the usage
// text, see command_words::Run), a further condition and whether it may end
// in "--timing".
struct Form {
  std::vector<std::string_view> head;
  cw::Count count;
  std::size_t n;
  cw::Outcome (*handler)(Call&);
  bool (*when)(cw::Words) = nullptr;
  bool timed = false;
};

// Every form an engine-driving command can take, in matching order. A form
// with no handler is one the session routes itself (its measurement words)
// or one whose command is not built: dispatch answers it with the usage text.
std::vector<Form> forms() {
  std::vector<Form> f = {
      // engine watch
      {{"watch"}, Any, 1, watch},
      // sync commands
      {{"sync", "--all"}, Exactly, 2, sync_all},
      {{"sync", "--all", "--measure-view"}, Exactly, 3, sync_all},
      {{"sync", "*", "--once"}, Exactly, 3, sync_account, nullptr, kTimed},
      {{"sync", "*", "--until-caught-up"}, Exactly, 3, sync_account, nullptr, kTimed},
      {{"sync", "*", "--once", "--pages", "*"}, Exactly, 5, sync_account, nullptr, kTimed},
      // measurements the session runs itself
      {{"perf"}, Any, 1, nullptr},
      {{"eta-follow"}, Any, 1, nullptr},
      {{"app-launch"}, Any, 1, nullptr},
      {{"launch"}, Any, 1, nullptr},
      {{"scale-measure"}, Any, 1, nullptr},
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
      {{"mail", "star-check", "*", "*"}, Exactly, 4, google::star_check_call},
  };
  // the sending routine, one form per mail word
  for (auto word : kSending) f.push_back({{"mail", word}, Any, 2, sending::dispatch_call});
  // any other mail words: the usage text
  f.push_back({{"mail"}, Any, 1, nullptr});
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
      {{"account", "add", "google"}, Any, 3, google::add_google_call},
      {{"account", "test", "google"}, Any, 3, google::test_google_call},
      {{"account", "authorize", "*"}, Any, 3, google::authorize_call},
      {{"account", "move-client", "*"}, Any, 3, google::move_client_call},
      {{"account", "cancel-check", "google"}, Any, 3, google::cancel_check_call},
      {{"account", "add", "microsoft"}, Any, 3, google::microsoft_call},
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
      {{"google-client"}, Any, 1, google::clients_call},
      {{"delivery-check"}, Any, 1, identities::run_call, identities_check},
      {{"delivery-check"}, Any, 1, delivery::cleanup_call, cleanup_check},
      {{"delivery-check", "*", "*"}, Any, 3, delivery::delivery_check_call, delivery_check},
      {{"delivery-check"}, Any, 1, nullptr},
  };
  f.insert(f.end(), rest.begin(), rest.end());
  return f;
}

Outcome usage() {
  return Err(std::string(kUsage));
}

}  // namespace

bool handles(std::span<const std::string_view> w) {
  if (w.empty()) return false;
  const bool timing = w.back() == "--timing";
  const auto words = timing ? w.first(w.size() - 1) : w;
  return std::ranges::any_of(cw::rows(), [&](const Row& r) {
    return r.run.by == By::Engine && r.matches(words) && (!timing || r.run.timed);
  });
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
  const std::vector<std::string_view> views(words.begin(), words.end());
  const Row* row = cw::find(views, By::Engine);
  if (row == nullptr || row->run.engine == nullptr) return usage();
  Call call{client, words, profile, flags};
  return row->run.engine(call);
}

std::span<const std::string_view> sending_words() {
  return kSending;
}

}  // namespace orvelctl::engine

namespace orvelctl::command_words {

std::vector<Row> engine_rows() {
  std::vector<Row> rows;
  for (auto& f : engine::forms())
    rows.push_back({std::move(f.head), f.count, f.n, kUnnamedLevel, false, f.when, {},
                    {Run::By::Engine, nullptr, f.handler, f.timed}});
  return rows;
}

}  // namespace orvelctl::command_words
