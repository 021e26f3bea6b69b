#include "orvel_server/agents/reading.hpp"

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/agents/ask.hpp"
#include "orvel_server/agents/tools.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/hub/hub.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_server::agents::reading {

namespace json = orvel_core::json;
using tools::CallError;
using tools::CallResult;

namespace {

constexpr std::string_view kBadArguments = "Tovra couldn't do that with these arguments.";
constexpr std::string_view kNoConversation =
    "No conversation with that id. Use an id from list_conversations or search_mail.";

struct Named {
  std::string_view name;
  Reader reader;
};
constexpr Named kReaders[] = {
    {"list_mailboxes", Reader::Mailboxes},     {"split_counts", Reader::SplitCounts},
    {"list_conversations", Reader::Conversations}, {"search_mail", Reader::SearchMail},
    {"search_messages", Reader::SearchMessages}, {"events_list", Reader::Events},
    {"read_conversation", Reader::Conversation}, {"new_mail", Reader::NewMail},
};

json::Value v(std::string_view s) { return json::Value(s); }

const json::Value* at(const json::Value* value, std::string_view key) {
  return value != nullptr && value->is_object() ? value->find(key) : nullptr;
}

// The arguments as the tools read them; a member of the wrong type makes
// the call invalid, an absent one takes the default.
struct Args {
  const json::Value& value;
  bool bad = false;

  std::optional<std::string> text(std::string_view key) {
    const json::Value* m = at(&value, key);
    if (m == nullptr || m->is_null()) return std::nullopt;
    if (!m->is_string()) {
      bad = true;
      return std::nullopt;
    }
    return std::string(m->as_string());
  }
  std::string text_or(std::string_view key, std::string_view fallback) {
    auto t = text(key);
    return t ? *t : std::string(fallback);
  }
  std::int64_t integer(std::string_view key, std::int64_t fallback, std::int64_t low, std::int64_t high) {
    const json::Value* m = at(&value, key);
    if (m == nullptr || m->is_null()) return fallback;
    std::int64_t n = 0;
    if (m->is_unsigned() && m->as_unsigned() <= static_cast<std::uint64_t>(high)) n = static_cast<std::int64_t>(m->as_unsigned());
    else if (m->is_signed()) n = m->as_signed();
    else {
      bad = true;
      return fallback;
    }
    if (n < low || n > high) bad = true;
    return n;
  }
  bool flag(std::string_view key) {
    const json::Value* m = at(&value, key);
    if (m == nullptr || m->is_null()) return false;
    if (!m->is_bool()) {
      bad = true;
      return false;
    }
    return m->as_bool();
  }
};

// The engine's answer to a command written as JSON, as the payload inside
// its variant name; the agent's words for a fault otherwise.
boost::asio::awaitable<orvel_core::Result<json::Value, std::string>> engine(const http::Served& served,
                                                                           json::Value command) {
  auto read = orvel_api::command::read_value(command);
  if (!read) co_return orvel_core::Err(std::string(kBadArguments));
  auto answered = co_await ask(*served.hub, std::move(*read));
  if (!answered) co_return orvel_core::Err(tools::fault_words(answered.error()));
  std::string text;
  if (!orvel_api::answer::append_text(text, *answered)) co_return orvel_core::Err(std::string(kBadArguments));
  auto parsed = json::parse(text);
  if (!parsed) co_return orvel_core::Err(std::string(kBadArguments));
  if (parsed->is_object()) {
    for (const auto& f : parsed->as_object()) co_return json::Value(f.value);
  }
  co_return std::move(*parsed);
}

json::Value command(std::string_view name, json::Object fields) {
  return json::Value(json::Object{{std::string(name), json::Value(fields)}});
}

json::Value or_null(const std::optional<std::string>& t) { return t ? v(*t) : json::Value(); }

json::Value copy(const json::Value* m) { return m != nullptr ? *m : json::Value(); }

std::string text_of(const json::Value* m) {
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string();
}

json::Value when(const json::Value* ms) {
  if (ms != nullptr && ms->is_signed()) return v(tools::iso(ms->as_signed()));
  if (ms != nullptr && ms->is_unsigned()) return v(tools::iso(static_cast<std::int64_t>(ms->as_unsigned())));
  return json::Value();
}

// One conversation row of a list page or a search hit.
json::Value conversation_row(const json::Value& row) {
  const json::Value* key = at(&row, "key");
  const json::Value* facts = at(&row, "facts");
  orvel_api::list::Key k(text_of(at(key, "account")), text_of(at(key, "id")));
  json::Value from(json::Object{{"address", copy(at(facts, "sender_address"))}, {"name", copy(at(facts, "sender"))}});
  return json::Value(json::Object{
      {"id", v(k.row_key())},
      {"account", v(k.account)},
      {"subject", copy(at(facts, "subject"))},
      {"from", from},
      {"participants", copy(at(&row, "participants"))},
      {"date", when(at(facts, "date"))},
      {"unread", copy(at(facts, "unread"))},
      {"starred", copy(at(facts, "starred"))},
      {"has_attachment", copy(at(facts, "attachment"))},
      {"message_count", copy(at(facts, "messages"))},
      {"preview", copy(at(facts, "preview"))},
      {"mailboxes", copy(at(&row, "mailboxes"))},
  });
}

json::Value box_row(const json::Value& box) {
  const json::Value* count = at(&box, "count");
  return json::Value(json::Object{{"id", copy(at(&box, "id"))},
                                  {"name", copy(at(&box, "name"))},
                                  {"account", copy(at(&box, "account"))},
                                  {"role", copy(at(&box, "role"))},
                                  {"total", copy(at(count, "total"))},
                                  {"unread", copy(at(count, "unread"))}});
}

json::Value mailboxes(const json::Value& directory) {
  json::Array boxes;
  for (std::string_view part : {"unified", "boxes"}) {
    const json::Value* list = at(&directory, part);
    if (list == nullptr || !list->is_array()) continue;
    for (const auto& b : list->as_array())
      if (!(at(&b, "hidden") && at(&b, "hidden")->is_bool() && at(&b, "hidden")->as_bool())) boxes.push_back(box_row(b));
  }
  json::Array accounts;
  if (const json::Value* list = at(&directory, "accounts"); list != nullptr && list->is_array()) {
    for (const auto& a : list->as_array()) {
      const json::Value* info = at(&a, "info");
      const json::Value* rights = at(&a, "rights");
      accounts.push_back(json::Value(json::Object{{"id", copy(at(info, "id"))},
                                                  {"name", copy(at(info, "name"))},
                                                  {"kind", copy(at(info, "kind"))},
                                                  {"address", copy(at(info, "address"))},
                                                  {"can_send", copy(at(rights, "can_send"))},
                                                  {"sync", copy(at(&a, "sync"))}}));
    }
  }
  return json::Value(json::Object{{"mailboxes", json::Value(boxes)}, {"accounts", json::Value(accounts)}});
}

// The first max_chars characters of a text, and whether it was cut.
std::pair<std::string, bool> cut(std::string_view text, std::int64_t max_chars) {
  std::size_t i = 0;
  std::int64_t n = 0;
  while (i < text.size() && n < max_chars) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    i = std::min(text.size(), i + len);
    ++n;
  }
  return {std::string(text.substr(0, i)), i < text.size()};
}

