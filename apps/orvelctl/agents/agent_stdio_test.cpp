#include "orvelctl/agents/agent_stdio.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "orvelctl/agents/agent_commands.hpp"
#include "orvelctl/built_testing.hpp"
#include "orvelctl/service/service_testing.hpp"

namespace agent_stdio_test {

namespace fs = std::filesystem;
namespace json = orvel_core::json;
namespace stdio = orvel_server::agents::stdio;
using orvelctl::service_testing::HeldLock;
using orvelctl::service_testing::Reply;
using orvelctl::service_testing::Server;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A profile whose registered service is the loopback stand-in.
struct Rig {
  orvel_testing::TempDir tmp;
  fs::path profile = tmp.path() / "p";
  Server server;
  HeldLock lock{profile};
  std::ostringstream out, err;

  Rig() { orvelctl::service_testing::register_service(profile, server.url()); }
  int run(const std::string& input, std::optional<std::string> client = std::string("tester"),
          stdio::Limits limits = {}) {
    std::istringstream in(input);
    return stdio::bridge(profile, client, in, out, err, limits);
  }
};

std::string answer_with(std::string_view extra_head, std::string_view body, int status = 200) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + std::string(extra_head) +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

TEST(AgentStdio, ClientIds) {
  struct Case {
    std::string text, id;
  };
  const std::vector<Case> cases = {
      {"Claude Code", "claude-code"}, {"Zed!", "zed"},      {"...", "unknown"},
      {"a_ b", "a-b"},                {"-x-", "x"},         {"orvelctl", "orvelctl"},
      {std::string(50, 'a'), std::string(40, 'a')},         {"caf\xc3\xa9", "caf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(orvel_server::agents::clients::id_of(c.text), c.id);
  }
  for (std::string refused : {"unbound", "Upper", "two--dashes", "trailing-", "", "a b"}) {
    SCOPED_TRACE(refused);
    Rig r;
    EXPECT_EQ(r.run("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n", refused), 2);
    EXPECT_EQ(r.err.str(), "orvelctl: invalid client id\n");
    EXPECT_EQ(r.out.str(), "");
    EXPECT_TRUE(r.server.seen().empty());
  }
}

TEST(AgentStdio, ForwardsEachLineAndKeepsTheSession) {
  Rig r;
  r.server.on("POST /mcp", Reply{200, "", answer_with("Mcp-Session-Id: s-1\r\n",
                                                     R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2026-07-28"}})")});
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  const std::string input = init + "\r\n" + "   \n\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" +
                            "\n" + R"([{"jsonrpc":"2.0","id":5,"method":"ping"}])" + "\n" +
                            R"({"jsonrpc":"2.0","id":null,"method":"ping"})" + "\n";
  EXPECT_EQ(r.run(input), 0);
  // The initialize answer, then the request's (the stand-in answers the same
  // body to each); the notification and the batch write nothing.
  const auto lines = lines_of(r.out.str());
  ASSERT_EQ(lines.size(), 2u) << r.out.str();
  for (const auto& l : lines) EXPECT_EQ(l, R"({"id":1,"jsonrpc":"2.0","result":{"protocolVersion":"2026-07-28"}})");
  const auto seen = r.server.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].body, init);
  const std::string port = std::to_string(r.server.port());
  EXPECT_NE(seen[0].head.find("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nAuthorization: Bearer " +
                              std::string(orvelctl::service_testing::kSecret) +
                              "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream"
                              "\r\nContent-Length: " +
                              std::to_string(init.size()) + "\r\nConnection: close\r\nX-Tovra-Bridge-Client: tester"),
            std::string::npos)
      << seen[0].head;
  EXPECT_EQ(seen[0].head.find("Mcp-Session-Id"), std::string::npos);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(seen[i].head.find("\r\nMCP-Protocol-Version: 2026-07-28\r\nMcp-Session-Id: s-1"), std::string::npos)
        << seen[i].head;
  }
}

