#include "orvel_server/agents/tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/catalog.hpp"
#include "orvel_server/agents/controls.hpp"
#include "orvel_server/agents/schema.hpp"

namespace agent_tools_test {

namespace json = orvel_core::json;
namespace agents = orvel_server::agents;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

std::string name_of(const json::Value& d) { return std::string(d.find("name")->as_string()); }

const json::Value& entry(const std::vector<json::Value>& list, std::string_view name) {
  for (const auto& d : list)
    if (name_of(d) == name) return d;
  ADD_FAILURE() << "no tool " << name;
  static const json::Value none;
  return none;
}

TEST(AgentTools, CatalogOrder) {
  const auto list = agents::tools::list();
  std::vector<std::string> names;
  for (const auto& d : list) names.push_back(name_of(d));
  const std::vector<std::string> head = {
      "list_mailboxes", "split_counts", "list_conversations", "search_mail", "search_messages", "events_list",
      "read_conversation", "new_mail", "update_conversations", "undo", "write_draft", "send_draft", "undo_send",
      "status", "run_command", "service", "add_account", "sign_in_status", "list_hooks", "set_hooks",
      "list_actions", "set_actions"};
  ASSERT_GE(names.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + static_cast<long>(head.size())), head);
  // Then one definition per control row, in table order.
  const auto& table = agents::catalog::commands();
  ASSERT_EQ(names.size(), head.size() + table.size());
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(names[head.size() + i], table[i].name);
  // The nine desktop rows come before the catalog's own sixteen, which end it.
  const std::vector<std::string> own = {
      "feedback_draft", "issue_url", "list_sign_in_clients", "list_outgoing", "cancel_scheduled_send",
      "browse_files", "list_views", "get_pinned_labels", "set_pinned_labels", "open_split", "read_attachment",
      "parse_rule", "move_google_account", "set_imap_identity", "list_nearby_servers", "set_preferred_server"};
  const auto additional = agents::catalog::additional();
  ASSERT_EQ(additional.size(), 16u);
  for (std::size_t i = 0; i < own.size(); ++i) {
    EXPECT_EQ(additional[i].name, own[i]);
    EXPECT_EQ(names[names.size() - own.size() + i], own[i]);
  }
  const std::vector<std::string> desktop = {
      "get_system_settings", "set_open_at_login", "request_default_mail_app", "latest_sign_in", "reset_appearance",
      "current_view", "current_mailbox", "open_mailbox", "sign_in_again"};
  auto at = std::find(names.begin(), names.end(), "get_system_settings");
  ASSERT_NE(at, names.end());
  EXPECT_EQ(std::vector<std::string>(at, at + static_cast<long>(desktop.size())), desktop);
  // The table is built once.
  EXPECT_EQ(&agents::catalog::commands(), &table);
  EXPECT_EQ(agents::command_catalog(), list);
}

TEST(AgentTools, EveryEntryIsWhole) {
  const auto list = agents::tools::list();
  std::set<std::string> names;
  for (const auto& d : list) {
    const std::string name = name_of(d);
    SCOPED_TRACE(name);
    EXPECT_TRUE(names.insert(name).second) << "repeated";
    for (std::string_view key : {"name", "title", "description", "x-tovra-group", "x-tovra-tier"}) {
      ASSERT_NE(d.find(key), nullptr) << key;
      EXPECT_TRUE(d.find(key)->is_string()) << key;
    }
    ASSERT_NE(d.find("annotations"), nullptr);
    EXPECT_TRUE(d.find("annotations")->is_object());
    const json::Value* schema = d.find("inputSchema");
    ASSERT_NE(schema, nullptr);
    ASSERT_TRUE(schema->is_object());
    EXPECT_EQ(schema->find("type")->as_string(), "object");
    ASSERT_NE(schema->find("properties"), nullptr);
    EXPECT_TRUE(schema->find("properties")->is_object());
    EXPECT_FALSE(schema->find("additionalProperties")->as_bool());
    if (const json::Value* required = schema->find("required")) {
      ASSERT_TRUE(required->is_array());
      for (const auto& r : required->as_array())
        EXPECT_NE(schema->find("properties")->find(r.as_string()), nullptr) << r.as_string();
    }
    const std::set<std::string_view> tiers = {"read", "organize", "send", "manage", "per-operation"};
    EXPECT_TRUE(tiers.contains(d.find("x-tovra-tier")->as_string()));
  }
  // Every control row's schema holds a required list.
  for (const auto& row : agents::catalog::commands()) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(row.schema.find("required"), nullptr);
    EXPECT_TRUE(row.schema.find("required")->is_array());
  }
}

