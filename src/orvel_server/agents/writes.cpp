#include "orvel_server/agents/writes.hpp"

#include <algorithm>
#include <limits>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/agents/ask.hpp"
#include "orvel_server/agents/controls.hpp"
#include "orvel_server/agents/reading.hpp"
#include "orvel_server/agents/tiers.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/hub/hub.hpp"

namespace orvel_server::agents::writes {

namespace json = orvel_core::json;
namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_core::Err;

namespace {

constexpr std::string_view kDefinitions[] = {
    R"({"name":"update_conversations","title":"Change conversations",
"description":"Changes conversations: mark them done, put them back in the inbox, mark them read or unread, star or unstar them, trash them, mark them as spam or not, add or remove a label, or move them. For \u201chere\u201d or \u201cget me to zero\u201d, read current_view and list that mailbox and split first. Pass either 1\u2013200 explicit ids or a local search query (up to 500 matches, optionally scoped). Query previews have count and up to ten rows; limit caps both preview count and application. One undo_id takes back the entire batch; count is the number changed (zero means no undo).",
"inputSchema":{"type":"object","properties":{
"conversations":{"type":"array","items":{"type":"string","minLength":1},"minItems":1,"maxItems":200,"description":"Conversation ids from list_conversations or search_mail; 1 to 200."},
"query":{"type":"string","minLength":1,"maxLength":500,"description":"A local search_mail query. All selectors are resolved before any mail changes."},
"split":{"type":"string","minLength":1,"description":"Optional inbox split id, with query."},
"account":{"type":"string","minLength":1,"description":"Scope query to one account instead of mailbox."},
"mailbox":{"type":"string","minLength":1,"description":"Scope query to one mailbox instead of account."},
"limit":{"type":"integer","minimum":1,"maximum":500,"default":500,"description":"Maximum query matches selected."},
"dry_run":{"type":"boolean","default":false,"description":"Count and preview the selection without changing mail."},
"action":{"type":"string","enum":["done","inbox","read","unread","star","unstar","trash","spam","not_spam","untrash","add_label","remove_label","move"],"description":"What to do with every one of them."},
"label":{"type":"string","minLength":1,"description":"A mailbox id from list_mailboxes; used by add_label, remove_label and move."}},
"required":["action"],"additionalProperties":false,"oneOf":[{"required":["conversations"]},{"required":["query"]}]},
"annotations":{"readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,"openWorldHint":false}})",
    R"({"name":"undo","title":"Undo a change",
"description":"Takes back one change, by the operation number that update_conversations answered.",
"inputSchema":{"type":"object","properties":{"operation":{"type":"integer","description":"The operation to take back."}},"required":["operation"],"additionalProperties":false},
"annotations":{"readOnlyHint":false,"destructiveHint":false,"openWorldHint":false}})",
    R"({"name":"write_draft","title":"Write a draft",
"description":"Writes a draft: a new message, or a reply, reply all or forward to one message. It appears in Drafts in Tovra, where the person can read and send it; send_draft sends it when the person allowed sending for this agent.",
"inputSchema":{"type":"object","properties":{
"to":{"type":"array","items":{"type":"string"},"maxItems":100,"description":"The To addresses."},
"cc":{"type":"array","items":{"type":"string"},"maxItems":100,"description":"The Cc addresses."},
"bcc":{"type":"array","items":{"type":"string"},"maxItems":100,"description":"The Bcc addresses."},
"subject":{"type":"string","maxLength":2048,"description":"The subject line."},
"body":{"type":"string","maxLength":200000,"description":"The words of the message, as plain text. A reply's quoted original is added by Tovra."},
"reply_to":{"type":"string","minLength":1,"description":"A message id from read_conversation to reply to, reply all to or forward."},
"mode":{"type":"string","enum":["reply","reply_all","forward"],"description":"Only with reply_to; reply by default."},
"account":{"type":"string","minLength":1,"description":"The account to write in; by default the reply's own account, else an account that can send."},
"from":{"type":"string","minLength":1,"description":"An address of that account to write from."},
"draft":{"type":"string","minLength":1,"description":"An existing draft id, with revision, to change instead of writing a new one."},
"revision":{"type":"integer","minimum":1,"description":"The draft's revision, with draft."}},
"required":["body"],"additionalProperties":false},
"annotations":{"readOnlyHint":false,"destructiveHint":false,"openWorldHint":false}})",
    R"({"name":"send_draft","title":"Send a draft",
