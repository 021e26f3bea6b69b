// The dispatcher holds every tool's callers to the input schema the tool list
// publishes for it, after the tool's own checks and before it does anything.

#include "orvel_server/agents/call.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/agents/schema.hpp"
#include "orvel_server/agents/tools.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/hub/hub_testing.hpp"

namespace orvel_server::agents::call_test {
namespace {

namespace json = orvel_core::json;

constexpr std::string_view kBadArguments = "Tovra couldn't do that with these arguments.";
constexpr std::size_t kRefusals = 1000000;

const tools::Caller kAllowed{"claude-code", "Claude Code"};

// The engine refuses every command as full, so a tool that gets as far as
// asking answers at once, and the asks are counted.
struct Rigs {
  hub::testing::Rig hub;
  http::testing::ServedRig front;
  std::shared_ptr<Agents> agents;

  Rigs() {
    front.served->hub = std::make_shared<hub::Hub>(*hub.hub);
    agents = Agents::make(front.dir.path() / "profile");
    (void)agents->clients.seen("claude-code");
    (void)agents->clients.seen("zed");
    EXPECT_TRUE(agents->clients.set("claude-code", Tier::Manage, true));
    EXPECT_TRUE(agents->clients.set("claude-code", Tier::Send, true));
    std::lock_guard held(hub.script->m);
    hub.script->refuse_full = kRefusals;
  }

  std::size_t asks() {
    std::lock_guard held(hub.script->m);
    return kRefusals - hub.script->refuse_full;
  }

