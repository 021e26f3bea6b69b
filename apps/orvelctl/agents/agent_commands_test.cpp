#include "orvelctl/agents/agent_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/catalog.hpp"
#include "orvel_server/agents/tools.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "orvelctl/entry.hpp"
#include "orvelctl/service/service_testing.hpp"

namespace agent_commands_test {

namespace fs = std::filesystem;
namespace json = orvel_core::json;
using orvelctl::service_testing::HeldLock;
using orvelctl::service_testing::Server;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// A small catalog: two controls of "mail", one of "setup" and a reading tool.
orvelctl::agents::Catalog catalog() {
  return {
      parse(R"({"name":"archive","description":"Archive a conversation.","x-tovra-group":"mail",
                "x-tovra-tier":"change","inputSchema":{"type":"object","properties":{
                "id":{"type":"string"},"mode":{"type":["string","null"],"enum":["a",2]},"why":{}},
                "required":["id"]}})"),
      parse(R"({"name":"add_account","x-tovra-group":"setup","inputSchema":{"type":"object",
                "properties":{"details":{"type":"object","properties":{"App_Password":{"type":"string"}}}}}})"),
      parse(R"({"name":"label","x-tovra-group":"mail","inputSchema":{"properties":{}}})"),
      parse(R"({"name":"read_mail","inputSchema":{"properties":{"q":{"type":"string"}}}})"),
  };
}

struct Rig {
  orvel_testing::TempDir tmp;
  fs::path profile = tmp.path() / "p";
  std::ostringstream out, err;
  std::istringstream in;
  orvelctl::agents::Context context;