json::Value person(const json::Value* p) {
  return json::Value(json::Object{{"address", copy(at(p, "address"))}, {"name", copy(at(p, "name"))}});
}

json::Value people(const json::Value* list) {
  json::Array out;
  if (list != nullptr && list->is_array())
    for (const auto& p : list->as_array()) out.push_back(person(&p));
  return json::Value(out);
}

json::Value conversation(const orvel_api::list::Key& key, const json::Value& page, std::int64_t max_chars) {
  json::Array messages;
  if (const json::Value* list = at(&page, "messages"); list != nullptr && list->is_array()) {
    for (const auto& m : list->as_array()) {
      const json::Value* header = at(&m, "header");
      std::string whole = text_of(at(header, "text"));
      if (whole.empty()) whole = text_of(at(&m, "text"));
      auto [text, clipped] = cut(whole, max_chars);
      json::Array files;
      if (const json::Value* a = at(header, "attachments"); a != nullptr && a->is_array())
        for (const auto& f : a->as_array())
          files.push_back(json::Value(json::Object{{"name", copy(at(&f, "name"))},
                                                   {"original_name", copy(at(&f, "original_name"))},
                                                   {"part", copy(at(&f, "id"))}}));
      messages.push_back(json::Value(json::Object{{"id", copy(at(header, "id"))},
                                                  {"from", person(at(header, "from"))},
                                                  {"to", people(at(header, "to"))},
                                                  {"cc", people(at(header, "cc"))},
                                                  {"date", when(at(header, "date"))},
                                                  {"unread", copy(at(header, "unread"))},
                                                  {"text", v(text)},
                                                  {"text_cut", json::Value(clipped)},
                                                  {"attachments", json::Value(files)}}));
    }
  }
  return json::Value(json::Object{{"conversation", v(key.row_key())},
                                  {"subject", copy(at(&page, "title"))},
                                  {"earlier", copy(at(&page, "earlier"))},
                                  {"total", copy(at(&page, "total"))},
                                  {"messages", json::Value(messages)}});
}