TEST(AgentStdio, FailuresBecomeErrorLines) {
  struct Case {
    std::string name, answer, line;
  };
  const std::string parse_error = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  const std::vector<Case> cases = {
      {"array body", answer_with("", "[1]"),
       R"({"error":{"code":-31001,"message":"Tovra's service refused this (200)."},"id":7,"jsonrpc":"2.0"})"},
      {"empty 404", answer_with("", "", 404),
       R"({"error":{"code":-31001,"message":"Tovra's service refused this (404)."},"id":7,"jsonrpc":"2.0"})"},
      {"json error kept", answer_with("", R"({"error":{"code":-32601}})", 400), R"({"error":{"code":-32601}})"},
      {"short body", "HTTP/1.1 200 X\r\nContent-Length: 50\r\n\r\n{}",
       R"({"error":{"code":-31002,"message":"Tovra disconnected before answering. Check the result before repeating a change."},"id":7,"jsonrpc":"2.0"})"},
      {"no head", "garbage",
       R"({"error":{"code":-31002,"message":"Tovra disconnected before answering. Check the result before repeating a change."},"id":7,"jsonrpc":"2.0"})"},
      {"chunked", "HTTP/1.1 200 X\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "{}"},
      {"chunked without end", "HTTP/1.1 201 X\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n",
       R"({"error":{"code":-31001,"message":"Tovra's service refused this (201)."},"id":7,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.server.on("POST /mcp", Reply{200, "", c.answer});
    EXPECT_EQ(r.run("not json\n{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/list\"}\n"), 0);
    EXPECT_EQ(r.out.str(), parse_error + "\n" + c.line + "\n");
  }
  Rig accepted;
  accepted.server.on("POST /mcp", Reply{202, "", ""});
  EXPECT_EQ(accepted.run("{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}\n"), 0);
  EXPECT_EQ(accepted.out.str(), "");
  Rig invalid;
  EXPECT_EQ(invalid.run("\xff\xfe\n"), 0);
  EXPECT_EQ(invalid.out.str(), parse_error + "\n");
  EXPECT_TRUE(invalid.server.seen().empty());
}

TEST(AgentStdio, NoServiceWithinTheDeadline) {
  orvel_testing::TempDir tmp;
  std::istringstream in(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                        "\n"
                        R"({"jsonrpc":"2.0","id":"a","method":"ping"})"
                        "\n");
  std::ostringstream out, err;
  EXPECT_EQ(stdio::bridge(tmp.path(), std::nullopt, in, out, err, {std::chrono::milliseconds(300)}), 0);
  EXPECT_EQ(out.str(),
            R"({"error":{"code":-31000,"data":{"reason":"service_unavailable","retry_after_seconds":3},)"
            R"("message":"Tovra is restarting or unavailable. Retry in 3 seconds."},"id":"a","jsonrpc":"2.0"})"
            "\n");
  EXPECT_EQ(err.str(), "");
}

TEST(AgentStdio, HeadersOfAMessage) {
  struct Case {
    std::string name, message;
    stdio::Session session;
    std::vector<std::pair<std::string, std::string>> pairs;
    bool sent_session;
  };
  const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})";
  stdio::Session open{std::nullopt, std::string("s9"), std::string("v1")};
  const std::vector<Case> cases = {
      {"stateless tool call", R"({"method":"tools/call","params":{"name":"search_mail",)" + meta + "}}", open,
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "search_mail"}}, false},
      {"name outside the range", R"({"method":"tools/call","params":{"name":"caf\u00e9",)" + meta + "}}", {},
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "=?base64?Y2Fmw6k=?="}},
       false},
      {"name with a trailing space", R"({"method":"prompts/get","params":{"name":"a ",)" + meta + "}}", {},
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "prompts/get"}, {"Mcp-Name", "=?base64?YSA=?="}},
       false},
      {"resource", R"({"method":"resources/read","params":{"uri":"x://y",)" + meta + "}}", {},
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "resources/read"}, {"Mcp-Name", "x://y"}}, false},
      {"stateless ping", R"({"method":"ping","params":{)" + meta + "}}", {},
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "ping"}}, false},
      {"with the session", R"({"method":"tools/list"})", open,
       {{"MCP-Protocol-Version", "v1"}, {"Mcp-Session-Id", "s9"}}, true},
      {"session id that does not fit", R"({"method":"tools/list"})",
       {std::nullopt, std::string(" s"), std::nullopt}, {}, false},
      {"no session", R"({"method":"tools/list"})", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = stdio::message_headers(parse(c.message), c.session);
    EXPECT_EQ(h.pairs, c.pairs);
    EXPECT_EQ(h.session_id.has_value(), c.sent_session);
  }
}