"description":"Sends a draft. The message is held for about ten seconds before it goes, during which undo_send takes it back; it only works when the person allowed sending for this agent.",
"inputSchema":{"type":"object","properties":{
"draft":{"type":"string","minLength":1,"description":"The draft's id."},
"revision":{"type":"integer","minimum":1,"description":"The draft's revision."}},
"required":["draft","revision"],"additionalProperties":false},
"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true}})",
    R"({"name":"undo_send","title":"Take back a send",
"description":"Takes back a send during its hold, and the message becomes a draft again; only during the hold.",
"inputSchema":{"type":"object","properties":{"operation":{"type":"integer","description":"The operation send_draft answered."}},"required":["operation"],"additionalProperties":false},
"annotations":{"readOnlyHint":false,"destructiveHint":false,"openWorldHint":false}})",
};

constexpr std::string_view kNames[] = {"update_conversations", "undo", "write_draft", "send_draft", "undo_send"};

constexpr std::string_view kConfirm = "Set confirm to true to make this change. Nothing was changed.";
constexpr std::string_view kUnreadable = "Tovra couldn't read the engine's answer.";
constexpr std::string_view kActions[] = {"done", "inbox",    "read",    "unread",    "star",
                                         "unstar", "trash",  "spam",    "not_spam",  "untrash",
                                         "add_label", "remove_label", "move"};

}  // namespace

json::Value sorted(const json::Value& v) {
  if (v.is_array()) {
    json::Array out;
    for (const auto& e : v.as_array()) out.push_back(sorted(e));
    return json::Value(out);
  }
  if (!v.is_object()) return v;
  json::Object members;
  for (const auto& f : v.as_object()) members.push_back({std::string(f.key), sorted(f.value)});
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return json::Value(members);
}