std::string search_scope(Args& args) {
  auto account = args.text("account");
  if (account) return "@account:" + *account;
  // Everywhere, for the local index, is the unified all-mail scope.
  std::string mailbox = args.text_or("mailbox", "@everywhere");
  return mailbox == "@everywhere" ? std::string("@live") : mailbox;
}

}  // namespace

std::optional<Reader> find(std::string_view name) {
  for (const auto& r : kReaders)
    if (r.name == name) return r.reader;
  return std::nullopt;
}

std::optional<orvel_api::list::Key> conversation_of(std::string_view id) {
  if (!id.starts_with("thread:")) return std::nullopt;
  id.remove_prefix(7);
  const auto colon = id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto unescape = [](std::string_view s) -> std::optional<std::string> {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == ':' || s[i] == '/') return std::nullopt;  // only in their escaped forms
      if (s[i] != '%') {
        out.push_back(s[i]);
        continue;
      }
      const auto e = s.substr(i, 3);
      if (e == "%25") out.push_back('%');
      else if (e == "%3A") out.push_back(':');
      else if (e == "%2F") out.push_back('/');
      else return std::nullopt;
      i += 2;
    }
    return out;
  };
  auto account = unescape(id.substr(0, colon));
  auto rest = unescape(id.substr(colon + 1));
  if (!account || !rest || account->empty() || rest->empty()) return std::nullopt;
  return orvel_api::list::Key(std::move(*account), std::move(*rest));
}

namespace {

// The conversation of an account that a conversation's own id names, as a
// hook's firing gives it beside its account: the first account, in the
// directory's order, whose reader holds messages under that id.
boost::asio::awaitable<std::optional<orvel_api::list::Key>> bare_conversation(const http::Served& served,
                                                                             const std::string& id) {
  if (id.empty() || id.starts_with("thread:")) co_return std::nullopt;
  auto directory = co_await engine(served, v("Directory"));
  if (!directory) co_return std::nullopt;
  const json::Value* accounts = at(&*directory, "accounts");
  if (accounts == nullptr || !accounts->is_array()) co_return std::nullopt;
  for (const auto& a : accounts->as_array()) {
    const std::string account = text_of(at(at(&a, "info"), "id"));
    if (account.empty()) continue;
    json::Value tail = command("ReaderTail", {{"key", json::Value(json::Object{{"account", v(account)}, {"id", v(id)}})}});
    auto page = co_await engine(served, std::move(tail));
    const json::Value* messages = page ? at(&*page, "messages") : nullptr;
    if (messages != nullptr && messages->is_array() && !messages->as_array().empty())
      co_return orvel_api::list::Key(account, id);
  }
  co_return std::nullopt;
}

}  // namespace

// The person's own splits, which the engine looks a split up in first.
boost::asio::awaitable<orvel_core::Result<json::Value, std::string>> saved_splits(const std::shared_ptr<Agents>& agents) {
  if (!agents || !agents->preferences) co_return json::Value(json::Array{});
  auto splits = co_await agents->preferences->splits();
  if (!splits) co_return orvel_core::Err(splits.error());
  co_return json::to_value(*splits);
}