TEST(AgentTools, DefinitionsFieldByField) {
  const auto list = agents::tools::list();
  struct Case {
    std::string name, definition;
  };
  const std::vector<Case> cases = {
      {"list_mailboxes",
       R"({"annotations":{"openWorldHint":false,"readOnlyHint":true},"description":"The mailboxes here and the id list_conversations takes: the unified ones (@inboxes, @starred, @sent and the rest) first, then each account's. Each account says what it may do.","inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"list_mailboxes","title":"List mailboxes","x-tovra-group":"Mail","x-tovra-tier":"read"})"},
      {"reset_appearance",
       R"({"annotations":{"destructiveHint":true,"readOnlyHint":false},"description":"Restore Tovra's appearance defaults in the open desktop.","inputSchema":{"additionalProperties":false,"properties":{"confirm":{"const":true,"description":"Explicitly confirm this destructive change.","type":"boolean"}},"required":["confirm"],"type":"object"},"name":"reset_appearance","title":"reset appearance","x-tovra-group":"Appearance","x-tovra-tier":"manage"})"},
      {"set_hooks",
       R"({"annotations":{"destructiveHint":true,"openWorldHint":true,"readOnlyHint":false},"description":"Clear the configured hooks on this computer. Installing executable automation requires the owner's local configuration.","inputSchema":{"additionalProperties":false,"properties":{"confirm":{"const":true,"description":"Replace the complete collection.","type":"boolean"},"hooks":{"description":"An empty collection.","maxItems":0,"type":"array"}},"required":["hooks","confirm"],"type":"object"},"name":"set_hooks","title":"Set hooks","x-tovra-group":"Agents","x-tovra-tier":"manage"})"},
      {"set_actions",
       R"({"annotations":{"destructiveHint":true,"openWorldHint":true,"readOnlyHint":false},"description":"Clear the configured actions on this computer. Installing executable automation requires the owner's local configuration.","inputSchema":{"additionalProperties":false,"properties":{"actions":{"description":"An empty collection.","maxItems":0,"type":"array"},"confirm":{"const":true,"description":"Replace the complete collection.","type":"boolean"}},"required":["actions","confirm"],"type":"object"},"name":"set_actions","title":"Set actions","x-tovra-group":"Agents","x-tovra-tier":"manage"})"},
      {"open_mailbox",
       R"({"annotations":{"destructiveHint":false,"readOnlyHint":false},"description":"Show a mailbox in the open desktop. Use an id from list_mailboxes.","inputSchema":{"additionalProperties":false,"properties":{"mailbox":{"maxLength":512,"minLength":1,"type":"string"}},"required":["mailbox"],"type":"object"},"name":"open_mailbox","title":"open mailbox","x-tovra-group":"Views","x-tovra-tier":"manage"})"},
      {"undo",
       R"({"annotations":{"destructiveHint":false,"openWorldHint":false,"readOnlyHint":false},"description":"Takes back one change, by the operation number that update_conversations answered.","inputSchema":{"additionalProperties":false,"properties":{"operation":{"description":"The operation to take back.","type":"integer"}},"required":["operation"],"type":"object"},"name":"undo","title":"Undo a change","x-tovra-group":"Mail","x-tovra-tier":"organize"})"},
      {"set_preferred_server",
       R"({"annotations":{"destructiveHint":false,"readOnlyHint":false},"description":"Choose this account's preferred server, or restore automatic selection with null.","inputSchema":{"additionalProperties":false,"properties":{"account":{"pattern":"^[A-Za-z0-9][A-Za-z0-9_.:@-]{0,127}$","type":"string"},"server":{"pattern":"^s_[0-9a-f]{16}$","type":["string","null"]}},"required":["account","server"],"type":"object"},"name":"set_preferred_server","title":"set preferred server","x-tovra-group":"Servers","x-tovra-tier":"manage"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::render(entry(list, c.name)), json::render(parse(c.definition)));
  }
}

TEST(AgentTools, GroupsTiersAndSchemas) {
  const auto list = agents::tools::list();
  struct Case {
    std::string name, group, tier;
  };
  const std::vector<Case> cases = {
      {"search_mail", "Mail", "read"},        {"new_mail", "Mail", "read"},
      {"update_conversations", "Mail", "organize"}, {"send_draft", "Mail", "send"},
      {"status", "General", "read"},          {"run_command", "Advanced", "per-operation"},
      {"service", "Advanced", "per-operation"}, {"add_account", "Accounts", "manage"},
      {"sign_in_status", "Accounts", "read"}, {"list_actions", "Agents", "read"},
      {"cancel_scheduled_send", "Mail", "organize"}, {"current_view", "Views", "read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& d = entry(list, c.name);
    EXPECT_EQ(d.find("x-tovra-group")->as_string(), c.group);
    EXPECT_EQ(d.find("x-tovra-tier")->as_string(), c.tier);
  }
  // The fixed texts keep their exact lengths.
  EXPECT_EQ(entry(list, "run_command").find("description")->as_string().size(), 397u);
  EXPECT_EQ(entry(list, "service").find("description")->as_string().size(), 426u);
  EXPECT_EQ(entry(list, "status").find("description")->as_string().size(), 131u);
  // update_conversations offers confirm without requiring it.
  const auto& update = *entry(list, "update_conversations").find("inputSchema");
  EXPECT_EQ(json::render(*update.find("properties")->find("confirm")),
            R"({"description":"Required true to move conversations to Trash.","type":"boolean"})");
  EXPECT_EQ(json::render(*update.find("required")), R"(["action"])");
  EXPECT_EQ(update.find("properties")->as_object().size(), 10u);
  EXPECT_EQ(update.find("properties")->find("action")->find("enum")->as_array().size(), 13u);
  // The two search tools differ only in their limits.
  struct Limit {
    std::string name;
    std::uint64_t most, fallback;
  };
  for (const Limit& l : {Limit{"search_mail", 200, 30}, Limit{"search_messages", 50, 20}}) {
    SCOPED_TRACE(l.name);
    const auto& schema = *entry(list, l.name).find("inputSchema");
    const auto& limit = *schema.find("properties")->find("limit");
    EXPECT_EQ(limit.find("maximum")->as_unsigned(), l.most);
    EXPECT_EQ(limit.find("default")->as_unsigned(), l.fallback);
    EXPECT_EQ(limit.find("minimum")->as_unsigned(), 1u);
    EXPECT_EQ(json::render(*schema.find("required")), R"(["query"])");
    EXPECT_EQ(schema.find("properties")->find("split"), nullptr);
  }
  EXPECT_EQ(json::render(agents::tools::search_schema(200, 30)),
            json::render(*entry(list, "search_mail").find("inputSchema")));
  // Only three reading tools have a required list.
  for (std::string_view name : {"list_mailboxes", "split_counts", "list_conversations", "events_list", "new_mail"})
    EXPECT_EQ(entry(list, name).find("inputSchema")->find("required"), nullptr) << name;
  EXPECT_EQ(json::render(*entry(list, "read_conversation").find("inputSchema")->find("required")),
            R"(["conversation"])");
  // readOnlyHint follows the tier alone.
  for (const auto& row : agents::catalog::commands()) {
    SCOPED_TRACE(row.name);
    const auto& d = entry(list, row.name);
    EXPECT_EQ(d.find("annotations")->find("readOnlyHint")->as_bool(), row.tier == agents::Tier::Read);
    EXPECT_EQ(d.find("annotations")->find("destructiveHint")->as_bool(), row.destructive);
  }
}

TEST(AgentTools, DefinitionOfARow) {
  struct Case {
    std::string name, properties;
    std::vector<std::string_view> required;
    bool destructive;
    std::string schema;
  };
  const std::vector<Case> cases = {
      {"already_requires_confirm", R"({"confirm":{"type":"string"}})", {"confirm"}, true,
       R"({"additionalProperties":false,"properties":{"confirm":{"const":true,"description":"Explicitly confirm this destructive change.","type":"boolean"}},"required":["confirm"],"type":"object"})"},
      {"keeps_others", R"({"value":{"type":"integer"}})", {"value"}, true,
       R"({"additionalProperties":false,"properties":{"confirm":{"const":true,"description":"Explicitly confirm this destructive change.","type":"boolean"},"value":{"type":"integer"}},"required":["value","confirm"],"type":"object"})"},
      {"plain", R"({"value":{"type":"integer"}})", {}, false,
       R"({"additionalProperties":false,"properties":{"value":{"type":"integer"}},"required":[],"type":"object"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agents::catalog::Spec row{agents::catalog::object(parse(c.properties), c.required), "G", c.name, "d",
                              agents::Tier::Organize, c.destructive};
    const json::Value before = row.schema;
    const json::Value once = agents::catalog::definition(row);
    EXPECT_EQ(json::render(*once.find("inputSchema")), c.schema);
    EXPECT_EQ(agents::catalog::definition(row), once);
    EXPECT_EQ(row.schema, before);
  }
  agents::catalog::Spec named{agents::catalog::object(parse("{}"), {}), "G", "Get2_X_y", "d", agents::Tier::Read,
                              false};
  EXPECT_EQ(agents::catalog::definition(named).find("title")->as_string(), "Get2 X y");
  named.name = "plain";
  EXPECT_EQ(agents::catalog::definition(named).find("title")->as_string(), "plain");
}

TEST(AgentTools, PreferenceRows) {
  const auto& table = agents::catalog::commands();
  ASSERT_GE(table.size(), 44u);
  // A get_ and a set_ row per key; the theme rows stand after set_theme.
  const std::vector<std::string_view> keys = {
      "notify", "badge", "keep_running", "spellcheck", "appearance", "theme", "accent", "text_size",
      "done_after_copy", "morning_brief", "reader", "open_motion", "contact_pictures", "gravatar", "density",
      "bundles", "splits", "tab", "nav_hidden", "signatures", "snippets"};
  std::vector<std::string> expected;
  for (auto k : keys) {
    expected.push_back("get_" + std::string(k));
    expected.push_back("set_" + std::string(k));
    if (k == "theme") {
      expected.push_back("list_themes");
      expected.push_back("install_theme");
    }
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    const auto& row = table[i];
    EXPECT_EQ(row.name, expected[i]);
    const bool setter = row.name.starts_with("set_") || row.name == "install_theme";
    EXPECT_EQ(row.tier, setter ? agents::Tier::Manage : agents::Tier::Read);
    EXPECT_EQ(row.destructive, row.name == "set_splits" || row.name == "set_signatures" || row.name == "set_snippets");
    if (row.name.starts_with("set_")) {
      EXPECT_EQ(json::render(*row.schema.find("required")), R"(["value"])");
    }
  }
  const auto list = agents::tools::list();
  EXPECT_EQ(json::render(entry(list, "set_tab")),
            json::render(parse(
                R"({"annotations":{"destructiveHint":false,"readOnlyHint":false},"description":"Sets the built-in inbox tab on screen.","inputSchema":{"additionalProperties":false,"properties":{"value":{"description":"Null when no built-in tab is on screen.","enum":["important","feed","other",null],"type":["string","null"]}},"required":["value"],"type":"object"},"name":"set_tab","title":"set tab","x-tovra-group":"Views","x-tovra-tier":"manage"})")));
  EXPECT_EQ(json::render(*entry(list, "set_splits").find("inputSchema")->find("required")), R"(["value","confirm"])");
  EXPECT_EQ(entry(list, "get_snippets").find("x-tovra-group")->as_string(), "Snippets");
  EXPECT_EQ(json::render(*entry(list, "install_theme").find("inputSchema")->find("required")), R"(["id","theme"])");
}

TEST(AgentTools, ThemeColoursComeFromTheThemeFileSchema) {
  EXPECT_EQ(json::render(agents::preference_controls::theme_file_schema("dark")),
            json::render(parse(R"({"additionalProperties":{"maxLength":64,"minLength":1,"type":"string"},)"
                               R"("description":"Tokens to set in dark mode, each a colour: #rrggbb, #rrggbbaa or oklch(L C H).",)"
                               R"("maxProperties":27,"type":"object"})")));
  const auto list = agents::tools::list();
  const json::Value& theme = *entry(list, "install_theme").find("inputSchema")->find("properties")->find("theme");
  EXPECT_EQ(json::render(*theme.find("required")), R"(["name"])");
  const json::Value& colours = *theme.find("properties");
  for (std::string_view mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    ASSERT_NE(colours.find(mode), nullptr);
    EXPECT_EQ(json::render(*colours.find(mode)), json::render(agents::preference_controls::theme_file_schema(mode)));
  }
  std::vector<std::string> names;
  for (const auto& f : colours.as_object()) names.emplace_back(f.key);
  EXPECT_EQ(names, (std::vector<std::string>{"accent", "dark", "extends", "light", "name"}));
}

TEST(AgentTools, ComposeAndMessageRows) {
  const auto& table = agents::catalog::commands();
  std::vector<std::string> names;
  for (const auto& r : table) names.emplace_back(r.name);
  // The compose rows stand just before the desktop rows, the message rows
  // just after them.
  auto desktop = std::find(names.begin(), names.end(), "get_system_settings");
  ASSERT_NE(desktop, names.end());
  ASSERT_GE(desktop - names.begin(), 4);
  EXPECT_EQ(std::vector<std::string>(desktop - 4, desktop),
            (std::vector<std::string>{"send_email", "attach_bytes", "attach_file", "discard_draft"}));
  auto after = std::find(names.begin(), names.end(), "sign_in_again");
  ASSERT_NE(after, names.end());
  ++after;
  ASSERT_GE(names.end() - after, 6);
  EXPECT_EQ(std::vector<std::string>(after, after + 6),
            (std::vector<std::string>{"read_message", "list_message_links", "save_message_eml", "save_attachments",
                                      "list_identities", "send_status"}));
  struct Case {
    std::string_view name;
    agents::Tier tier;
    bool destructive;
    std::string_view required;
  };
  using T = agents::Tier;
  const Case cases[] = {
      {"send_email", T::Send, false, R"(["body"])"},
      {"attach_bytes", T::Organize, false, R"(["draft","name","bytes"])"},
      {"attach_file", T::Organize, false, R"(["draft","path"])"},
      {"discard_draft", T::Organize, true, R"(["draft","revision"])"},
      {"read_message", T::Read, false, R"(["conversation","message"])"},
      {"list_message_links", T::Read, false, R"(["conversation","message"])"},
      {"save_message_eml", T::Organize, false, R"(["conversation","message"])"},
      {"save_attachments", T::Organize, false, R"(["conversation","message"])"},
      {"list_identities", T::Read, false, "[]"},
      {"send_status", T::Read, false, R"(["operation"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = std::find_if(table.begin(), table.end(), [&](const auto& r) { return r.name == c.name; });
    ASSERT_NE(row, table.end());
    EXPECT_EQ(row->group, "Mail");
    EXPECT_EQ(row->tier, c.tier);
    EXPECT_EQ(row->destructive, c.destructive);
    EXPECT_EQ(json::render(*row->schema.find("required")), c.required);
    EXPECT_FALSE(row->schema.find("additionalProperties")->as_bool());
  }
  EXPECT_EQ(json::render(*agents::catalog::definition(*std::find_if(table.begin(), table.end(), [](const auto& r) {
                           return r.name == "discard_draft";
                         })).find("inputSchema")->find("required")),
            R"(["draft","revision","confirm"])");
}

TEST(AgentTools, SetupRows) {
  const auto& table = agents::catalog::commands();
  struct Case {
    std::string_view name, group;
    agents::Tier tier;
    bool destructive;
  };
  using T = agents::Tier;
  const std::vector<Case> cases = {
      {"list_rules", "Rules", T::Read, false},          {"dry_run_rule", "Rules", T::Read, false},
      {"put_rule", "Rules", T::Manage, false},          {"delete_rule", "Rules", T::Manage, true},
      {"run_rule", "Rules", T::Manage, true},           {"undo_rule_run", "Rules", T::Manage, false},
      {"block_sender", "Senders", T::Manage, false},    {"unblock_sender", "Senders", T::Manage, false},
      {"list_image_senders", "Senders", T::Read, false}, {"allow_images", "Senders", T::Manage, false},
      {"forbid_images", "Senders", T::Manage, false},   {"morvane_status", "Morvane", T::Read, false},
      {"connect_morvane", "Morvane", T::Manage, false}, {"disconnect_morvane", "Morvane", T::Manage, true},
      {"set_morvane_model", "Morvane", T::Manage, false}, {"set_default_from", "Addresses", T::Manage, false},
      {"refresh_identities", "Addresses", T::Organize, false}, {"list_agents", "Agents", T::Read, false},
      {"list_macs", "Servers", T::Read, false},         {"get_mac_reach", "Servers", T::Read, false},
      {"rename_mac", "Servers", T::Manage, false},      {"set_mac_reach", "Servers", T::Manage, false},
      {"remove_mac", "Servers", T::Manage, true},       {"get_remote_access", "Remote access", T::Read, false},
      {"set_remote_access", "Remote access", T::Manage, true}, {"list_devices", "Remote access", T::Read, false},
      {"remove_device", "Remote access", T::Manage, true},
  };
  // They follow the 44 preference rows.
  ASSERT_GE(table.size(), 44 + cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& row = table[44 + i];
    EXPECT_EQ(row.name, cases[i].name);
    EXPECT_EQ(row.group, cases[i].group);
    EXPECT_EQ(row.tier, cases[i].tier);
    EXPECT_EQ(row.destructive, cases[i].destructive);
  }
  const auto list = agents::tools::list();
  EXPECT_EQ(json::render(*entry(list, "delete_rule").find("inputSchema")),
            R"({"additionalProperties":false,"properties":{"confirm":{"const":true,"description":"Explicitly confirm )"
            R"(this destructive change.","type":"boolean"},"rule":{"maxLength":128,"minLength":1,"pattern":)"
            R"("^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$","type":"string"}},"required":["rule","confirm"],"type":"object"})");
  const auto& rule = *entry(list, "put_rule").find("inputSchema")->find("properties")->find("rule");
  EXPECT_EQ(json::render(*rule.find("required")),
            R"(["id","said","when","then","account","on","revision","changed_ms"])");
  EXPECT_EQ(rule.find("properties")->find("when")->find("items")->find("oneOf")->as_array().size(), 7u);
  EXPECT_EQ(rule.find("properties")->find("then")->find("items")->find("oneOf")->as_array().size(), 5u);
  EXPECT_EQ(*entry(list, "put_rule").find("inputSchema")->find("properties")->find("rule"),
            *entry(list, "dry_run_rule").find("inputSchema")->find("properties")->find("rule"));
}

// What a whole-rule control accepts: every member given, the id and account
// patterns, tagged conditions and actions, whole non-negative numbers.
TEST(AgentTools, RuleArgumentsAgainstTheRuleSchema) {
  const auto args = agents::setup_controls::rule_args();
  const auto list = agents::tools::list();
  EXPECT_EQ(*entry(list, "put_rule").find("inputSchema")->find("properties")->find("rule"),
            agents::setup_controls::rule());
  EXPECT_EQ(*entry(list, "run_rule").find("inputSchema")->find("properties")->find("rule"),
            agents::setup_controls::rule_id());
  // A rule with every member, its parts replaced by each case.
  const auto with = [](std::string_view id, std::string_view when, std::string_view then,
                       std::string_view account, std::string_view tail) {
    std::string text = R"({"rule":{"id":)";
    text.append(id).append(R"(,"said":"archive receipts","when":)").append(when);
    text.append(R"(,"then":)").append(then).append(R"(,"account":)").append(account);
    text.append(R"(,"on":true)").append(tail).append("}}");
    return text;
  };
  const std::string id128 = "\"" + std::string(128, 'a') + "\"", id129 = "\"" + std::string(129, 'a') + "\"";
  const std::string long_account = "\"" + std::string(129, 'b') + "\"";
  const std::string_view numbers = R"(,"revision":0,"changed_ms":0)";
  struct Case {
    std::string arguments;
    bool ok;
  };
  const std::vector<Case> cases = {
      {with(R"("r1")", "[]", "[]", "null", numbers), true},
      {with(R"("r1")", "[]", "[]", "null", R"(,"revision":0)"), false},
      {with(R"("r1")", "[]", "[]", "null", R"(,"revision":0,"changed_ms":0,"extra":1)"), false},
      {R"({"rule":{"id":"r1","said":"","when":[],"then":[],"account":null,"on":true,"revision":0,"changed_ms":0},"x":1})",
       false},
      {with(R"("")", "[]", "[]", "null", numbers), false},
      {with(id128, "[]", "[]", "null", numbers), true},
      {with(id129, "[]", "[]", "null", numbers), false},
      {with(R"("_r")", "[]", "[]", "null", numbers), false},
      {with(R"("-r")", "[]", "[]", "null", numbers), false},
      {with(R"("r.1")", "[]", "[]", "null", numbers), false},
      {with(R"("r1")", "[]", "[]", R"("ann@example.com")", numbers), true},
      {with(R"("r1")", "[]", "[]", R"("imap:work-1")", numbers), true},
      {with(R"("r1")", "[]", "[]", R"("ann example")", numbers), false},
      {with(R"("r1")", "[]", "[]", R"("")", numbers), false},
      {with(R"("r1")", "[]", "[]", long_account, numbers), false},
      {with(R"("r1")", R"([{"is":"list"}])", "[]", "null", numbers), true},
      {with(R"("r1")", R"([{"is":"list","value":"x"}])", "[]", "null", numbers), false},
      {with(R"("r1")", R"([{"is":"from"}])", "[]", "null", numbers), false},
      {with(R"("r1")", R"([{"is":"from","value":"ann"},{"is":"attachment"}])", "[]", "null", numbers), true},
      {with(R"("r1")", R"([{"is":"kind","value":"social"}])", "[]", "null", numbers), true},
      {with(R"("r1")", R"([{"is":"kind","value":"spam"}])", "[]", "null", numbers), false},
      {with(R"("r1")", "[]", R"([{"do":"done"}])", "null", numbers), true},
      {with(R"("r1")", "[]", R"([{"do":"done","value":"x"}])", "null", numbers), false},
      {with(R"("r1")", "[]", R"([{"do":"delete"}])", "null", numbers), false},
      {with(R"("r1")", "[]", R"([{"do":"label","value":"Receipts"},{"do":"remind","value":"tomorrow"}])", "null",
            numbers),
       true},
      {with(R"("r1")", "[]", "[]", "null", R"(,"revision":-1,"changed_ms":0)"), false},
      {with(R"("r1")", "[]", "[]", "null", R"(,"revision":0,"changed_ms":-5)"), false},
      {with(R"("r1")", "[]", "[]", "null", R"(,"revision":1.5,"changed_ms":0)"), false},
      {with(R"("r1")", "[]", "[]", "null", R"(,"revision":0,"changed_ms":0.5)"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto value = json::parse(c.arguments);
    ASSERT_TRUE(value);
    EXPECT_EQ(agents::catalog::matches_schema(*value, args), c.ok);
  }
}

TEST(AgentTools, AccountRows) {
  const auto& table = agents::catalog::commands();
  const std::vector<std::string_view> names = {
      "list_accounts", "account_state", "set_account_role", "rename_account", "remove_account", "sync_account",
      "allow_account_writes", "set_imap_password", "add_imap_account", "list_google_clients", "add_google_client",
      "rename_google_client", "remove_google_client", "adopt_google_clients"};
  // They follow the preference and setup rows.
  ASSERT_GE(table.size(), 71 + names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(table[71 + i].name, names[i]);
  const auto list = agents::tools::list();
  EXPECT_EQ(json::render(*entry(list, "sync_account").find("inputSchema")->find("properties")),
            R"({"account":{"description":"An account's id from list_accounts.","maxLength":128,"minLength":1,)"
            R"("pattern":"^[A-Za-z0-9][A-Za-z0-9_.:@-]{0,127}$","type":"string"}})");
  EXPECT_EQ(entry(list, "sync_account").find("x-tovra-tier")->as_string(), "organize");
  const auto& identity = *entry(list, "add_imap_account").find("inputSchema")->find("properties")->find("identity");
  EXPECT_EQ(identity.find("properties")->find("address")->find("pattern")->as_string(), "^[^\\s@]+@[^\\s@]+$");
}

TEST(AgentTools, MailRows) {
  const auto& table = agents::catalog::commands();
  using T = agents::Tier;
  struct Case {
    std::string_view name;
    T tier;
    bool destructive;
    std::string required;
  };
  const std::vector<Case> cases = {
      {"snooze_conversation", T::Organize, false, R"(["account","conversation","until_ms"])"},
      {"list_snoozes", T::Read, false, "[]"},
      {"unsnooze_conversation", T::Organize, false, R"(["account","conversation"])"},
      {"list_drafts", T::Read, false, "[]"},
      {"read_draft", T::Read, false, R"(["draft"])"},
      {"send_later", T::Send, false, R"(["draft","revision","at_ms"])"},
      {"reschedule_send", T::Send, false, R"(["op","at_ms"])"},
      {"list_attachments", T::Read, false, R"(["account","conversation"])"},
      {"remove_attachment", T::Organize, true, R"(["draft","file"])"},
      {"unsubscribe", T::Send, false, R"(["account","conversation","message","how"])"},
      {"create_label", T::Manage, false, R"(["account","name"])"},
      {"rename_label", T::Manage, false, R"(["account","label","name"])"},
      {"delete_label", T::Manage, true, R"(["account","label"])"},
      {"label_impact", T::Read, false, R"(["account","label"])"},
      {"undo_label", T::Manage, false, R"(["undo"])"},
      {"list_quiet", T::Read, false, "[]"},
      {"mute_conversation", T::Organize, false, R"(["account","conversation","on"])"},
      {"set_follow_up", T::Organize, false, R"(["account","conversation","until_ms"])"},
      {"cancel_follow_up", T::Organize, false, R"(["account","conversation"])"},
      {"list_follow_ups", T::Read, false, "[]"},
      {"set_screener", T::Manage, false, R"(["on"])"},
      {"list_screened", T::Read, false, "[]"},
      {"choose_sender", T::Manage, false, R"(["account","sender","choice"])"},
  };
  // They follow the preference, setup and account rows; the compose rows
  // come right after them.
  constexpr std::size_t first = 85;
  ASSERT_GT(table.size(), first + cases.size());
  EXPECT_EQ(table[first - 1].name, "adopt_google_clients");
  EXPECT_EQ(table[first + cases.size()].name, "send_email");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& row = table[first + i];
    EXPECT_EQ(row.name, cases[i].name);
    EXPECT_EQ(row.group, "Mail");
    EXPECT_EQ(row.tier, cases[i].tier);
    EXPECT_EQ(row.destructive, cases[i].destructive);
    EXPECT_EQ(json::render(*row.schema.find("required")), cases[i].required);
    EXPECT_FALSE(row.description.empty());
  }
}

TEST(AgentTools, MailDefinitions) {
  const auto list = agents::tools::list();
  struct Case {
    std::string name, definition;
  };
  const std::vector<Case> cases = {
      {"list_drafts",
       R"({"annotations":{"destructiveHint":false,"readOnlyHint":true},"description":"The Drafts list: local drafts and drafts on an account's server, newest first, each with its id, revision, recipients, subject and date. Provider drafts are read-only and have revision 0.","inputSchema":{"additionalProperties":false,"properties":{"account":{"description":"An account id from list_accounts; every account's when left out.","maxLength":128,"minLength":1,"pattern":"^[A-Za-z0-9][A-Za-z0-9_.:@-]{0,127}$","type":"string"},"limit":{"default":100,"description":"How many drafts; 1 to 100.","maximum":100,"minimum":1,"type":"integer"}},"required":[],"type":"object"},"name":"list_drafts","title":"list drafts","x-tovra-group":"Mail","x-tovra-tier":"read"})"},
      {"send_later",
       R"({"annotations":{"destructiveHint":false,"readOnlyHint":false},"description":"Sends a draft later: it waits in the outbox and goes at a time at least ten seconds ahead (Unix milliseconds in UTC). undo_send takes it back to a draft until then.","inputSchema":{"additionalProperties":false,"properties":{"at_ms":{"description":"When it goes, in Unix milliseconds (UTC); at least ten seconds ahead.","minimum":1,"type":"integer"},"draft":{"description":"The draft's id from write_draft or list_drafts.","minLength":1,"type":"string"},"revision":{"description":"The draft's current revision.","minimum":1,"type":"integer"}},"required":["draft","revision","at_ms"],"type":"object"},"name":"send_later","title":"send later","x-tovra-group":"Mail","x-tovra-tier":"send"})"},
      {"remove_attachment",
       R"({"annotations":{"destructiveHint":true,"readOnlyHint":false},"description":"Takes a file off a draft by its id from read_draft, and answers the draft with its new revision.","inputSchema":{"additionalProperties":false,"properties":{"confirm":{"const":true,"description":"Explicitly confirm this destructive change.","type":"boolean"},"draft":{"description":"The draft's id from read_draft.","minLength":1,"type":"string"},"file":{"description":"The file's id from read_draft's attachments.","minLength":1,"type":"string"}},"required":["draft","file","confirm"],"type":"object"},"name":"remove_attachment","title":"remove attachment","x-tovra-group":"Mail","x-tovra-tier":"organize"})"},
      {"undo_label",
       R"({"annotations":{"destructiveHint":false,"readOnlyHint":false},"description":"Takes back a label change (create, rename or delete) by the undo number it answered.","inputSchema":{"additionalProperties":false,"properties":{"undo":{"description":"The undo number create_label, rename_label or delete_label answered.","type":"integer"}},"required":["undo"],"type":"object"},"name":"undo_label","title":"undo label","x-tovra-group":"Mail","x-tovra-tier":"manage"})"},
      {"list_quiet",
       R"({"annotations":{"destructiveHint":false,"readOnlyHint":true},"description":"Muted conversations and blocked senders.","inputSchema":{"additionalProperties":false,"properties":{},"required":[],"type":"object"},"name":"list_quiet","title":"list quiet","x-tovra-group":"Mail","x-tovra-tier":"read"})"},
      {"choose_sender",
       R"({"annotations":{"destructiveHint":false,"readOnlyHint":false},"description":"Chooses what to do with a sender: keep (Cleanup leaves them out), yes (the screener lets their mail into the inbox), no (it keeps them out), or null to take the choice back.","inputSchema":{"additionalProperties":false,"properties":{"account":{"description":"The sender's account id from list_accounts or list_mailboxes.","maxLength":128,"minLength":1,"pattern":"^[A-Za-z0-9][A-Za-z0-9_.:@-]{0,127}$","type":"string"},"choice":{"description":"keep leaves them out of Cleanup; yes lets the screener's held mail into the inbox; no keeps it out; null takes the choice back.","enum":["keep","yes","no",null],"type":["string","null"]},"sender":{"description":"The sender's address.","maxLength":320,"minLength":3,"type":"string"}},"required":["account","sender","choice"],"type":"object"},"name":"choose_sender","title":"choose sender","x-tovra-group":"Mail","x-tovra-tier":"manage"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::render(entry(list, c.name)), json::render(parse(c.definition)));
  }
}

TEST(AgentTools, MailArguments) {
  const auto list = agents::tools::list();
  const auto property = [&list](std::string_view tool, std::string_view name) -> const json::Value& {
    const json::Value* p = entry(list, tool).find("inputSchema")->find("properties")->find(name);
    static const json::Value none;
    if (p == nullptr) ADD_FAILURE() << tool << " has no " << name;
    return p != nullptr ? *p : none;
  };
  // The same argument reads differently from row to row.
  struct Said {
    std::string_view tool, name, description;
  };
  const std::vector<Said> said = {
      {"snooze_conversation", "account", "The conversation's account id from list_accounts or list_mailboxes."},
      {"list_snoozes", "account", "An account id from list_accounts; every account's when left out."},
      {"list_follow_ups", "account", "An account id from list_accounts; every account's when left out."},
      {"create_label", "account", "The Gmail account's id from list_accounts or list_mailboxes."},
      {"set_follow_up", "account", "The Gmail account's id from list_accounts or list_mailboxes."},
      {"unsubscribe", "account", "The message's account id from list_accounts or list_mailboxes."},
      {"unsnooze_conversation", "conversation",
       "The snoozed conversation's id from list_snoozes or list_conversations."},
      {"cancel_follow_up", "conversation", "The conversation's id from list_follow_ups or list_conversations."},
      {"unsubscribe", "conversation", "The conversation the message is in, from list_conversations or search_mail."},
      {"mute_conversation", "conversation", "A conversation id from list_conversations or search_mail."},
      {"rename_label", "name", "The label's new name; a slash nests it."},
      {"create_label", "name", "The label's name; a slash nests it."},
      {"set_screener", "on", "true turns it on, false turns it off."},
      {"mute_conversation", "on", "true mutes it, false unmutes it."},
      {"reschedule_send", "at_ms", "When it goes now, in Unix milliseconds (UTC); at least ten seconds ahead."},
      {"set_follow_up", "until_ms", "When it comes back, in Unix milliseconds (UTC); at least a minute ahead."},
  };
  for (const auto& s : said) {
    SCOPED_TRACE(std::string(s.tool) + " " + std::string(s.name));
    EXPECT_EQ(property(s.tool, s.name).find("description")->as_string(), s.description);
  }
  // Bounds: the label name stops at 225, a label id and a reschedule's op
  // have none, and the files page goes to 200.
  struct Bound {
    std::string_view tool, name, key;
    std::optional<std::uint64_t> value;
  };
  const std::vector<Bound> bounds = {
      {"create_label", "name", "maxLength", 225}, {"rename_label", "name", "maxLength", 225},
      {"rename_label", "label", "maxLength", std::nullopt}, {"delete_label", "label", "minLength", 1},
      {"reschedule_send", "op", "minimum", std::nullopt}, {"undo_label", "undo", "minimum", std::nullopt},
      {"list_attachments", "limit", "maximum", 200},    {"list_attachments", "limit", "default", 100},
      {"list_attachments", "cursor", "minLength", 1},   {"choose_sender", "sender", "minLength", 3},
      {"choose_sender", "sender", "maxLength", 320},    {"snooze_conversation", "until_ms", "minimum", 1},
      {"mute_conversation", "conversation", "maxLength", std::nullopt},
      {"choose_sender", "sender", "pattern", std::nullopt},
  };
  for (const auto& b : bounds) {
    SCOPED_TRACE(std::string(b.tool) + " " + std::string(b.name) + " " + std::string(b.key));
    const json::Value* v = property(b.tool, b.name).find(b.key);
    if (!b.value) {
      EXPECT_EQ(v, nullptr);
      continue;
    }
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->as_unsigned(), *b.value);
  }
  EXPECT_EQ(json::render(*property("unsubscribe", "how").find("enum")), R"(["one_click","mail"])");
  EXPECT_EQ(entry(list, "delete_label").find("description")->as_string(),
            "Deletes a Gmail label. Its conversations lose only that label and are not deleted; label_impact says "
            "how many would be in no mailbox but All Mail.");
  EXPECT_EQ(json::render(*entry(list, "delete_label").find("inputSchema")->find("required")),
            R"(["account","label","confirm"])");
  EXPECT_TRUE(entry(list, "list_screened").find("inputSchema")->find("properties")->as_object().empty());
}

}  // namespace agent_tools_test
