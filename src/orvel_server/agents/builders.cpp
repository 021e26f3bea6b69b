#include "orvel_server/agents/builders.hpp"

#include <initializer_list>

namespace orvel_server::agents {

namespace json = orvel_core::json;

namespace {

// A copy of the argument, or null when it is absent.
json::Value arg(const json::Value& arguments, std::string_view key) {
  const json::Value* m = arguments.is_object() ? arguments.find(key) : nullptr;
  return m != nullptr ? *m : json::Value();
}

json::Value text_or_empty(const json::Value& arguments, std::string_view key) {
  json::Value v = arg(arguments, key);
  return v.is_string() ? v : json::Value("");
}

// A command carrying one value: {name: value}.
json::Value one(std::string_view name, json::Value value) {
  return json::Value(json::Object{{std::string(name), std::move(value)}});
}

// A command with fields, each the argument of the same name.
json::Value fields(std::string_view name, const json::Value& arguments, std::initializer_list<std::string_view> keys) {
  json::Object members;
  for (auto key : keys) members.push_back({std::string(key), arg(arguments, key)});
  return one(name, json::Value(members));
}

json::Value block(const json::Value& arguments, bool on) {
  return one("Block", json::Value(json::Object{{"address", arg(arguments, "address")},
                                               {"name", on ? text_or_empty(arguments, "name") : json::Value("")},
                                               {"on", json::Value(on)},
                                               {"from", json::Value()}}));
}

json::Value browse_files(const json::Value& a) {
  const json::Value limit = arg(a, "limit");
  return one("Files", json::Value(json::Object{{"scope", text_or_empty(a, "scope")},
                                               {"text", text_or_empty(a, "text")},
                                               {"conversation", json::Value()},
                                               {"after", arg(a, "cursor")},
                                               {"limit", limit.is_unsigned() ? limit : json::Value(std::uint64_t{100})}}));
}

using Build = json::Value (*)(const json::Value&);
struct CommandRow {
  std::string_view row;
  Build build;
};

const CommandRow kCommands[] = {
    // Rules.
    {"list_rules", [](const json::Value&) { return json::Value("Rules"); }},
    {"dry_run_rule", [](const json::Value& a) { return one("DryRunRule", arg(a, "rule")); }},
    {"put_rule", [](const json::Value& a) { return one("PutRule", arg(a, "rule")); }},
    {"delete_rule", [](const json::Value& a) { return one("DeleteRule", arg(a, "rule")); }},
    {"run_rule", [](const json::Value& a) { return one("RunRule", arg(a, "rule")); }},
    {"undo_rule_run", [](const json::Value& a) { return one("UndoRuleRun", arg(a, "seq")); }},
    // Senders and images.
    {"block_sender", [](const json::Value& a) { return block(a, true); }},
    {"unblock_sender", [](const json::Value& a) { return block(a, false); }},
    {"list_image_senders", [](const json::Value&) { return json::Value("ImageSenders"); }},
    {"allow_images", [](const json::Value& a) { return fields("AllowImages", a, {"sender", "account", "added_ms"}); }},
    {"forbid_images", [](const json::Value& a) { return one("ForbidImages", arg(a, "sender")); }},
    // Morvane and sending addresses.
    {"morvane_status", [](const json::Value&) { return json::Value("MorvaneStatus"); }},
    {"connect_morvane",
     [](const json::Value&) {
       return one("ConnectMorvane", json::Value(json::Object{{"address", json::Value()}, {"password", json::Value()}}));
     }},
    {"disconnect_morvane", [](const json::Value&) { return json::Value("DisconnectMorvane"); }},
    {"set_morvane_model", [](const json::Value& a) { return fields("SetMorvaneModel", a, {"provider", "id"}); }},
    {"set_default_from", [](const json::Value& a) { return fields("SetDefaultFrom", a, {"account", "address"}); }},
    {"refresh_identities", [](const json::Value& a) { return one("RefreshIdentities", arg(a, "account")); }},
    // Accounts and Google clients.
    {"list_accounts", [](const json::Value&) { return json::Value("Directory"); }},
    {"set_account_role",
     [](const json::Value& a) { return fields("SetMailboxRole", a, {"account", "role", "mailbox"}); }},
    {"rename_account", [](const json::Value& a) { return fields("RenameAccount", a, {"account", "name"}); }},
    {"remove_account", [](const json::Value& a) { return one("Remove", arg(a, "account")); }},
    {"sync_account", [](const json::Value& a) { return one("Sync", arg(a, "account")); }},
    {"allow_account_writes",
     [](const json::Value& a) { return fields("ConfigureImapWrites", a, {"account", "archive", "trash"}); }},
    {"set_imap_password", [](const json::Value& a) { return fields("SetImapPassword", a, {"account", "password"}); }},
    {"list_google_clients", [](const json::Value&) { return json::Value("ListGoogleClients"); }},
    {"add_google_client", account_controls::add_google_client},
    {"rename_google_client", [](const json::Value& a) { return fields("RenameGoogleClient", a, {"client", "name"}); }},
    {"remove_google_client", [](const json::Value& a) { return fields("RemoveGoogleClient", a, {"client"}); }},
    {"adopt_google_clients", [](const json::Value&) { return json::Value("AdoptClients"); }},
    // The catalog's own rows.
    {"list_sign_in_clients", [](const json::Value&) { return json::Value("SignInClients"); }},
    {"list_outgoing", [](const json::Value& a) { return one("ListOutgoing", arg(a, "account")); }},
    {"cancel_scheduled_send", [](const json::Value& a) { return one("CancelSend", arg(a, "operation")); }},
    {"browse_files", browse_files},
    {"parse_rule", [](const json::Value& a) { return one("ReadRule", arg(a, "sentence")); }},
    {"set_imap_identity",
     [](const json::Value& a) {
       return one("SetImapIdentity",
                  json::Value(json::Object{{"account", arg(a, "account")},
                                           {"identity", json::Value(json::Object{{"name", arg(a, "name")},
                                                                                 {"address", arg(a, "address")}})}}));
     }},
};

builders::RouteCall get(std::string_view path) { return {"GET", std::string(path), json::Value()}; }

std::string id_path(std::string_view prefix, bool usable, std::string_view id) {
  std::string path(prefix);
  if (usable) path.append(id);
  return path;
}

std::string_view text_of(const json::Value& v) { return v.is_string() ? v.as_string() : std::string_view(); }

}  // namespace

namespace setup_controls {

bool path_id(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace setup_controls

namespace account_controls {

json::Value add_google_client(const json::Value& a) {
  json::Value parts(json::Object{{"client_id", arg(a, "client_id")}, {"secret", arg(a, "secret")}});
  return one("AddGoogleClient", json::Value(json::Object{{"name", arg(a, "name")},
                                                         {"source", one("Parts", std::move(parts))},
                                                         {"domain", arg(a, "domain")},
                                                         {"api_base", json::Value()}}));
}

}  // namespace account_controls

namespace builders {

std::optional<json::Value> engine_command(std::string_view row, const json::Value& arguments) {
  for (const auto& c : kCommands)
    if (c.row == row) return c.build(arguments);
  return std::nullopt;
}

std::optional<RouteCall> service_route(std::string_view row, const json::Value& a) {
  if (row == "list_macs") return get("/api/mesh");
  if (row == "get_mac_reach") return get("/api/mesh/reach");
  if (row == "get_remote_access") return get("/api/remote");
  if (row == "list_devices") return get("/api/devices");
  if (row == "list_nearby_servers") return get("/api/mesh/offers");
  if (row == "rename_mac")
    return RouteCall{"PUT", "/api/mesh/name", json::Value(json::Object{{"name", arg(a, "name")}})};
  if (row == "set_mac_reach")
    return RouteCall{"PUT", "/api/mesh/reach",
                     json::Value(json::Object{{"tailnet", arg(a, "tailnet")}, {"lan", arg(a, "lan")}})};
  if (row == "set_remote_access")
    return RouteCall{"PUT", "/api/remote", json::Value(json::Object{{"enabled", arg(a, "enabled")}})};
  if (row == "remove_mac") {
    const json::Value given = arg(a, "server");
    const std::string_view server = text_of(given);
    const bool usable = server.size() >= 2 && server.starts_with("s_") && setup_controls::path_id(server.substr(2));
    return RouteCall{"DELETE", id_path("/api/mesh/servers/", usable, server), json::Value()};
  }
  if (row == "remove_device") {
    const json::Value given = arg(a, "device");
    const std::string_view device = text_of(given);
    return RouteCall{"DELETE", id_path("/api/devices/", setup_controls::path_id(device), device), json::Value()};
  }
  if (row == "set_preferred_server") {
    const json::Value account = arg(a, "account");
    return RouteCall{"PUT", "/api/mesh/accounts/" + std::string(text_of(account)) + "/prefer",
                     json::Value(json::Object{{"server", arg(a, "server")}})};
  }
  return std::nullopt;
}

}  // namespace builders

}  // namespace orvel_server::agents