  Rig() {
    fs::create_directories(profile);
    context.out = &out;
    context.err = &err;
    context.in = &in;
    context.catalog = catalog();
  }
  orvelctl::agents::Outcome run(std::vector<std::string_view> words) {
    return orvelctl::agents::run(profile, words, context);
  }
  // A child that records its arguments and request and answers `answer`.
  void child(const std::string& answer) {
    const fs::path dir = tmp.path();
    std::ofstream(dir / "answer.txt") << answer;
    const fs::path script = dir / "bridge.sh";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "printf '%s\\n' \"$@\" > '" << (dir / "args.txt").string() << "'\n"
                          << "cat > '" << (dir / "request.txt").string() << "'\n"
                          << "cat '" << (dir / "answer.txt").string() << "'\n";
    ::chmod(script.c_str(), 0700);
    context.program = script;
  }
  std::string file(const std::string& name) {
    std::ifstream f(tmp.path() / name);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
};

TEST(AgentCommands, Recogniser) {
  struct Case {
    std::vector<std::string_view> words;
    bool handled;
  };
  const std::vector<Case> cases = {
      {{"agents"}, true},
      {{"help"}, true},
      {{"mcp"}, true},
      {{"help", "mail"}, true},
      {{"tool", "x"}, true},
      {{"control", "x"}, true},
      {{"help", "mail", "--json"}, true},
      {{"help", "mail", "x"}, false},
      {{"tool", "x", "{}"}, true},
      {{"control", "x", "-"}, true},
      {{"agents", "forget", "c"}, true},
      {{"agents", "allow", "c", "send"}, true},
      {{"agents", "stop", "c", "manage"}, true},
      {{"agents", "allow", "c", "read"}, false},
      {{"agents", "forget", "c", "--confirm"}, true},
      {{"agents", "forget", "c", "now"}, false},
      {{"agents", "list"}, false},
      {{"mcp", "--client", "x"}, false},
      {{"tool"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.words.size()) + " " + std::string(c.words[0]));
    EXPECT_EQ(orvelctl::agents::handles(c.words), c.handled);
  }
}

TEST(AgentCommands, ArgumentWords) {
  struct Case {
    std::string schema;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {R"({"properties":{"x":{}}})", {"x:any"}},
      {R"({"properties":{"x":{"type":["string","null"]}}})", {"x:string|null"}},
      {R"({"properties":{"x":{"type":"string","enum":["a",2]}}})", {"x:string(a|2)"}},
      {R"({"properties":{"x":{"type":"integer"}},"required":["x"]})", {"x:integer required"}},
      {R"({"properties":{"b":{"type":"string"},"a":{"type":7}},"required":[1,"b"]})", {"a:any", "b:string required"}},
      {R"({"properties":[]})", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    EXPECT_EQ(orvelctl::agents::arguments(parse(c.schema)), c.words);
  }
}

TEST(AgentCommands, SecretSchemas) {
  struct Case {
    std::string schema;
    bool secret;
  };
  const std::vector<Case> cases = {
      {R"({"properties":{"query":{"type":"string"}}})", false},
      {R"({"properties":{"AccessToken":{}}})", true},
      {R"({"properties":{"oAuth":{}}})", true},
      {R"({"properties":{"code":{}}})", true},
      {R"({"properties":{"pair_code":{}}})", true},
      {R"({"properties":{"codes":{}}})", false},
      {R"({"properties":{"redirect_uri":{}}})", true},
      {R"({"properties":{"x":{"writeOnly":true}}})", true},
      {R"({"properties":{"x":{"writeOnly":"yes"}}})", false},
      {R"({"properties":{"list":{"items":{"properties":{"Client_Secret":{}}}}}})", true},
      {R"({"anyOf":[{"properties":{"credentials":{}}}]})", true},
      {R"({"$defs":{"a":{"properties":{"password":{}}}}})", true},
      {R"({"description":"password"})", false},
      {R"([{"writeOnly":true}])", true},
      {R"("token")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    EXPECT_EQ(orvelctl::agents::schema_secret(parse(c.schema)), c.secret);
  }
}

TEST(AgentCommands, Help) {
  Rig r;
  ASSERT_TRUE(r.run({"help"}));
  EXPECT_EQ(r.out.str(),
            "usage: orvelctl help GROUP | orvelctl control NAME [JSON|-]\n"
            "group=mail controls=2\ngroup=setup controls=1\n");
  r.out.str("");
  ASSERT_TRUE(r.run({"help", "mail"}));
  EXPECT_EQ(r.out.str(),
            "group=mail\n"
            "name=archive tier=change\n"
            "  Archive a conversation.\n"
            "  args=id:string required, mode:string|null(a|2), why:any\n"
            "name=label tier=unknown\n"
            "  args=none\n");
  r.out.str("");
  ASSERT_TRUE(r.run({"help", "setup", "--json"}));
  EXPECT_EQ(r.out.str(),
            R"([{"inputSchema":{"properties":{"details":{"properties":{"App_Password":{"type":"string"}},)"
            R"("type":"object"}},"type":"object"},"name":"add_account","x-tovra-group":"setup"}])"
            "\n");
  auto missing = r.run({"help", "--json"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no group \"--json\"; groups: mail, setup");
  EXPECT_EQ(r.run({"help", "read"}).error(), "no group \"read\"; groups: mail, setup");
}

TEST(AgentCommands, HelpNeedsNoProfile) {
  std::ostringstream out, err;
  std::vector<std::string_view> args = {"help"};
  EXPECT_EQ(orvelctl::main(args, out, err), 0) << err.str();
  EXPECT_TRUE(out.str().starts_with("usage: orvelctl help GROUP | orvelctl control NAME [JSON|-]\n"));
}

TEST(AgentCommands, UsageAndReminders) {
  Rig r;
  EXPECT_EQ(r.run({"agents", "forget", "bot"}).error(),
            "forgetting bot removes it and what it was allowed: run \"orvelctl agents forget bot --confirm\" if "
            "that is what you mean. Nothing was changed.");
  EXPECT_EQ(r.run({"agents", "x"}).error(),
            "agents | agents allow|stop CLIENT send|manage | agents forget CLIENT --confirm | help [GROUP] | "
            "control NAME [JSON|-] | tool NAME [JSON|-] | mcp");
  EXPECT_EQ(r.run({"control", "read_mail"}).error(),
            "no control named \"read_mail\"; run \"orvelctl help\" for the groups");
}

TEST(AgentCommands, ClientsOfTheService) {
  Rig r;
  Server server;
  HeldLock lock(r.profile);
  orvelctl::service_testing::register_service(r.profile, server.url());
  struct Case {
    std::string answer, out;
  };
  const std::vector<Case> cases = {
      {"{}", "none\n"},
      {R"({"clients":[]})", "none\n"},
      {R"({"clients":[{"id":"bot","name":"A \"bot\"","send":true,"manage":false,"seen_ms":-5},{"seen_ms":1.5}]})",
       "client=bot name=\"A \\\"bot\\\"\" send=true manage=false seen_ms=-5\n"
       "client= name=\"\" send=false manage=false seen_ms=0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    server.on("GET /api/agents", {200, c.answer});
    r.out.str("");
    ASSERT_TRUE(r.run({"agents"}));
    EXPECT_EQ(r.out.str(), c.out);
  }

  // Withdrawing needs no terminal.
  server.on("PUT /api/agents/clients/bot", {200, R"({"id":"bot","send":true,"manage":false})"});
  r.out.str("");
  ASSERT_TRUE(r.run({"agents", "stop", "bot", "manage"}));
  EXPECT_EQ(r.out.str(), "client=bot send=true manage=false\n");
  EXPECT_EQ(server.seen().back().body, R"({"manage":false})");
  EXPECT_EQ(r.err.str(), "");

  // Allowing refuses without a terminal and sends nothing.
  const auto before = server.seen().size();
  EXPECT_EQ(r.run({"agents", "allow", "bot", "send"}).error(),
            "allowing an agent is yours to do: run this yourself in a terminal (it asks you to confirm). Nothing was "
            "changed.");
  EXPECT_EQ(server.seen().size(), before);

  struct Typed {
    std::string line;
    bool ok;
  };
  r.context.terminal = true;
  for (const Typed& t : std::vector<Typed>{{"  bot \n", true}, {"Bot\n", false}, {"\n", false}, {"", false}}) {
    SCOPED_TRACE(t.line);
    r.in.clear();
    r.in.str(t.line);
    r.err.str("");
    const auto n = server.seen().size();
    auto done = r.run({"agents", "allow", "bot", "send"});
    EXPECT_EQ(bool(done), t.ok);
    EXPECT_EQ(r.err.str(), "Allow bot to send mail from this computer? Type bot to confirm: ");
    if (t.ok) {
      EXPECT_EQ(server.seen().back().body, R"({"send":true})");
    } else {
      EXPECT_EQ(done.error(), "not confirmed; nothing was changed");
      EXPECT_EQ(server.seen().size(), n);
    }
  }

  server.on("DELETE /api/agents/clients/bot", {200, ""});
  r.out.str("");
  ASSERT_TRUE(r.run({"agents", "forget", "bot", "--confirm"}));
  EXPECT_EQ(r.out.str(), "forgot client=bot\n");
  EXPECT_EQ(server.seen().back().method, "DELETE");
  // Without a service.
  server.on("GET /api/agents", {404, ""});
  EXPECT_EQ(r.run({"agents"}).error(), "Tovra's service refused (404).");
}

TEST(AgentCommands, ToolCallThroughTheBridge) {
  Rig r;
  r.child(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"done"}],"structuredContent":{"b":[1],"a":true}}})"
          "\n");
  ASSERT_TRUE(r.run({"tool", "read_mail", R"({"q":"x"})"}));
  EXPECT_EQ(r.out.str(), "{\n  \"a\": true,\n  \"b\": [\n    1\n  ]\n}\n");
  EXPECT_EQ(r.file("args.txt"), "--profile\n" + r.profile.string() + "\nmcp\n--client\norvelctl\n");
  EXPECT_EQ(r.file("request.txt"),
            R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"_meta":{)"
            R"("io.modelcontextprotocol/clientCapabilities":{},)"
            R"("io.modelcontextprotocol/clientInfo":{"name":"orvelctl","version":"0.1.0"},)"
            R"("io.modelcontextprotocol/protocolVersion":"2026-07-28"},"arguments":{"q":"x"},"name":"read_mail"}})"
            "\n");

  struct Case {
    std::string name, answer;
    std::vector<std::string_view> words;
    std::string out, error;
  };
  const std::vector<Case> cases = {
      {"text", R"({"result":{"content":[{"text":"plain"}]}})", {"control", "label"}, "plain\n", ""},
      {"no text", R"({"result":{}})", {"tool", "x"}, "\n", ""},
      {"tool error", R"({"result":{"isError":true,"content":[{"text":"bad id"}]}})", {"tool", "x"}, "", "bad id"},
      {"rpc error", R"({"error":{"code":-1,"message":"no such tool"}})", {"tool", "x"}, "", "no such tool"},
      {"rpc error without text", R"({"error":{}})", {"tool", "x"}, "", "refused"},
      {"no answer", "", {"tool", "x"}, "", "no answer from Tovra's service"},
      {"not json", "oops", {"tool", "x"}, "", "no answer from Tovra's service"},
      {"secret by name", "", {"tool", "service", "{}"}, "",
       "service's arguments can hold a credential, so they are read only from stdin: pass - and write the JSON "
       "there. Nothing was changed."},
      {"secret by name", "", {"tool", "run_command", "{}"}, "",
       "run_command's arguments can hold a credential, so they are read only from stdin: pass - and write the "
       "JSON there. Nothing was changed."},
      {"secret by schema", "", {"control", "add_account", "not json"}, "",
       "add_account's arguments can hold a credential, so they are read only from stdin: pass - and write the "
       "JSON there. Nothing was changed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.child(c.answer + "\n");
    r.out.str("");
    auto done = r.run(c.words);
    EXPECT_EQ(r.out.str(), c.out);
    EXPECT_EQ(done ? std::string() : done.error(), c.error);
  }
  auto bad = r.run({"tool", "x", "{"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("the arguments aren't JSON: ")) << bad.error();
}

TEST(AgentCommands, ArgumentsFromStandardInput) {
  Rig r;
  r.child(R"({"result":{"content":[{"text":"ok"}]}})" "\n");
  // Credential-bearing arguments are taken from stdin.
  r.in.str(R"({"details":{"App_Password":"pw"}})");
  ASSERT_TRUE(r.run({"control", "add_account", "-"}));
  EXPECT_NE(r.file("request.txt").find(R"("arguments":{"details":{"App_Password":"pw"}})"), std::string::npos);

  const std::size_t most = 4194304;
  std::string exact = "\"" + std::string(most - 2, 'a') + "\"";
  r.in.clear();
  r.in.str(exact);
  r.out.str("");
  auto ok = r.run({"tool", "x", "-"});
  EXPECT_TRUE(ok) << (ok ? "" : ok.error());
  r.in.clear();
  r.in.str(exact + " ");
  EXPECT_EQ(r.run({"tool", "x", "-"}).error(), "the arguments on stdin are over 4194304 bytes");
  r.in.clear();
  r.in.str("[1,");
  auto bad = r.run({"tool", "x", "-"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("the arguments on stdin aren't JSON: ")) << bad.error();
}

// The catalog's controls whose arguments carry a credential.
TEST(AgentCommands, SecretSchemasOfTheCatalog) {
  const auto list = orvel_server::agents::tools::list();
  auto entry = [&list](std::string_view name) -> const json::Value& {
    for (const auto& d : list)
      if (d.find("name")->as_string() == name) return d;
    ADD_FAILURE() << "no tool " << name;
    static const json::Value none;
    return none;
  };
  // Controls whose arguments carry a credential are refused on the command
  // line, so they come only from standard input.
  for (std::string_view name : {"set_imap_password", "add_imap_account", "add_google_client"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(orvelctl::agents::schema_secret(*entry(name).find("inputSchema")));
  }
  for (std::string_view name : {"rename_account", "list_accounts", "set_tab"})
    EXPECT_FALSE(orvelctl::agents::schema_secret(*entry(name).find("inputSchema"))) << name;
}

// The command line's help reads the built-in catalog.
TEST(AgentTools, HelpFromTheCatalog) {
  std::ostringstream out, err;
  std::istringstream in;
  orvelctl::agents::Context c;
  c.out = &out;
  c.err = &err;
  c.in = &in;
  c.catalog = orvel_server::agents::command_catalog();
  ASSERT_TRUE(orvelctl::agents::help(std::nullopt, false, c));
  EXPECT_TRUE(out.str().starts_with("usage: orvelctl help GROUP | orvelctl control NAME [JSON|-]\ngroup=Mail controls="))
      << out.str();
  EXPECT_NE(out.str().find("\ngroup=Advanced controls=2\n"), std::string::npos) << out.str();
  out.str("");
  ASSERT_TRUE(orvelctl::agents::help(std::string_view("Advanced"), false, c));
  const std::string text = out.str();
  EXPECT_TRUE(text.starts_with("group=Advanced\nname=run_command tier=per-operation\n  Runs any command ")) << text;
  EXPECT_NE(text.find("\n  args=command:string|object required, confirm:boolean\nname=service tier=per-operation\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("\n  args=body:object, confirm:boolean, method:string(GET|PUT|POST|DELETE) required, "
                             "path:string required\n"))
      << text;
}

}  // namespace agent_commands_test
