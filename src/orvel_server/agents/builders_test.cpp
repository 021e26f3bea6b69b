// The engine commands and route calls the control rows build from their
// arguments.

#include "orvel_server/agents/builders.hpp"

#include <gtest/gtest.h>

#include "orvel_core/json/json.hpp"

namespace orvel_server::agents {
namespace {

namespace json = orvel_core::json;

std::string canon(std::string_view text) {
  auto parsed = json::parse(text);
  return parsed ? json::to_text(*parsed) : std::string(text);
}

std::string built(std::string_view row, std::string_view arguments) {
  auto command = builders::engine_command(row, *json::parse(arguments));
  return command ? json::to_text(*command) : "(none)";
}

TEST(Builders, EngineCommandsOfTheRows) {
  struct Case {
    const char* row;
    const char* arguments;
    const char* command;
  };
  const Case cases[] = {
      {"list_rules", "{}", R"("Rules")"},
      {"dry_run_rule", R"({"rule":{"id":"r1","extra":[1]}})", R"({"DryRunRule":{"id":"r1","extra":[1]}})"},
      {"delete_rule", R"({"rule":"r1","confirm":true})", R"({"DeleteRule":"r1"})"},
      {"undo_rule_run", R"({"seq":0})", R"({"UndoRuleRun":0})"},
      {"block_sender", R"({"address":"a@b.c"})", R"({"Block":{"address":"a@b.c","name":"","on":true,"from":null}})"},
      {"block_sender", R"({"address":"a@b.c","name":"Ann"})",
       R"({"Block":{"address":"a@b.c","name":"Ann","on":true,"from":null}})"},
      {"unblock_sender", R"({"address":"a@b.c"})", R"({"Block":{"address":"a@b.c","name":"","on":false,"from":null}})"},
      {"allow_images", R"({"sender":"@example.com","account":null})",
       R"({"AllowImages":{"sender":"@example.com","account":null,"added_ms":null}})"},
      {"forbid_images", R"({"sender":"example.com"})", R"({"ForbidImages":"example.com"})"},
      {"connect_morvane", "{}", R"({"ConnectMorvane":{"address":null,"password":null}})"},
      {"disconnect_morvane", R"({"confirm":true})", R"("DisconnectMorvane")"},
      {"set_morvane_model", R"({"provider":"p","id":"m"})", R"({"SetMorvaneModel":{"provider":"p","id":"m"}})"},
      {"set_default_from", R"({"account":"work"})", R"({"SetDefaultFrom":{"account":"work","address":null}})"},
      {"refresh_identities", R"({"account":"work"})", R"({"RefreshIdentities":"work"})"},
      {"list_accounts", "{}", R"("Directory")"},
      {"set_account_role", R"({"account":"w","role":"trash"})",
       R"({"SetMailboxRole":{"account":"w","role":"trash","mailbox":null}})"},
      {"remove_account", R"({"account":"w","confirm":true})", R"({"Remove":"w"})"},
      {"sync_account", R"({"account":"w"})", R"({"Sync":"w"})"},
      {"allow_account_writes", R"({"account":"w","trash":"w:9"})",
       R"({"ConfigureImapWrites":{"account":"w","archive":null,"trash":"w:9"}})"},
      {"add_google_client", R"({"name":"Mine","client_id":"id","secret":"s"})",
       R"({"AddGoogleClient":{"name":"Mine","source":{"Parts":{"client_id":"id","secret":"s"}},"domain":null,"api_base":null}})"},
      {"remove_google_client", R"({"client":"c1","confirm":true})", R"({"RemoveGoogleClient":{"client":"c1"}})"},
      {"adopt_google_clients", "{}", R"("AdoptClients")"},
      {"list_sign_in_clients", "{}", R"("SignInClients")"},
      {"cancel_scheduled_send", R"({"operation":3})", R"({"CancelSend":3})"},
      {"browse_files", "{}", R"({"Files":{"scope":"","text":"","conversation":null,"after":null,"limit":100}})"},
      {"browse_files", R"({"scope":"@inboxes","text":"","cursor":"c","limit":7})",
       R"({"Files":{"scope":"@inboxes","text":"","conversation":null,"after":"c","limit":7}})"},
      {"parse_rule", R"({"sentence":"archive receipts"})", R"({"ReadRule":"archive receipts"})"},
      {"set_imap_identity", R"({"account":"w","address":"me@x.org","name":"Me"})",
       R"({"SetImapIdentity":{"account":"w","identity":{"name":"Me","address":"me@x.org"}}})"},
      // Rows of other kinds build no command.
      {"list_macs", "{}", "(none)"},
      {"add_imap_account", "{}", "(none)"},
      {"account_state", "{}", "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(built(c.row, c.arguments), canon(c.command)) << c.row << " " << c.arguments;
}

TEST(Builders, RouteCallsOfTheRows) {
  struct Case {
    const char* row;
    const char* arguments;
    const char* method;
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {"list_macs", "{}", "GET", "/api/mesh", "null"},
      {"get_mac_reach", "{}", "GET", "/api/mesh/reach", "null"},
      {"rename_mac", R"({"name":"  "})", "PUT", "/api/mesh/name", R"({"name":"  "})"},
      {"set_mac_reach", R"({"tailnet":false,"lan":false})", "PUT", "/api/mesh/reach", R"({"tailnet":false,"lan":false})"},
      {"remove_mac", R"({"server":"s_0123456789abcdef"})", "DELETE", "/api/mesh/servers/s_0123456789abcdef", "null"},
      {"remove_mac", R"({"server":"s_0123456789ABCDEF"})", "DELETE", "/api/mesh/servers/", "null"},
      {"remove_mac", R"({"server":"../devices/x"})", "DELETE", "/api/mesh/servers/", "null"},
      {"get_remote_access", "{}", "GET", "/api/remote", "null"},
      {"set_remote_access", R"({"enabled":true,"confirm":true})", "PUT", "/api/remote", R"({"enabled":true})"},
      {"list_devices", "{}", "GET", "/api/devices", "null"},
      {"remove_device", R"({"device":"0123456789abcdef"})", "DELETE", "/api/devices/0123456789abcdef", "null"},
      {"remove_device", R"({"device":"0123456789abcde/"})", "DELETE", "/api/devices/", "null"},
      {"list_nearby_servers", "{}", "GET", "/api/mesh/offers", "null"},
      {"set_preferred_server", R"({"account":"a1","server":null})", "PUT", "/api/mesh/accounts/a1/prefer",
       R"({"server":null})"},
  };
  for (const auto& c : cases) {
    auto route = builders::service_route(c.row, *json::parse(c.arguments));
    ASSERT_TRUE(route) << c.row;
    EXPECT_EQ(route->method, c.method) << c.row;
    EXPECT_EQ(route->path, c.path) << c.row << " " << c.arguments;
    EXPECT_EQ(json::to_text(route->body), canon(c.body)) << c.row;
  }
  EXPECT_FALSE(builders::service_route("list_rules", json::Value(json::Object{})));
}

TEST(Builders, PathIds) {
  EXPECT_TRUE(setup_controls::path_id("0123456789abcdef"));
  EXPECT_TRUE(setup_controls::path_id("ffffffffffffffff"));
  for (const char* id : {"0123456789abcde", "0123456789abcdef0", "0123456789ABCDEF", "0123456789abcdeg",
                         "0123456789abcde/", ""})
    EXPECT_FALSE(setup_controls::path_id(id)) << id;
}

}  // namespace
}  // namespace orvel_server::agents