namespace {

// Characters of UTF-8 text, not bytes.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

tools::CallError refused(std::string text) { return tools::CallError{false, std::move(text)}; }

json::Value texts_value(const std::vector<std::string>& list) {
  json::Array out;
  for (const auto& t : list) out.emplace_back(t);
  return json::Value(out);
}

// A flag the agent passed: only JSON true and false count; absent is false.
Read<bool> flag(const json::Value& arguments, std::string_view name) {
  const json::Value* m = arguments.find(name);
  if (m == nullptr || m->is_null()) return false;
  if (!m->is_bool()) return Err(refused(std::string(name) + " must be true or false."));
  return m->as_bool();
}

// An engine command answered, or the agent's words for the engine's fault.
boost::asio::awaitable<orvel_core::Result<Answer, std::string>> asked(const http::Served& served,
                                                                       cmd::Command command) {
  auto answer = co_await ask(*served.hub, std::move(command));
  if (!answer) co_return Err(tools::fault_words(answer.error()));
  co_return std::move(*answer);
}

// An engine command written as JSON, answered as the JSON inside its answer's
// variant name.
boost::asio::awaitable<orvel_core::Result<json::Value, std::string>> asked_json(const http::Served& served,
                                                                               const json::Value& command) {
  auto read = cmd::read_value(command);
  if (!read) co_return Err(std::string("Tovra couldn't do that with these arguments."));
  auto answer = co_await asked(served, std::move(*read));
  if (!answer) co_return Err(std::move(answer).error());
  std::string text;
  if (!orvel_api::answer::append_text(text, *answer)) co_return Err(std::string(kUnreadable));
  auto parsed = json::parse(text);
  if (!parsed) co_return Err(std::string(kUnreadable));
  if (parsed->is_object())
    for (const auto& f : parsed->as_object()) co_return json::Value(f.value);
  co_return std::move(*parsed);
}

const json::Value* at(const json::Value* v, std::string_view key) {
  return v != nullptr && v->is_object() ? v->find(key) : nullptr;
}
json::Value copy(const json::Value* v) { return v != nullptr ? *v : json::Value(); }

// The draft a Draft answer carries.
std::optional<orvel_mail::Draft> draft_of(const Answer& answer) {
  if (const auto* d = std::get_if<Answer::Draft>(&answer.v)) return d->value.draft;
  return std::nullopt;
}

json::Value draft_result(const orvel_mail::Draft& d) {
  json::Value to = texts_value(d.fields.to), cc = texts_value(d.fields.cc), bcc = texts_value(d.fields.bcc);
  return json::Value(json::Object{{"account", json::Value(d.account)},
                                  {"bcc", bcc},
                                  {"cc", cc},
                                  {"draft", json::Value(d.id)},
                                  {"from", d.from ? json::Value(*d.from) : json::Value()},
                                  {"revision", json::Value(d.revision)},
                                  {"subject", json::Value(d.fields.subject)},
                                  {"to", to}});
}

// The mail action of an update, and the list scope whose messages it
// reaches; none for "inbox" and "untrash", which move mail back to each
// account's inbox.
struct Planned {
  std::optional<orvel_api::mail::MailAction> action;
  std::string scope = "@live";
};
Planned plan(std::string_view action, const std::string& label) {
  using A = orvel_api::mail::MailAction;
  Planned p;
  if (action == "done") p.action = A(A::Archive{});
  else if (action == "read") p.action = A(A::Read{true});
  else if (action == "unread") p.action = A(A::Read{false});
  else if (action == "star") p.action = A(A::Star{true});
  else if (action == "unstar") p.action = A(A::Star{false});
  else if (action == "trash") p.action = A(A::Trash{});
  else if (action == "spam") p.action = A(A::Spam{true});
  else if (action == "not_spam") {
    p.action = A(A::Spam{false});
    p.scope = "@junk";
  } else if (action == "untrash") p.scope = "@trash";
  else if (action == "add_label") p.action = A(A::Label{label, true});
  else if (action == "remove_label") p.action = A(A::Label{label, false});
  else if (action == "move") p.action = A(A::Move{label});
  return p;
}

// One conversation an update selected: the id the agent knows it by, the
// engine's conversation id and, from a query, the search row.
struct Selected {
  std::string id;
  std::string conversation;
  json::Value row;
};

constexpr std::uint64_t kSearchPage = 200;
constexpr std::size_t kPreviewRows = 10;

// The conversations a local search finds, up to the limit; only the
// account's when one is named.
boost::asio::awaitable<orvel_core::Result<std::vector<Selected>, std::string>> search(
    const http::Served& served, std::string text, std::string scope, std::string owner, std::size_t limit) {
  std::vector<Selected> found;
  json::Value after;
  while (found.size() < limit) {
    const auto want = owner.empty() ? std::min<std::uint64_t>(kSearchPage, limit - found.size()) : kSearchPage;
    json::Value command(json::Object{{"SearchMail", json::Value(json::Object{{"text", json::Value(text)},
                                                                            {"scope", json::Value(scope)},
                                                                            {"limit", json::Value(want)},
                                                                            {"after", after}})}});
    auto page = co_await asked_json(served, command);
    if (!page) co_return Err(std::move(page).error());
    const json::Value* hits = at(&*page, "hits");
    if (hits == nullptr || !hits->is_array()) break;
    for (const auto& h : hits->as_array()) {
      const json::Value* row = at(&h, "row");
      const json::Value* key = at(row, "key");
      const json::Value* account = at(key, "account");
      const json::Value* id = at(key, "id");
      if (account == nullptr || !account->is_string() || id == nullptr || !id->is_string()) continue;
      if (!owner.empty() && account->as_string() != owner) continue;
      const orvel_api::list::Key k{std::string(account->as_string()), std::string(id->as_string())};
      const json::Value* facts = at(row, "facts");
      json::Value date;
      if (const json::Value* ms = at(facts, "date"); ms != nullptr && ms->is_signed())
        date = json::Value(tools::iso(ms->as_signed()));
      else if (ms != nullptr && ms->is_unsigned())
        date = json::Value(tools::iso(static_cast<std::int64_t>(ms->as_unsigned())));
      json::Value shown(json::Object{{"address", copy(at(facts, "sender_address"))},
                                     {"date", date},
                                     {"from", copy(at(facts, "sender"))},
                                     {"id", json::Value(k.row_key())},
                                     {"subject", copy(at(facts, "subject"))}});
      found.push_back(Selected{k.row_key(), k.id, std::move(shown)});
      if (found.size() == limit) break;
    }
    const json::Value* next = at(&*page, "next");
    if (next == nullptr || next->is_null() || hits->as_array().empty()) break;
    after = *next;
  }
  co_return found;
}

boost::asio::awaitable<orvel_core::Result<std::string, std::string>> sending_account(const http::Served& served) {
  cmd::Command directory_command(cmd::Directory{});
  auto directory = co_await asked(served, std::move(directory_command));
  if (!directory) co_return Err(std::move(directory).error());
  const auto* page = std::get_if<Answer::Directory>(&directory->v);
  if (page == nullptr) co_return Err(std::string(kUnreadable));
  for (const auto& a : page->value.accounts)
    if (a.rights.can_send) co_return a.info.id;
  co_return Err(std::string("No account here can send mail."));
}

}  // namespace