TEST(AgentStdio, ChunkedBodies) {
  struct Case {
    std::string name, bytes;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"extension and trailer", "+3;x=1\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n", "abcde"},
      {"hex size", "A\r\n0123456789\r\n0\r\n", "0123456789"},
      {"no end chunk", "5\r\nhello\r\n", std::nullopt},
      {"not hex", "zz\r\nhello\r\n0\r\n", std::nullopt},
      {"runs past the end", "9\r\nhello\r\n0\r\n", std::nullopt},
      {"data without CR LF", "2\r\nhello\r\n0\r\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stdio::unchunk(c.bytes), c.body);
  }
  EXPECT_EQ(stdio::negotiated(R"({"result":{"protocolVersion":"v"}})"), std::optional<std::string>("v"));
  EXPECT_EQ(stdio::negotiated(R"({"result":{"protocolVersion":3}})"), std::nullopt);
  EXPECT_EQ(stdio::negotiated("nope"), std::nullopt);
}

// A stand-in that answers its connections, one at a time, with the scripted
// answers in order, and records each request.
class Scripted {
 public:
  explicit Scripted(std::vector<std::string> answers) : answers_(std::move(answers)) {
    std::tie(fd_, port_) = orvelctl::service_testing::loopback_listener();
    thread_ = std::thread([this] {
      for (const auto& answer : answers_) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        requests_.push_back(orvelctl::service_testing::read_request(c));
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~Scripted() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Read after the bridge has ended.
  const std::vector<std::string>& requests() const { return requests_; }

 private:
  std::vector<std::string> answers_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::string> requests_;
};

TEST(AgentStdio, ReopensAForgottenSession) {
  orvel_testing::TempDir tmp;
  const fs::path profile = tmp.path() / "p";
  HeldLock lock(profile);
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  std::vector<std::string> requests;
  {
    Scripted service({answer_with("Mcp-Session-Id: old\r\n", R"({"id":1,"result":{"protocolVersion":"v1"}})"),
                      answer_with("", "", 404),
                      answer_with("Mcp-Session-Id: new\r\n", R"({"id":1,"result":{"protocolVersion":"v2"}})"),
                      answer_with("", R"({"id":2,"result":{"tools":[]}})")});
    orvelctl::service_testing::register_service(profile, service.url());
    std::istringstream in(init + "\n" + list + "\n");
    std::ostringstream out, err;
    EXPECT_EQ(stdio::bridge(profile, std::nullopt, in, out, err), 0);
    // The agent sees its initialize answer and one answer to its request.
    EXPECT_EQ(out.str(), R"({"id":1,"result":{"protocolVersion":"v1"}})"
                         "\n"
                         R"({"id":2,"result":{"tools":[]}})"
                         "\n");
    requests = service.requests();
  }
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].find("Mcp-Session-Id"), std::string::npos);
  EXPECT_NE(requests[1].find("MCP-Protocol-Version: v1\r\nMcp-Session-Id: old\r\n"), std::string::npos) << requests[1];
  // The replayed initialize carries no session headers and the saved line.
  EXPECT_EQ(requests[2].find("Mcp-Session-Id"), std::string::npos) << requests[2];
  EXPECT_TRUE(requests[2].ends_with("\r\n\r\n" + init)) << requests[2];
  EXPECT_NE(requests[3].find("MCP-Protocol-Version: v2\r\nMcp-Session-Id: new\r\n"), std::string::npos) << requests[3];
  EXPECT_TRUE(requests[3].ends_with("\r\n\r\n" + list));
}

// The tool call of the command line, through a child of the real program
// that runs the bridge against the stand-in.
TEST(AgentStdio, ToolCallEndToEnd) {
  Rig r;
  r.server.on("POST /mcp",
              Reply{200, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"hi"}]}})", ""});
  std::ostringstream out, err;
  std::istringstream in;
  orvelctl::agents::Context c;
  c.out = &out;
  c.err = &err;
  c.in = &in;
  c.program = orvelctl::built::program();
  auto done = orvelctl::agents::call_tool(r.profile, "list_mailboxes", std::nullopt, c);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(out.str(), "hi\n");
  const auto seen = r.server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].head.find("\r\nX-Tovra-Bridge-Client: orvelctl\r\nMCP-Protocol-Version: 2026-07-28\r\n"
                              "Mcp-Method: tools/call\r\nMcp-Name: list_mailboxes"),
            std::string::npos)
      << seen[0].head;
  EXPECT_EQ(parse(seen[0].body).find("params")->find("name")->as_string(), "list_mailboxes");
}

}  // namespace agent_stdio_test