  // "ok", "refusal: <text>" or "call failure: <text>".
  std::string answer(const tools::Caller& caller, std::string_view name, const json::Value& arguments) {
    std::shared_ptr<const http::Served> served = front.served;
    const std::string tool(name);
    const json::Value args = arguments;
    auto r = hub.rt->block_on(tools::call(served, agents, caller, tool, args));
    if (!r) return "call failure: " + r.error().message;
    const json::Value* error = r->find("isError");
    if (error == nullptr || !error->is_bool() || !error->as_bool()) return "ok";
    return "refusal: " + std::string(r->find("content")->as_array().begin()->find("text")->as_string());
  }
};

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}

// A text each known pattern accepts.
std::string patterned(std::string_view pattern) {
  if (pattern == "^[0-9a-f]{16}$") return "0123456789abcdef";
  if (pattern == "^s_[0-9a-f]{16}$") return "s_0123456789abcdef";
  if (pattern == "^[^\\s@]+@[^\\s@]+$") return "a@b";
  if (pattern == "^s[1-9][0-9]{0,17}$") return "s1";
  return "a";
}

// The plainest value a schema accepts: objects with their required members
// only, arrays as short as allowed, the first of an enumeration.
json::Value sample(const json::Value& schema) {
  if (!schema.is_object()) return json::Value();
  if (const json::Value* c = member(schema, "const")) return *c;
  if (const json::Value* e = member(schema, "enum"); e != nullptr && e->is_array() && !e->as_array().empty())
    return *e->as_array().begin();
  std::string type;
  if (const json::Value* t = member(schema, "type")) {
    if (t->is_string()) type = std::string(t->as_string());
    if (t->is_array() && !t->as_array().empty() && t->as_array().begin()->is_string())
      type = std::string(t->as_array().begin()->as_string());
  }
  if (type.empty()) {
    for (std::string_view choice : {"oneOf", "anyOf"})
      if (const json::Value* subs = member(schema, choice); subs != nullptr && subs->is_array() && !subs->as_array().empty())
        return sample(*subs->as_array().begin());
    if (member(schema, "properties") == nullptr) return json::Value();
    type = "object";
  }
  auto bound = [&](std::string_view key) -> std::optional<std::int64_t> {
    const json::Value* b = member(schema, key);
    if (b == nullptr) return std::nullopt;
    if (b->is_unsigned()) return static_cast<std::int64_t>(b->as_unsigned());
    if (b->is_signed()) return b->as_signed();
    return std::nullopt;
  };
  if (type == "string") {
    if (const json::Value* p = member(schema, "pattern"); p != nullptr && p->is_string()) return json::Value(patterned(p->as_string()));
    return json::Value(std::string(static_cast<std::size_t>(std::max<std::int64_t>(bound("minLength").value_or(1), 1)), 'a'));
  }
  if (type == "integer" || type == "number") {
    std::int64_t n = bound("minimum").value_or(1);
    if (auto most = bound("maximum"); most && *most < n) n = *most;
    return n >= 0 ? json::Value(static_cast<std::uint64_t>(n)) : json::Value(n);
  }
  if (type == "boolean") return json::Value(true);
  if (type == "array") {
    json::Array items;
    const json::Value* each = member(schema, "items");
    for (std::int64_t i = 0; i < bound("minItems").value_or(0); ++i) {
      json::Value item = each != nullptr ? sample(*each) : json::Value();
      if (item.is_string()) item = json::Value(std::string(item.as_string()) + std::to_string(i));
      items.push_back(std::move(item));
    }
    return json::Value(items);
  }
  if (type == "object") {
    std::vector<std::string> required;
    auto add = [&](const json::Value* list) {
      if (list == nullptr || !list->is_array()) return;
      for (const auto& n : list->as_array())
        if (n.is_string()) required.emplace_back(n.as_string());
    };
    add(member(schema, "required"));
    if (const json::Value* subs = member(schema, "oneOf"); subs != nullptr && subs->is_array() && !subs->as_array().empty())
      add(member(*subs->as_array().begin(), "required"));
    const json::Value* properties = member(schema, "properties");
    json::Object members;
    for (const auto& name : required) {
      const json::Value* property = properties != nullptr ? member(*properties, name) : nullptr;
      members.push_back({name, property != nullptr ? sample(*property) : json::Value()});
    }
    return json::Value(members);
  }
  return json::Value();
}

bool reading_tool(std::string_view name) {
  for (std::string_view r : {"list_mailboxes", "split_counts", "list_conversations", "search_mail", "search_messages",
                             "events_list", "read_conversation", "new_mail"})
    if (r == name) return true;
  return false;
}

// How each tool answers arguments that do not fit its schema: the reading
// tools with their refusal for bad arguments, the write tools, status and
// service with a refusal naming the tool, every other tool with a call failure
// naming it.
std::string bad_arguments(std::string_view name) {
  if (reading_tool(name)) return "refusal: " + std::string(kBadArguments);
  // The setters of the hooks and actions files read the arguments as the
  // file's own reader does, member by member.
  if (name == "set_hooks") return R"(call failure: hooks.json has no "undeclared"; it takes "hooks".)";
  if (name == "set_actions") return R"(call failure: actions.json has no "undeclared"; it takes "actions".)";
  for (std::string_view r : {"update_conversations", "undo", "write_draft", "send_draft", "undo_send", "status", "service"})
    if (r == name) return "refusal: " + tools::invalid_arguments(name);
  return "call failure: " + tools::invalid_arguments(name);
}

json::Value with(json::Value object, std::string_view key, json::Value value) {
  json::Object members;
  if (object.is_object())
    for (const auto& f : object.as_object()) members.push_back({std::string(f.key), f.value});
  members.push_back({std::string(key), std::move(value)});
  return json::Value(members);
}

TEST(ToolArguments, EveryListedToolRefusesAMemberItsSchemaDoesNotDeclare) {
  Rigs rigs;
  // Arguments that fit the schema and also pass the tool's own checks of what
  // they mean, where a plain sample would not.
  const std::vector<std::pair<std::string_view, std::string_view>> fitting = {
      {"run_command", R"({"command":"Directory"})"},
      {"service", R"({"method":"GET","path":"/api/mesh"})"},
  };
  std::set<std::string> seen;
  std::size_t checked = 0;
  for (const auto& definition : tools::list()) {
    const std::string name(definition.find("name")->as_string());
    // The dispatcher runs the first tool of a name.
    if (!seen.insert(name).second) continue;
    const json::Value& schema = *definition.find("inputSchema");
    json::Value arguments = sample(schema);
    for (const auto& [tool, text] : fitting)
      if (tool == name) arguments = parse(text);
    ASSERT_TRUE(catalog::matches_schema(arguments, schema)) << name << ": " << json::to_text(arguments);
    const json::Value extra = with(arguments, "undeclared", json::Value(true));
    ASSERT_FALSE(catalog::matches_schema(extra, schema)) << name;
    const std::size_t before = rigs.asks();
    EXPECT_EQ(rigs.answer(kAllowed, name, extra), bad_arguments(name)) << json::to_text(extra);
    EXPECT_EQ(rigs.asks(), before) << name << " asked the engine";
    ++checked;
  }
  EXPECT_GT(checked, 100u);
}

TEST(ToolArguments, EnumerationsTypesAndMembersOfTheToolsOutsideTheControlTable) {
  struct Case {
    std::string_view tool;
    std::string_view arguments;
    std::string answer;  // empty: the tool's answer for arguments off its schema
  };
  const std::vector<Case> cases = {
      // The reading tools.
      {"list_mailboxes", R"({"mailbox":"@inboxes"})", ""},
      {"split_counts", R"({"mailbox":5})", ""},
      {"split_counts", R"({"split":"feed"})", ""},
      {"list_conversations", R"({"unread_only":"yes"})", ""},
      {"list_conversations", R"({"limit":201})", ""},
      {"list_conversations", R"({"page":2})", ""},
      {"search_mail", R"({"query":"lunch","remote":"yes"})", ""},
      {"search_mail", R"({"query":"lunch","scope":"@inboxes"})", ""},
      {"search_mail", R"({"query":""})", ""},
      {"search_messages", R"({"query":"lunch","limit":51})", ""},
      {"search_messages", R"({"query":"lunch","mailbox":7})", ""},
      {"search_messages", R"({"query":"lunch","split":"feed"})", ""},
      {"events_list", R"({"types":["message.gone"]})", ""},
      {"events_list", R"({"types":"message.new"})", ""},
      {"events_list", R"({"after":"1"})", ""},
      {"events_list", R"({"kinds":["message.new"]})", ""},
      {"read_conversation", R"({"conversation":"thread:a:b","include_html":"no"})", ""},
      {"read_conversation", R"({"conversation":"thread:a:b","max_chars":"8000"})", ""},
      {"read_conversation", R"({"conversation":"thread:a:b","message":"m1"})", ""},
      {"read_conversation", R"({"conversation":"T7","account":""})", ""},
      {"new_mail", R"({"limit":"5"})", ""},
      {"new_mail", R"({"since":0})", ""},
      // The write tools keep their own words for what they read themselves.
      {"update_conversations", R"({"action":"burn","conversations":["a"]})",
       "refusal: action must be one of done, inbox, read, unread, star, unstar, trash, spam, not_spam, untrash, "
       "add_label, remove_label or move."},
      {"update_conversations", R"({"action":"done","conversations":["a"],"dry_run":"no"})",
       "refusal: dry_run must be true or false."},
      {"update_conversations", R"({"action":"done","conversations":["a"],"every":true})", ""},
      {"update_conversations", R"({"action":"done","conversations":[""]})", ""},
      {"undo", R"({"operation":"7"})", "refusal: operation must be a whole number."},
      {"undo", R"({"operation":7,"account":"work"})", ""},
      {"write_draft", R"({"body":"Hi","reply_to":"m1","mode":"answer"})",
       "refusal: mode must be reply, reply_all or forward."},
      {"write_draft", R"({"body":"Hi","to":"a@b"})", "refusal: to must be an array of strings."},
      {"write_draft", R"({"body":"Hi","signature":"Ann"})", ""},
      {"write_draft", R"({"body":"Hi","reply_to":""})", ""},
      {"send_draft", R"({"draft":"d1","revision":"1"})", "refusal: revision must be a whole number."},
      {"send_draft", R"({"draft":"d1","revision":1,"at":"now"})", ""},
      {"undo_send", R"({"operation":3,"confirm":true})", ""},
      // The setup, sign-in, hook and action tools.
      {"status", R"({"verbose":true})", ""},
      {"run_command", R"({"command":5})",
       "call failure: command must be a command's name, or an object with one key: the command's name"},
      {"run_command", R"({"command":"Directory","confirm":"yes"})", ""},
      {"run_command", R"({"command":"Directory","why":"to see"})", ""},
      {"service", R"({"method":"PATCH","path":"/api/mesh"})", "refusal: Tovra doesn't let agents use that."},
      {"service", R"({"method":"GET","path":"/api/mesh","body":[1]})", ""},
      {"service", R"({"method":"GET","path":"/api/mesh","query":"all"})", ""},
      {"add_account", R"({"kind":"yahoo"})", "call failure: kind must be google or microsoft."},
      {"add_account", R"({"kind":"microsoft","app_id":5})", "call failure: app_id must be a string."},
      {"add_account", R"({"kind":"google","region":"eu"})", ""},
      {"add_account", R"({"kind":"microsoft","app_id":"0123456789012345678901234567890123456"})", ""},
      {"sign_in_status", R"({"request":"1"})", "call failure: request must be a whole number."},
      {"sign_in_status", R"({"request":1,"wait":true})", ""},
      {"list_hooks", R"({"all":true})", ""},
      {"set_hooks", R"({"hooks":[],"confirm":true,"undeclared":"tidy"})", ""},
      {"list_actions", R"({"all":true})", ""},
      {"set_actions", R"({"actions":[],"confirm":true,"undeclared":"tidy"})", ""},
  };
  Rigs rigs;
  for (const auto& c : cases) {
    const std::size_t before = rigs.asks();
    EXPECT_EQ(rigs.answer(kAllowed, c.tool, parse(c.arguments)), c.answer.empty() ? bad_arguments(c.tool) : c.answer)
        << c.tool << " " << c.arguments;
    EXPECT_EQ(rigs.asks(), before) << c.tool << " " << c.arguments << " asked the engine";
  }
}

TEST(ToolArguments, TheToolsOwnRefusalsComeBeforeTheSchema) {
  Rigs rigs;
  // Each of these is also off its tool's schema.
  EXPECT_EQ(rigs.answer(kAllowed, "set_hooks", parse(R"({"hooks":[],"confirm":"true","why":"tidy"})")),
            "refusal: Set confirm to true to replace the collection.");
  EXPECT_EQ(rigs.answer(kAllowed, "set_actions", parse(R"({"actions":[{"id":"x"}],"confirm":true,"why":"tidy"})")),
            "refusal: Installing executable hooks and actions requires the person's local configuration.");
  EXPECT_EQ(rigs.answer(kAllowed, "run_command", parse(R"({"command":{"Remove":{"account":"work"}},"confirm":"true"})")),
            "refusal: Set confirm to true to make this change. Nothing was changed.");
  EXPECT_EQ(rigs.answer(kAllowed, "service", parse(R"({"method":"DELETE","path":"/api/devices/d1","confirm":"yes"})")),
            "refusal: Set confirm to true to change this setting. Nothing was changed.");
  EXPECT_EQ(rigs.answer(kAllowed, "update_conversations", parse(R"({"action":"trash","conversations":["a"],"every":1})")),
            "refusal: Set confirm to true to make this change. Nothing was changed.");
  // A client without the right is told so whatever it passed.
  const tools::Caller reader{"zed", "Zed"};
  EXPECT_TRUE(rigs.answer(reader, "send_draft", parse(R"({"draft":"d1","revision":1,"at":"now"})"))
                  .starts_with("refusal: Sending is off for Zed"));
  EXPECT_TRUE(rigs.answer(reader, "set_hooks", parse(R"({"hooks":[],"confirm":true,"why":"tidy"})"))
                  .starts_with("refusal: Changing the setup is off for Zed"));
  EXPECT_TRUE(rigs.answer(reader, "add_account", parse(R"({"kind":"google","region":"eu"})"))
                  .starts_with("refusal: Changing the setup is off for Zed"));
  EXPECT_EQ(rigs.asks(), 0u);
}

TEST(ToolArguments, ArgumentsThatFitGoOnToTheEngine) {
  Rigs rigs;
  const std::string full = "refusal: " + tools::fault_words(orvel_api::fault::Fault(orvel_api::fault::Fault::Full{}));
  const std::vector<std::pair<std::string_view, std::string_view>> fitting = {
      {"list_mailboxes", "{}"},
      {"search_mail", R"({"query":"lunch","remote":true,"mailbox":"@everywhere","cursor":"c1","limit":5})"},
      {"events_list", R"({"types":["message.new","send.failed"],"account":"work","after":0,"limit":100})"},
      {"new_mail", R"({"after":3,"limit":1})"},
      {"undo", R"({"operation":-7})"},
      {"status", "{}"},
      {"run_command", R"({"command":"Directory","confirm":false})"},
  };
  for (const auto& [tool, arguments] : fitting) {
    const std::size_t before = rigs.asks();
    EXPECT_EQ(rigs.answer(kAllowed, tool, parse(arguments)), full) << tool << " " << arguments;
    EXPECT_EQ(rigs.asks(), before + 1) << tool;
  }
}

}  // namespace
}  // namespace orvel_server::agents::call_test
