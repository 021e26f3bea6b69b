#include "orvel_server/agents/tools.hpp"

#include <cassert>
#include <mutex>

#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/controls.hpp"
#include "orvel_server/agents/schema.hpp"
#include "orvel_server/agents/actions/tools.hpp"
#include "orvel_server/agents/hooks/tools.hpp"
#include "orvel_server/agents/writes.hpp"
#include "orvel_server/agents/setup.hpp"
#include "orvel_server/agents/signin.hpp"

namespace orvel_server::agents {

namespace json = orvel_core::json;

std::string_view tier_name(Tier tier) {
  switch (tier) {
    case Tier::Read: return "read";
    case Tier::Organize: return "organize";
    case Tier::Send: return "send";
    case Tier::Manage: return "manage";
  }
  return "read";
}

namespace controls {

json::Value fixed(std::string_view text) {
  auto parsed = json::parse(text);
  assert(parsed && "catalog JSON is fixed data");
  return parsed ? std::move(*parsed) : json::Value();
}

std::optional<std::string> optional_text(const json::Value& arguments, std::string_view key) {
  const json::Value* m = arguments.is_object() ? arguments.find(key) : nullptr;
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
}

std::string text_of(const json::Value& arguments, std::string_view key) {
  return optional_text(arguments, key).value_or(std::string());
}

json::Value with(const json::Value& object, std::string_view key, json::Value value) {
  json::Object members;
  bool replaced = false;
  if (object.is_object()) {
    for (const auto& f : object.as_object()) {
      if (f.key == key) {
        members.push_back({std::string(key), value});
        replaced = true;
      } else {
        members.push_back({std::string(f.key), f.value});
      }
    }
  }
  if (!replaced) members.push_back({std::string(key), std::move(value)});
  return json::Value(members);
}

std::vector<catalog::Spec> rows(std::span<const Row> table) {
  std::vector<catalog::Spec> out;
  out.reserve(table.size());
  for (const Row& r : table) {
    std::vector<std::string_view> required;
    std::string_view rest = r.required;
    while (!rest.empty()) {
      const auto space = rest.find(' ');
      required.push_back(rest.substr(0, space));
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    out.push_back(catalog::Spec{catalog::object(fixed(r.properties), required), r.group, r.name, r.description,
                                r.tier, r.destructive});
  }
  return out;
}

}  // namespace controls

namespace catalog {

namespace {

using controls::Row;
constexpr Tier R = Tier::Read, M = Tier::Manage;

// The requests the open desktop application carries out.
constexpr Row kDesktop[] = {
    {"General", "get_system_settings", R, false, "{}", "",
     "Read notification permission, login item and default mail app state from the open desktop."},
    {"General", "set_open_at_login", M, false, R"({"enabled":{"type":"boolean"}})", "enabled",
     "Ask this desktop to set its system login item; the OS may still require approval."},
    {"General", "request_default_mail_app", M, false, "{}", "",
     "Ask the operating system to use Tovra for email links. The person confirms any system dialog."},
    {"Mail", "latest_sign_in", M, false, "{}", "",
     "Ask the person in the open Tovra window to share the newest unexpired sign-in shown in the strip. "
     "Returns the code and/or destination only after approval for this request."},
    {"Appearance", "reset_appearance", M, true, "{}", "", "Restore Tovra's appearance defaults in the open desktop."},
    {"Views", "current_view", R, false, "{}", "",
     "Read the live desktop mailbox, selected split, open conversation, search, cursor and picked rows. "
     "Call this first for \u2018here\u2019, \u2018this inbox\u2019 or \u2018get me to zero\u2019."},
    {"Views", "current_mailbox", R, false, "{}", "", "Read the open desktop's mailbox scope."},
    {"Views", "open_mailbox", M, false, R"({"mailbox":{"type":"string","minLength":1,"maxLength":512}})", "mailbox",
     "Show a mailbox in the open desktop. Use an id from list_mailboxes."},
    {"Accounts", "sign_in_again", M, false, R"({"account":{"type":"string","minLength":1,"maxLength":256}})",
     "account", "Begin sign-in again for an existing account in the open app. The person finishes the sign-in there."},
};

#define ORVEL_SHORT R"({"type":"string","minLength":1,"maxLength":512})"
#define ORVEL_IDS \
  R"({"type":"array","maxItems":256,"uniqueItems":true,"items":{"type":"string","minLength":1,"maxLength":512}})"

constexpr Row kAdditional[] = {
    {"General", "feedback_draft", R, false, "{}", "",
     "The feedback message for the Tovra team that Help \u203a Send Feedback\u2026 opens, as text: to, subject and "
     "body with the version and build, the system, chip, theme, accounts by kind and their sync, and the newest "
     "warnings and errors from Tovra's log with addresses, names, subjects and tokens hidden. It sends nothing: "
     "show it to the person, who adds their words and sends it."},
    {"General", "issue_url", R, false, "{}", "",
     "The link that Help \u203a Report an Issue\u2026 opens: a new issue on Tovra's project on GitHub, titled "
     "\"[beta] \" with the label beta, whose body asks what happened, what you expected and the steps, and holds, "
     "folded in a details element, the same facts as feedback_draft with addresses, names, subjects and tokens "
     "hidden. It is at most 7,500 characters long; the oldest log lines are left out first. It opens and submits "
     "nothing: give the link to the person, who checks it and submits it."},
    {"Accounts", "list_sign_in_clients", R, false, "{}", "",
     "List configured Google clients and Microsoft registrations with their public IDs."},
    {"Mail", "list_outgoing", R, false, R"({"account":)" ORVEL_SHORT "}", "account",
     "List this account's outgoing operations, including held and scheduled messages."},
    {"Mail", "cancel_scheduled_send", Tier::Organize, false, R"({"operation":{"type":"integer","minimum":1}})",
     "operation", "Cancel an outstanding scheduled send and keep its draft."},
    {"Mail", "browse_files", R, false,
     R"({"scope":)" ORVEL_SHORT R"(,"text":{"type":"string","maxLength":1024},"cursor":)" ORVEL_SHORT
     R"(,"limit":{"type":"integer","minimum":1,"maximum":200}})",
     "", "Browse message attachments across a mailbox. Omit scope to search all mail."},
    {"Views", "list_views", R, false, "{}", "",
     "List the active desktop layout, built-in tabs, saved search tabs and pinned mailboxes."},
    {"Views", "get_pinned_labels", R, false, "{}", "", "Read the ordered mailbox IDs pinned to the tab strip."},
    {"Views", "set_pinned_labels", M, true, R"({"value":)" ORVEL_IDS "}", "value",
     "Replace the ordered pinned mailboxes, using IDs from list_mailboxes."},
    {"Views", "open_split", M, false, R"({"id":)" ORVEL_SHORT "}", "id",
     "Show a saved search in the open desktop. Its id comes from list_views."},
    {"Mail", "read_attachment", R, false,
     R"({"account":)" ORVEL_SHORT R"(,"conversation":)" ORVEL_SHORT R"(,"message":)" ORVEL_SHORT
     R"(,"part":)" ORVEL_SHORT R"(,"offset":{"type":"integer","minimum":0}})",
     "account conversation message part",
     "Read attachment bytes as base64, up to 96 KiB per call. Continue with next_offset until null. Supply the "
     "account, conversation, message and part from the file listing."},
    {"Rules", "parse_rule", M, false, R"({"sentence":{"type":"string","minLength":1,"maxLength":4096}})", "sentence",
     "Interpret a rule sentence using the configured Morvane connection; returns a proposal for review."},
    {"Accounts", "move_google_account", M, false, R"({"account":)" ORVEL_SHORT R"(,"client":)" ORVEL_SHORT "}",
     "account client",
     "Start changing a Google account to another configured OAuth client. Open the returned link, then use "
     "sign_in_status."},
    {"Accounts", "set_imap_identity", M, false,
     R"({"account":)" ORVEL_SHORT R"(,"address":)" ORVEL_SHORT R"(,"name":)" ORVEL_SHORT "}",
     "account address name", "Set the sending name and address for an IMAP account."},
    {"Servers", "list_nearby_servers", R, false, "{}", "",
     "List nearby server offers and pairing status without codes or invitations."},
    {"Servers", "set_preferred_server", M, false,
     R"({"account":{"type":"string","pattern":"^[A-Za-z0-9][A-Za-z0-9_.:@-]{0,127}$"},)"
     R"("server":{"type":["string","null"],"pattern":"^s_[0-9a-f]{16}$"}})",
     "account server", "Choose this account's preferred server, or restore automatic selection with null."},
};

#undef ORVEL_SHORT
#undef ORVEL_IDS

std::vector<Spec> build_table() {
  std::vector<Spec> table;
  auto append = [&table](std::vector<Spec> rows) {
    for (auto& r : rows) table.push_back(std::move(r));
  };
  append(preference_controls::commands());
  append(setup_controls::commands());
  append(account_controls::commands());
  append(mail_controls::commands());
  append(compose::commands());
  append(controls::rows(kDesktop));
  append(messages::commands());
  append(additional());
  return table;
}

}  // namespace

json::Value object(const json::Value& properties, const std::vector<std::string_view>& required) {
  json::Array names;
  names.reserve(required.size());
  for (auto r : required) names.emplace_back(r);
  return json::Value(json::Object{{"type", json::Value("object")},
                                  {"properties", properties},
                                  {"required", json::Value(names)},
                                  {"additionalProperties", json::Value(false)}});
}

const std::vector<Spec>& commands() {
  // A function-local static: one caller builds, the others wait for it.
  static const std::vector<Spec> table = build_table();
  return table;
}

std::vector<Spec> additional() { return controls::rows(kAdditional); }

json::Value definition(const Spec& row) {
  json::Value schema = row.schema;
  if (row.destructive) {
    const json::Value* properties = schema.is_object() ? schema.find("properties") : nullptr;
    json::Value props = properties != nullptr && properties->is_object() ? *properties : json::Value(json::Object{});
    props = controls::with(props, "confirm",
                           controls::fixed(R"({"type":"boolean","const":true,)"
                                           R"("description":"Explicitly confirm this destructive change."})"));
    schema = controls::with(schema, "properties", std::move(props));
    const json::Value* required = schema.find("required");
    json::Array names;
    bool has = false;
    if (required != nullptr && required->is_array()) {
      for (const auto& n : required->as_array()) {
        has = has || (n.is_string() && n.as_string() == "confirm");
        names.push_back(n);
      }
    }
    if (!has) {
      names.emplace_back("confirm");
      schema = controls::with(schema, "required", json::Value(names));
    }
  }
  std::string title(row.name);
  for (char& ch : title)
    if (ch == '_') ch = ' ';
  return json::Value(json::Object{
      {"name", json::Value(row.name)},
      {"title", json::Value(title)},
      {"description", json::Value(row.description)},
      {"inputSchema", std::move(schema)},
      {"annotations", json::Value(json::Object{{"readOnlyHint", json::Value(row.tier == Tier::Read)},
                                               {"destructiveHint", json::Value(row.destructive)}})},
      {"x-tovra-group", json::Value(row.group)},
      {"x-tovra-tier", json::Value(tier_name(row.tier))},
  });
}

}  // namespace catalog

namespace tools {

namespace {

using controls::fixed;
using controls::with;

struct Placed {
  std::string_view name, group, tier;
};
constexpr Placed kPlaced[] = {
    {"undo", "Mail", "organize"},         {"undo_send", "Mail", "organize"},
    {"write_draft", "Mail", "organize"},  {"update_conversations", "Mail", "organize"},
    {"send_draft", "Mail", "send"},       {"status", "General", "read"},
    {"service", "Advanced", "per-operation"}, {"run_command", "Advanced", "per-operation"},
    {"add_account", "Accounts", "manage"}, {"sign_in_status", "Accounts", "read"},
    {"set_hooks", "Agents", "manage"},    {"set_actions", "Agents", "manage"},
    {"list_hooks", "Agents", "read"},     {"list_actions", "Agents", "read"},
};

json::Value property_set(const json::Value& definition, std::string_view property, json::Value schema) {
  const json::Value* input = definition.find("inputSchema");
  json::Value in = input != nullptr ? *input : json::Value(json::Object{});
  const json::Value* props = in.is_object() ? in.find("properties") : nullptr;
  json::Value p = props != nullptr ? *props : json::Value(json::Object{});
  return with(definition, "inputSchema", with(in, "properties", with(p, property, std::move(schema))));
}

// Offers a setter for an empty collection only, with confirm: true.
json::Value clearing_only(json::Value definition, std::string_view word) {
  definition = with(definition, "description",
                    json::Value("Clear the configured " + std::string(word) +
                                " on this computer. Installing executable automation requires the owner's local "
                                "configuration."));
  definition = property_set(definition, word,
                            fixed(R"({"type":"array","maxItems":0,"description":"An empty collection."})"));
  definition = property_set(definition, "confirm",
                            fixed(R"({"type":"boolean","const":true,"description":"Replace the complete collection."})"));
  const json::Value& in = *definition.find("inputSchema");
  const json::Value* required = in.find("required");
  if (required != nullptr && required->is_array()) {
    json::Array names(required->as_array().begin(), required->as_array().end());
    names.emplace_back("confirm");
    definition = with(definition, "inputSchema", with(in, "required", json::Value(names)));
  }
  return definition;
}

json::Value placed(json::Value definition) {
  const json::Value* n = definition.is_object() ? definition.find("name") : nullptr;
  const std::string_view name = n != nullptr && n->is_string() ? n->as_string() : std::string_view();
  std::string_view group = "Mail", tier = "read";
  for (const auto& p : kPlaced)
    if (n != nullptr && n->is_string() && p.name == name) {
      group = p.group;
      tier = p.tier;
    }
  if (name == "update_conversations")
    definition = writes::sorted(property_set(
        definition, "confirm", fixed(R"({"description":"Required true to move conversations to Trash.","type":"boolean"})")));
  if (name == "set_hooks") definition = clearing_only(std::move(definition), "hooks");
  if (name == "set_actions") definition = clearing_only(std::move(definition), "actions");
  definition = with(definition, "x-tovra-group", json::Value(group));
  return with(definition, "x-tovra-tier", json::Value(tier));
}

json::Value schema_of(std::string_view properties, std::string_view required = {}) {
  json::Value s = with(fixed(R"({"type":"object","additionalProperties":false})"), "properties", fixed(properties));
  return required.empty() ? s : with(s, "required", fixed(required));
}

}  // namespace

json::Value reading(std::string_view name, std::string_view title, std::string_view description,
                    const json::Value& schema) {
  return json::Value(json::Object{
      {"name", json::Value(name)},
      {"title", json::Value(title)},
      {"description", json::Value(description)},
      {"inputSchema", schema},
      {"annotations", json::Value(json::Object{{"readOnlyHint", json::Value(true)},
                                               {"openWorldHint", json::Value(false)}})},
  });
}

json::Value search_schema(std::uint64_t max_limit, std::uint64_t default_limit) {
  json::Value limit = json::Value(json::Object{{"type", json::Value("integer")},
                                               {"minimum", json::Value(std::uint64_t{1})},
                                               {"maximum", json::Value(max_limit)},
                                               {"default", json::Value(default_limit)}});
  json::Value properties = with(fixed(R"({
"query":{"type":"string","minLength":1,"maxLength":500,"description":"The app's search syntax: words and \"phrases\", from:, to:, subject:, has:attachment, is:unread, in:NAME, before:/after:YYYY-MM-DD, newer_than:/older_than:N(d|w|m|y)."},
"mailbox":{"type":"string","default":"@everywhere","description":"A mailbox id from list_mailboxes, or @everywhere."},
"account":{"type":"string","description":"Search all mail of one account, instead of specifying mailbox. Omit both to search across accounts."},
"remote":{"type":"boolean","description":"True also checks providers; false stays local. If omitted, search providers on an empty or still-indexing first page with query terms. The result lists searched, skipped and partial accounts."},
"cursor":{"type":"string","description":"The next cursor from a previous call, for the page after it."}})"),
                                "limit", std::move(limit));
  return with(schema_of("{}", R"(["query"])"), "properties", std::move(properties));
}

std::vector<json::Value> list() {
  std::vector<json::Value> out;
  out.push_back(reading("list_mailboxes", "List mailboxes",
                        "The mailboxes here and the id list_conversations takes: the unified ones (@inboxes, "
                        "@starred, @sent and the rest) first, then each account's. Each account says what it may do.",
                        schema_of("{}")));
  out.push_back(reading(
      "split_counts", "Count inbox splits",
      "The built-in and saved tabs, in band order, with each id, name, total and unread for this inbox\u2019s "
      "30-day window. Empty tabs have zero counts; more or unread_more flags a saved search at its display limit. "
      "Use current_view for the inbox on screen.",
      schema_of(R"({"mailbox":{"type":"string","default":"@inboxes","description":"All inboxes, or one account\u2019s inbox mailbox id from list_mailboxes."}})")));
  out.push_back(reading(
      "list_conversations", "List conversations",
      "One page of a mailbox's conversations, newest first, each with the id read_conversation takes. unread_only "
      "selects unread conversations throughout the mailbox before paging. Use current_view for the mailbox and "
      "split on screen. Rows include message_count, last_sender_is_me, awaiting_my_reply (a recent unanswered "
      "question to me), is_automated and has_unsubscribe for the latest message. Each row includes split (null "
      "outside the recent inbox) and custom_splits (overlapping saved tabs). Use next as cursor with the same "
      "filters.",
      schema_of(R"({
"mailbox":{"type":"string","default":"@inboxes","description":"A mailbox id from list_mailboxes, or a unified id such as @inboxes or @starred."},
"split":{"type":"string","description":"An id from split_counts. Reads this inbox tab in desktop order, including its 30-day window."},
"unread_only":{"type":"boolean","description":"Only conversations with unread mail in this mailbox."},
"limit":{"type":"integer","minimum":1,"maximum":200,"default":30},
"cursor":{"type":"string","description":"The next cursor from a previous call, for the page after it."}})")));
  out.push_back(reading(
      "search_mail", "Search mail",
      "Conversations whose senders, subjects or text match a query (filter-only queries are newest first), each "
      "with the id read_conversation takes. Use split:ID alone or with search words to search an inbox tab in tab "
      "order; in:important, in:feed and in:other are aliases. Rows include the same triage fields, split and "
      "custom_splits as list_conversations. An empty or still-indexing first page also checks the provider; "
      "remote:false stays local and remote:true always checks.",
      search_schema(200, 30)));
  out.push_back(reading(
      "search_messages", "Search individual messages",
      "Matching messages, newest first, with account, conversation_id, message_id, from, to, cc, date, subject, "
      "snippet, unread, split and stored RFC headers. Same query, split aliases and provider option as "
      "search_mail. No bodies fetched or mail marked read.",
      search_schema(50, 20)));
  out.push_back(reading(
      "events_list", "Watch mail events",
      "Durable events in cursor order. Without after, starts at the oldest retained event. Pass cursor back as "
      "after with the same filters. Includes new incoming mail (even already read or filed directly into a "
      "folder), accepted sends, failed sends and sync errors or recovery.",
      schema_of(R"({
"after":{"type":"integer","minimum":0},
"limit":{"type":"integer","minimum":1,"maximum":100,"default":20},
"types":{"type":"array","items":{"type":"string","enum":["message.new","message.sent","send.failed","account.trouble"]}},
"account":{"type":"string"}})")));
  out.push_back(reading(
      "read_conversation", "Read conversation",
      "The newest messages of one conversation, oldest first, each with its people, date, text and files; pass "
      "before back to read the preceding page; earlier counts older messages on the first page. Includes the "
      "conversation\u2019s current inbox split and custom_splits memberships. The conversation id comes from "
      "list_conversations, search_mail or new_mail.",
      schema_of(R"({
"conversation":{"type":"string","description":"A conversation id from list_conversations, search_mail or new_mail."},
"account":{"type":"string","minLength":1,"description":"The conversation's account id; only with a conversation's own id."},
"include_html":{"type":"boolean","default":false,"description":"Also return each message\u2019s HTML where available."},
"before":{"type":"string","description":"Opaque before cursor from this conversation's previous result."},
"max_chars":{"type":"integer","minimum":200,"maximum":50000,"default":8000,"description":"How much of each message's text to give."}})",
                R"(["conversation"])")));
  out.push_back(reading(
      "new_mail", "New mail",
      "Messages that arrived in an inbox since their account first caught up, unread ones only, none of the "
      "person's own. Each message names its conversation\u2019s current inbox split and custom_splits. Keep last "
      "and pass it back as after to get only what is newer.",
      schema_of(R"({
"after":{"type":"integer","minimum":0,"description":"The last of a previous call: only what arrived after it is given."},
"limit":{"type":"integer","minimum":1,"maximum":100,"default":20}})")));
  for (auto& d : writes::definitions()) out.push_back(std::move(d));
  for (auto& d : setup::definitions()) out.push_back(std::move(d));
  for (auto& d : signin::definitions()) out.push_back(std::move(d));
  for (auto& d : hooks::definitions()) out.push_back(std::move(d));
  for (auto& d : actions::definitions()) out.push_back(std::move(d));
  for (auto& d : out) d = placed(std::move(d));
  for (const auto& row : catalog::commands()) out.push_back(catalog::definition(row));
  return out;
}

bool fits(std::string_view name, const json::Value& arguments) {
  // The list is fixed data: its schemas are taken once, by the first caller.
  static const std::vector<std::pair<std::string, json::Value>> schemas = [] {
    std::vector<std::pair<std::string, json::Value>> out;
    for (const auto& d : list()) {
      const json::Value* n = d.find("name");
      const json::Value* schema = d.find("inputSchema");
      if (n != nullptr && n->is_string() && schema != nullptr) out.emplace_back(std::string(n->as_string()), *schema);
    }
    return out;
  }();
  for (const auto& [tool, schema] : schemas)
    if (tool == name) return catalog::matches_schema(arguments, schema);
  return true;
}

}  // namespace tools

}  // namespace orvel_server::agents