std::vector<json::Value> definitions() {
  std::vector<json::Value> out;
  for (std::string_view text : kDefinitions) out.push_back(sorted(controls::fixed(text)));
  return out;
}

bool is_write_tool(std::string_view name) {
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

Read<const json::Value*> object(const json::Value& arguments) {
  if (!arguments.is_object()) return Err(refused("The arguments must be an object."));
  return &arguments;
}

Read<std::optional<std::string>> text(const json::Value& arguments, std::string_view name) {
  const json::Value* m = at(&arguments, name);
  if (m == nullptr || m->is_null()) return std::optional<std::string>();
  if (!m->is_string()) return Err(refused(std::string(name) + " must be a string."));
  return std::optional<std::string>(std::string(m->as_string()));
}

Read<std::optional<std::vector<std::string>>> texts(const json::Value& arguments, std::string_view name) {
  const json::Value* m = at(&arguments, name);
  if (m == nullptr || m->is_null()) return std::optional<std::vector<std::string>>();
  if (!m->is_array()) return Err(refused(std::string(name) + " must be an array of strings."));
  std::vector<std::string> out;
  for (const auto& e : m->as_array()) {
    if (!e.is_string()) return Err(refused(std::string(name) + " must be an array of strings."));
    out.emplace_back(e.as_string());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

Read<std::optional<std::int64_t>> integer(const json::Value& arguments, std::string_view name) {
  const json::Value* m = at(&arguments, name);
  if (m == nullptr || m->is_null()) return std::optional<std::int64_t>();
  if (m->is_signed()) return std::optional<std::int64_t>(m->as_signed());
  if (m->is_unsigned() && m->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::optional<std::int64_t>(static_cast<std::int64_t>(m->as_unsigned()));
  return Err(refused(std::string(name) + " must be a whole number."));
}

orvel_mail::Fields fields_to_save(const orvel_mail::Draft& draft, std::string_view body,
                                  const std::optional<std::vector<std::string>>& to,
                                  const std::optional<std::vector<std::string>>& cc,
                                  const std::optional<std::vector<std::string>>& bcc,
                                  const std::optional<std::string>& subject) {
  orvel_mail::Fields out;
  out.body = std::string(body);
  if (!draft.quote.empty()) out.body += "\n\n" + draft.quote;
  out.to = to ? *to : draft.fields.to;
  out.cc = cc ? *cc : draft.fields.cc;
  out.bcc = bcc ? *bcc : draft.fields.bcc;
  out.subject = subject ? *subject : draft.fields.subject;
  return out;
}

json::Value sent(const orvel_api::mail::Outgoing& outgoing) {
  json::Object members{{"operation", json::Value(outgoing.id)},
                       {"undo_id", json::Value(outgoing.id)},
                       {"state", json::Value(outgoing.state)}};
  if (outgoing.state == "held") {
    members.push_back({"sends_at", json::Value(tools::iso(outgoing.due_ms))});
    members.push_back({"due_ms", json::Value(outgoing.due_ms)});
  }
  const auto& to = outgoing.draft.draft.fields.to;
  if (!to.empty()) members.push_back({"to", texts_value(to)});
  return json::Value(members);
}

json::Value preview_row(const json::Value& search_row) {
  const json::Value* address = at(&search_row, "address");
  return json::Value(json::Object{{"id", copy(at(&search_row, "id"))},
                                  {"from", address != nullptr ? *address : copy(at(&search_row, "from"))},
                                  {"subject", copy(at(&search_row, "subject"))},
                                  {"date", copy(at(&search_row, "date"))}});
}

json::Value preview_row(const orvel_api::list::Summary& summary) {
  const auto& card = summary.facts;
  return json::Value(json::Object{{"id", json::Value(summary.key.id)},
                                  {"from", json::Value(card.sender_address ? *card.sender_address : card.sender)},
                                  {"subject", json::Value(card.subject)},
                                  {"date", json::Value(tools::iso(card.date))}});
}

boost::asio::awaitable<tools::CallResult> update_conversations(std::shared_ptr<const http::Served> served,
                                                               json::Value arguments) {
  if (auto o = object(arguments); !o) co_return tools::refusal(o.error().message);
  auto ids = texts(arguments, "conversations");
  auto query = text(arguments, "query");
  auto split = text(arguments, "split");
  auto account = text(arguments, "account");
  auto mailbox = text(arguments, "mailbox");
  auto limit = integer(arguments, "limit");
  auto dry_run = flag(arguments, "dry_run");
  auto confirm = flag(arguments, "confirm");
  auto action = text(arguments, "action");
  auto label = text(arguments, "label");
  for (const tools::CallError* e :
       {ids ? nullptr : &ids.error(), query ? nullptr : &query.error(), split ? nullptr : &split.error(),
        account ? nullptr : &account.error(), mailbox ? nullptr : &mailbox.error(), limit ? nullptr : &limit.error(),
        dry_run ? nullptr : &dry_run.error(), confirm ? nullptr : &confirm.error(), action ? nullptr : &action.error(),
        label ? nullptr : &label.error()})
    if (e != nullptr) co_return tools::refusal(e->message);

  if (!*action || std::find(std::begin(kActions), std::end(kActions), **action) == std::end(kActions))
    co_return tools::refusal(
        "action must be one of done, inbox, read, unread, star, unstar, trash, spam, not_spam, untrash, add_label, "
        "remove_label or move.");
  const bool labelled = **action == "add_label" || **action == "remove_label" || **action == "move";
  if (labelled && (!*label || (*label)->empty()))
    co_return tools::refusal("label is needed for " + **action + ": a mailbox id from list_mailboxes.");
  if (ids->has_value() == query->has_value())
    co_return tools::refusal("Pass either conversations or query, not both.");
  if (*ids && ((*ids)->empty() || (*ids)->size() > 200))
    co_return tools::refusal("conversations must hold 1 to 200 ids.");
  if (*query && ((*query)->empty() || characters(**query) > 500))
    co_return tools::refusal("query must be 1 to 500 characters.");
  const std::int64_t most = limit->value_or(500);
  if (most < 1 || most > 500) co_return tools::refusal("limit must be from 1 to 500.");
  if (**action == "trash" && !*dry_run && !*confirm) co_return tools::refusal(kConfirm);
  if (!tools::fits("update_conversations", arguments)) co_return tools::refusal(tools::invalid_arguments("update_conversations"));

  // Every selector is resolved before anything changes.
  std::vector<Selected> selected;
  if (*ids) {
    for (const auto& id : **ids) {
      auto key = reading::conversation_of(id);
      selected.push_back(Selected{id, key ? key->id : id, json::Value()});
    }
  } else {
    std::string words = **query;
    if (*split) words += " split:" + **split;
    // The local index has no scope of one account's mail: an account's
    // matches are the live ones it holds.
    std::string scope = *mailbox && !*account ? **mailbox : std::string("@live");
    std::string owner = account->value_or("");
    auto found = co_await search(*served, std::move(words), std::move(scope), std::move(owner),
                                 static_cast<std::size_t>(most));
    if (!found) co_return tools::refusal(found.error());
    selected = std::move(*found);
  }

  const Planned planned = plan(**action, label->value_or(""));
  if (*dry_run) {
    json::Array rows;
    std::uint64_t count = selected.size();
    if (*query) {
      for (std::size_t i = 0; i < selected.size() && i < kPreviewRows; ++i) rows.push_back(preview_row(selected[i].row));
    } else {
      cmd::SubmitMailBatch preview;
      preview.preview = true;
      preview.scope = planned.scope;
      for (const auto& s : selected) preview.conversations.push_back(s.conversation);
      preview.action = planned.action;
      cmd::Command answer_command(std::move(preview));
      auto answer = co_await asked(*served, std::move(answer_command));
      if (!answer) co_return tools::refusal(answer.error());
      const auto* p = std::get_if<Answer::MailBatchPreview>(&answer->v);
      if (p == nullptr) co_return tools::refusal(kUnreadable);
      count = p->count;
      for (const auto& r : p->rows) rows.push_back(preview_row(r));
    }
    co_return tools::ok(json::Value(json::Object{{"action", json::Value(**action)},
                                                 {"count", json::Value(count)},
                                                 {"dry_run", json::Value(true)},
                                                 {"rows", json::Value(rows)}}));
  }
  if (selected.empty())
    co_return tools::ok(json::Value(json::Object{{"action", json::Value(**action)},
                                                 {"count", json::Value(std::uint64_t{0})},
                                                 {"operation", json::Value()},
                                                 {"undo_id", json::Value()}}));

  cmd::SubmitMailBatch batch;
  batch.scope = planned.scope;
  for (const auto& s : selected) batch.conversations.push_back(s.conversation);
  batch.action = planned.action;
  cmd::Command answer_command(std::move(batch));
  auto answer = co_await asked(*served, std::move(answer_command));
  if (!answer) co_return tools::refusal(answer.error());
  const auto* outcomes = std::get_if<Answer::MailBatch>(&answer->v);
  if (outcomes == nullptr || outcomes->value.size() != selected.size()) co_return tools::refusal(kUnreadable);
  std::uint64_t count = 0, unchanged = 0;
  std::optional<std::int64_t> operation;
  json::Array missing, failed;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    using O = orvel_api::answer::MailBatchOutcome;
    const auto& o = outcomes->value[i].v;
    if (const auto* done = std::get_if<O::Done>(&o)) {
      ++count;
      if (!operation) operation = done->value;
    } else if (std::holds_alternative<O::NotFound>(o)) {
      missing.emplace_back(selected[i].id);
    } else if (const auto* f = std::get_if<O::Failed>(&o)) {
      failed.push_back(json::Value(
          json::Object{{"id", json::Value(selected[i].id)}, {"error", json::Value(tools::fault_words(f->value))}}));
    } else if (std::holds_alternative<O::NoInbox>(o)) {
      failed.push_back(json::Value(json::Object{{"id", json::Value(selected[i].id)},
                                                {"error", json::Value("Its account has no inbox.")}}));
    } else {
      ++unchanged;
    }
  }
  json::Object result{{"action", json::Value(**action)},
                      {"count", json::Value(count)},
                      {"operation", operation ? json::Value(*operation) : json::Value()},
                      {"undo_id", operation ? json::Value(*operation) : json::Value()},
                      {"unchanged", json::Value(unchanged)}};
  if (!missing.empty()) result.push_back({"not_found", json::Value(missing)});
  if (!failed.empty()) result.push_back({"failed", json::Value(failed)});
  co_return tools::ok(json::Value(result));
}

boost::asio::awaitable<tools::CallResult> undo(std::shared_ptr<const http::Served> served, json::Value arguments) {
  if (auto o = object(arguments); !o) co_return tools::refusal(o.error().message);
  auto operation = integer(arguments, "operation");
  if (!operation) co_return tools::refusal(operation.error().message);
  if (!*operation) co_return tools::refusal("operation must be a whole number.");
  if (!tools::fits("undo", arguments)) co_return tools::refusal(tools::invalid_arguments("undo"));
  cmd::Command answer_command(cmd::UndoMail{**operation});
  auto answer = co_await asked(*served, std::move(answer_command));
  if (!answer) co_return tools::refusal(answer.error());
  json::Object result{{"operation", json::Value(**operation)}, {"undone", json::Value(true)}};
  co_return tools::ok(json::Value(result));
}

boost::asio::awaitable<tools::CallResult> write_draft(std::shared_ptr<const http::Served> served,
                                                      json::Value arguments) {
  if (auto o = object(arguments); !o) co_return tools::refusal(o.error().message);
  auto to = texts(arguments, "to");
  auto cc = texts(arguments, "cc");
  auto bcc = texts(arguments, "bcc");
  auto subject = text(arguments, "subject");
  auto body = text(arguments, "body");
  auto reply_to = text(arguments, "reply_to");
  auto mode = text(arguments, "mode");
  auto account = text(arguments, "account");
  auto from = text(arguments, "from");
  auto draft = text(arguments, "draft");
  auto revision = integer(arguments, "revision");
  for (const tools::CallError* e :
       {to ? nullptr : &to.error(), cc ? nullptr : &cc.error(), bcc ? nullptr : &bcc.error(),
        subject ? nullptr : &subject.error(), body ? nullptr : &body.error(), reply_to ? nullptr : &reply_to.error(),
        mode ? nullptr : &mode.error(), account ? nullptr : &account.error(), from ? nullptr : &from.error(),
        draft ? nullptr : &draft.error(), revision ? nullptr : &revision.error()})
    if (e != nullptr) co_return tools::refusal(e->message);
  if (!*body) co_return tools::refusal("body must be a string.");
  if (characters(**body) > 200000) co_return tools::refusal("body must be at most 200000 characters.");
  for (const auto* list : {&*to, &*cc, &*bcc})
    if (*list && (*list)->size() > 100) co_return tools::refusal("A draft takes at most 100 addresses in each of to, cc and bcc.");
  if (*subject && characters(**subject) > 2048) co_return tools::refusal("subject must be at most 2048 characters.");
  if (*revision && **revision < 1) co_return tools::refusal("revision must be at least 1.");
  if (draft->has_value() != revision->has_value()) co_return tools::refusal("draft and revision go together.");
  orvel_mail::Mode kind = orvel_mail::Mode::New;
  if (*mode) {
    if (!*reply_to) co_return tools::refusal("mode goes only with reply_to.");
    if (**mode == "reply") kind = orvel_mail::Mode::Reply;
    else if (**mode == "reply_all") kind = orvel_mail::Mode::ReplyAll;
    else if (**mode == "forward") kind = orvel_mail::Mode::Forward;
    else co_return tools::refusal("mode must be reply, reply_all or forward.");
  } else if (*reply_to) {
    kind = orvel_mail::Mode::Reply;
  }
  if (!tools::fits("write_draft", arguments)) co_return tools::refusal(tools::invalid_arguments("write_draft"));

  orvel_mail::Draft current;
  if (*draft) {
    if (*reply_to) co_return tools::refusal("reply_to goes only with a new draft.");
    cmd::Command got_command(cmd::GetDraft{**draft});
    auto got = co_await asked(*served, std::move(got_command));
    if (!got) co_return tools::refusal(got.error());
    auto d = draft_of(*got);
    if (!d) co_return tools::refusal(kUnreadable);
    current = std::move(*d);
    current.revision = **revision;
  } else {
    std::string where;
    if (*account) {
      where = **account;
    } else {
      auto chosen = co_await sending_account(*served);
      if (!chosen) co_return tools::refusal(chosen.error());
      where = std::move(*chosen);
    }
    cmd::BeginDraft begin;
    begin.from = *from;
    begin.account = where;
    begin.mode = kind;
    begin.parent = *reply_to;
    cmd::Command begun_command(std::move(begin));
    auto begun = co_await asked(*served, std::move(begun_command));
    if (!begun) co_return tools::refusal(begun.error());
    auto d = draft_of(*begun);
    if (!d) co_return tools::refusal(kUnreadable);
    current = std::move(*d);
  }
  cmd::SaveDraft save;
  save.from = *from;
  save.id = current.id;
  save.revision = current.revision;
  save.fields = fields_to_save(current, **body, *to, *cc, *bcc, *subject);
  cmd::Command saved_command(std::move(save));
  auto saved = co_await asked(*served, std::move(saved_command));
  if (!saved) co_return tools::refusal(saved.error());
  auto d = draft_of(*saved);
  if (!d) co_return tools::refusal(kUnreadable);
  co_return tools::ok(draft_result(*d));
}

boost::asio::awaitable<tools::CallResult> send_draft(std::shared_ptr<const http::Served> served,
                                                     std::shared_ptr<Agents> agents, tools::Caller caller,
                                                     json::Value arguments) {
  if (!agents->clients.allows(caller.id, Tier::Send))
    co_return tools::refusal("Sending is off for " + caller.name +
                             " on this computer. The person can allow it with \"orvelctl agents allow CLIENT send\".");
  if (auto o = object(arguments); !o) co_return tools::refusal(o.error().message);
  auto draft = text(arguments, "draft");
  if (!draft) co_return tools::refusal(draft.error().message);
  auto revision = integer(arguments, "revision");
  if (!revision) co_return tools::refusal(revision.error().message);
  if (!*draft || (*draft)->empty()) co_return tools::refusal("draft must be a string.");
  if (!*revision || **revision < 1) co_return tools::refusal("revision must be a whole number of at least 1.");
  if (!tools::fits("send_draft", arguments)) co_return tools::refusal(tools::invalid_arguments("send_draft"));
  cmd::Command answer_command(cmd::SendDraft{**draft, **revision});
  auto answer = co_await asked(*served, std::move(answer_command));
  if (!answer) co_return tools::refusal(answer.error());
  const auto* submission = std::get_if<Answer::Submission>(&answer->v);
  if (submission == nullptr) co_return tools::refusal(kUnreadable);
  co_return tools::ok(sent(submission->value));
}

boost::asio::awaitable<tools::CallResult> undo_send(std::shared_ptr<const http::Served> served,
                                                    json::Value arguments) {
  if (auto o = object(arguments); !o) co_return tools::refusal(o.error().message);
  auto operation = integer(arguments, "operation");
  if (!operation) co_return tools::refusal(operation.error().message);
  if (!*operation) co_return tools::refusal("operation must be a whole number.");
  if (!tools::fits("undo_send", arguments)) co_return tools::refusal(tools::invalid_arguments("undo_send"));
  cmd::Command answer_command(cmd::UndoSend{**operation});
  auto answer = co_await asked(*served, std::move(answer_command));
  if (!answer) co_return tools::refusal(answer.error());
  auto d = draft_of(*answer);
  if (!d) co_return tools::refusal(kUnreadable);
  json::Value result = draft_result(*d);
  result = controls::with(result, "operation", json::Value(**operation));
  co_return tools::ok(sorted(controls::with(result, "state", json::Value("draft"))));
}

boost::asio::awaitable<tools::CallResult> run(std::shared_ptr<const http::Served> served,
                                              std::shared_ptr<Agents> agents, tools::Caller caller, std::string name,
                                              json::Value arguments) {
  if (name == "update_conversations") co_return co_await update_conversations(std::move(served), std::move(arguments));
  if (name == "undo") co_return co_await undo(std::move(served), std::move(arguments));
  if (name == "write_draft") co_return co_await write_draft(std::move(served), std::move(arguments));
  if (name == "send_draft")
    co_return co_await send_draft(std::move(served), std::move(agents), std::move(caller), std::move(arguments));
  co_return co_await undo_send(std::move(served), std::move(arguments));
}

}  // namespace orvel_server::agents::writes