boost::asio::awaitable<CallResult> run(Reader reader, std::shared_ptr<const http::Served> served,
                                       std::shared_ptr<Agents> agents, tools::Caller, json::Value arguments) {
  for (const auto& r : kReaders)
    if (r.reader == reader && !tools::fits(r.name, arguments)) co_return tools::refusal(kBadArguments);
  Args args{arguments};
  json::Value saved{json::Array{}};
  if (reader == Reader::SplitCounts || reader == Reader::Conversations || reader == Reader::SearchMessages) {
    auto got = co_await saved_splits(agents);
    if (!got) co_return tools::refusal(got.error());
    saved = std::move(*got);
  }
  json::Value asked;
  std::optional<orvel_api::list::Key> key;
  std::int64_t max_chars = 8000;
  switch (reader) {
    case Reader::Mailboxes:
      asked = v("Directory");
      break;
    case Reader::SplitCounts:
      asked = command("InboxSplits", {{"mailbox", v(args.text_or("mailbox", "@inboxes"))},
                                      {"saved", saved},
                                      {"read", v("Counts")}});
      break;
    case Reader::Conversations: {
      const std::string mailbox = args.text_or("mailbox", "@inboxes");
      auto split = args.text("split");
      const bool unread = args.flag("unread_only");
      const auto limit = static_cast<std::uint64_t>(args.integer("limit", 30, 1, 200));
      auto after = args.text("cursor");
      if (args.bad) co_return tools::refusal(kBadArguments);
      if (split) {
        json::Value page(json::Object{{"split", v(*split)},
                                      {"text", v("")},
                                      {"unread_only", json::Value(unread)},
                                      {"limit", json::Value(limit)},
                                      {"after", or_null(after)}});
        asked = command("InboxSplits", {{"mailbox", v(mailbox)},
                                        {"saved", saved},
                                        {"read", json::Value(json::Object{{"Page", page}})}});
        break;
      }
      // A view page counts its section headings among its rows, so pages
      // are read on until the conversations fill the limit.
      json::Value scope = mailbox == "@inboxes"   ? v("Inboxes")
                          : mailbox == "@starred" ? v("Starred")
                                                  : json::Value(json::Object{{"Mailbox", v(mailbox)}});
      json::Array rows;
      json::Value next = or_null(after);
      json::Value total;
      for (int pages = 0; pages < 16 && rows.size() < limit; ++pages) {
        json::Value route(json::Object{{"scope", scope},
                                       {"stack", json::Value()},
                                       {"all", json::Value(false)},
                                       {"tab", json::Value()},
                                       {"more", json::Value(false)},
                                       {"open", json::Value(json::Array{})}});
        json::Value view = command("View", {{"preset", v("column")},
                                            {"route", route},
                                            {"unread_only", json::Value(unread)},
                                            {"epoch", json::Value(std::uint64_t{0})},
                                            {"after", next},
                                            {"limit", json::Value(limit - rows.size())},
                                            {"at_revision", json::Value()}});
        auto answer = co_await engine(*served, std::move(view));
        if (!answer) co_return tools::refusal(answer.error());
        total = copy(at(at(&*answer, "count"), "total"));
        if (const json::Value* list = at(&*answer, "rows"); list != nullptr && list->is_array())
          for (const auto& r : list->as_array())
            if (const json::Value* row = at(&r, "Thread")) rows.push_back(conversation_row(*row));
        next = copy(at(&*answer, "next"));
        if (next.is_null()) break;
      }
      co_return tools::ok(json::Value(
          json::Object{{"conversations", json::Value(rows)}, {"next", next}, {"total", total}}));
    }
    case Reader::SearchMail: {
      auto query = args.text("query");
      const std::string scope = search_scope(args);
      const auto limit = args.integer("limit", 30, 1, 200);
      if (!query || query->empty()) args.bad = true;
      asked = command("SearchMail", {{"text", v(query ? *query : "")},
                                     {"scope", v(scope)},
                                     {"limit", json::Value(static_cast<std::uint64_t>(limit))},
                                     {"after", or_null(args.text("cursor"))}});
      break;
    }
    case Reader::SearchMessages: {
      auto query = args.text("query");
      const std::string scope = search_scope(args);
      const auto limit = args.integer("limit", 20, 1, 50);
      if (!query || query->empty()) args.bad = true;
      asked = command("SearchMessages", {{"text", v(query ? *query : "")},
                                         {"scope", v(scope)},
                                         {"remote_hits", json::Value(json::Array{})},
                                         {"after", json::Value()},
                                         {"limit", json::Value(static_cast<std::uint64_t>(limit))},
                                         {"conversations", json::Value(false)},
                                         {"split", json::Value()},
                                         {"saved", saved}});
      break;
    }
    case Reader::Events: {
      json::Array types;
      if (const json::Value* t = at(&arguments, "types"); t != nullptr && !t->is_null()) {
        if (!t->is_array()) args.bad = true;
        else
          for (const auto& e : t->as_array()) {
            if (!e.is_string()) args.bad = true;
            else types.push_back(e);
          }
      }
      asked = command("WatchEvents", {{"after", json::Value(args.integer("after", 0, 0, INT64_MAX))},
                                      {"limit", json::Value(static_cast<std::uint64_t>(args.integer("limit", 20, 1, 100)))},
                                      {"account", or_null(args.text("account"))},
                                      {"types", json::Value(types)}});
      break;
    }
    case Reader::Conversation: {
      auto id = args.text("conversation");
      auto account = args.text("account");
      max_chars = args.integer("max_chars", 8000, 200, 50000);
      auto before = args.text("before");
      (void)args.flag("include_html");
      if (args.bad || !id) co_return tools::refusal(kBadArguments);
      // A row's id names its account; a conversation's own id, as the new
      // mail feed and a hook give it, goes with its account when one is given.
      key = conversation_of(*id);
      if (key && account && key->account != *account) co_return tools::refusal(kNoConversation);
      if (!key && account) key = orvel_api::list::Key(*account, *id);
      if (!key) key = co_await bare_conversation(*served, *id);
      if (!key) co_return tools::refusal(kNoConversation);
      json::Value k(json::Object{{"account", v(key->account)}, {"id", v(key->id)}});
      json::Value page_command =
          before ? command("ReaderEarlier", {{"key", k}, {"before", v(*before)}}) : command("ReaderTail", {{"key", k}});
      auto page = co_await engine(*served, page_command);
      if (!page) co_return tools::refusal(kNoConversation);
      // Bodies not yet fetched from the provider are fetched first, then the
      // page is read again.
      bool fetched = false;
      if (const json::Value* list = at(&*page, "messages"); list != nullptr && list->is_array()) {
        for (const auto& m : list->as_array()) {
          const json::Value* header = at(&m, "header");
          const json::Value* fetchable = at(header, "fetchable");
          const json::Value* content = at(&m, "content");
          const bool loaded = content != nullptr && content->is_string() && content->as_string() == "Loaded";
          if (loaded || fetchable == nullptr || !fetchable->is_bool() || !fetchable->as_bool()) continue;
          json::Value hydrate = command("Hydrate", {{"key", k}, {"message", copy(at(header, "id"))}});
          (void)co_await engine(*served, std::move(hydrate));
          fetched = true;
        }
      }
      if (fetched) {
        auto again = co_await engine(*served, page_command);
        if (again) page = std::move(again);
      }
      co_return tools::ok(conversation(*key, *page, max_chars));
    }
    case Reader::NewMail:
      asked = command("NewMail", {{"after", json::Value(args.integer("after", 0, 0, INT64_MAX))},
                                  {"limit", json::Value(static_cast<std::uint64_t>(args.integer("limit", 20, 1, 100)))}});
      break;
  }
  if (args.bad) co_return tools::refusal(kBadArguments);
  auto answer = co_await engine(*served, std::move(asked));
  if (!answer) {
    if (reader == Reader::Conversation) co_return tools::refusal(kNoConversation);
    co_return tools::refusal(answer.error());
  }
  const json::Value& a = *answer;
  switch (reader) {
    case Reader::Mailboxes:
      co_return tools::ok(mailboxes(a));
    case Reader::SplitCounts:
      co_return tools::ok(json::Value(json::Object{{"splits", a}}));
    case Reader::Conversations:
    case Reader::SearchMail: {
      json::Array rows;
      // A split page's rows are the rows; a search page's are its hits'.
      const bool split = at(&a, "rows") != nullptr;
      const json::Value* list = split ? at(&a, "rows") : at(&a, "hits");
      if (list != nullptr && list->is_array())
        for (const auto& r : list->as_array()) {
          const json::Value* row = split ? &r : at(&r, "row");
          if (row != nullptr) rows.push_back(conversation_row(*row));
        }
      co_return tools::ok(json::Value(json::Object{{"conversations", json::Value(rows)},
                                                   {"next", copy(at(&a, "next"))},
                                                   {"total", copy(at(&a, "total"))}}));
    }
    case Reader::Conversation:
      co_return tools::ok(conversation(*key, a, max_chars));
    case Reader::SearchMessages:
    case Reader::Events:
    case Reader::NewMail:
      co_return tools::ok(a);
  }
  co_return tools::ok(a);
}

}  // namespace orvel_server::agents::reading
