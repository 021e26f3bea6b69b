// Targets of hooks and actions: their JSON form, their checks, and the
// identifiers and lines that running derives.

#include "orvel_server/agents/run/target.hpp"

#include <gtest/gtest.h>

#include "orvel_core/json/json.hpp"

namespace orvel_server::agents::run {
namespace {

namespace json = orvel_core::json;

Target command_of(std::vector<std::string> parts) { return Target{Target::Command{std::move(parts)}}; }
Target url_of(std::string url) { return Target{Target::Url{std::move(url)}}; }
Target session_of(std::string session, std::optional<std::string> prompt = std::nullopt) {
  return Target{MorvaneTarget{std::move(session), std::move(prompt)}};
}

std::string checked(const Target& t) { return check(t).value_or("ok"); }

std::string four_byte_chars(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "\xF0\x9F\x98\x80";
  return out;
}

TEST(RunTarget, CommandChecks) {
  const std::string full = "A command needs its program's full path first.";
  EXPECT_EQ(checked(command_of({})), full);
  EXPECT_EQ(checked(command_of(std::vector<std::string>(65, "x"))), "A command has at most 64 parts.");
  std::vector<std::string> long_part(64, "x");
  long_part[1] = std::string(4097, 'a');
  EXPECT_EQ(checked(command_of(long_part)), "A command's parts are at most 4096 characters.");
  EXPECT_EQ(checked(command_of({"sh", "-c", "true"})), full);
  EXPECT_EQ(checked(command_of({"bin/tool"})), full);
  EXPECT_EQ(checked(command_of({"/no/such/program"})), "ok");
  std::vector<std::string> sixty_four(64, "/bin/true");
  EXPECT_EQ(checked(command_of(sixty_four)), "ok");
  EXPECT_EQ(checked(command_of({"/bin/echo", four_byte_chars(4096)})), "ok");
  EXPECT_EQ(checked(command_of({"/bin/echo", four_byte_chars(4097)})), "A command's parts are at most 4096 characters.");
}

TEST(RunTarget, UrlChecks) {
  const std::string rule = "A URL must be http on this computer (127.0.0.1).";
  const std::pair<std::string, bool> cases[] = {
      {"http://127.0.0.1:8080/hook?x=1#f", true},
      {"http://127.0.0.1/", true},
      {"http://[::1]:9/path", true},
      {"http://127.1/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"https://127.0.0.1/", false},
      {"ftp://127.0.0.1/", false},
      {"http://localhost/", false},
      {"http://127.0.0.2/", false},
      {"http://user@127.0.0.1/", false},
      {"http://user:secret@127.0.0.1/", false},
      {"http://:secret@127.0.0.1/", false},
      {"not a url", false},
      {"http://example.com/", false},
  };
  for (const auto& [url, good] : cases) EXPECT_EQ(checked(url_of(url)), good ? "ok" : rule) << url;
  const std::string base = "http://127.0.0.1/";
  EXPECT_EQ(checked(url_of(base + std::string(2000 - base.size(), 'a'))), "ok");
  EXPECT_EQ(checked(url_of(base + std::string(2001 - base.size(), 'a'))), rule);
}

TEST(RunTarget, SessionChecks) {
  const std::string rule = "An Morvane session is its id (ses_\u2026) or \"new\".";
  const std::pair<std::string, bool> cases[] = {
      {"new", true},   {"New", false},  {"ses", false},     {"sesa", true},   {"ses1", true},
      {"ses-", true},  {"ses_", true},  {"SES_abc", false}, {"ses a", false}, {"ses\xC3\xA9", false},
      {"abc_1", false}, {"", false},
  };
  for (const auto& [id, good] : cases) EXPECT_EQ(checked(session_of(id)), good ? "ok" : rule) << id;
  EXPECT_EQ(checked(session_of("ses" + std::string(125, 'a'))), "ok");
  EXPECT_EQ(checked(session_of("ses" + std::string(126, 'a'))), rule);
  EXPECT_EQ(checked(session_of("new", std::string(4000, 'p'))), "ok");
  EXPECT_EQ(checked(session_of("new", std::string(4001, 'p'))), "An Morvane prompt is at most 4000 characters.");
  EXPECT_EQ(checked(session_of("new", std::string())), "ok");
}

TEST(RunTarget, JsonForms) {
  EXPECT_EQ(json::to_text(to_value(command_of({"/bin/x", "a b"}))), R"({"command":["/bin/x","a b"]})");
  EXPECT_EQ(json::to_text(to_value(url_of("http://127.0.0.1/"))), R"({"url":"http://127.0.0.1/"})");
  EXPECT_EQ(json::to_text(to_value(session_of("new"))), R"({"morvane":{"prompt":null,"session":"new"}})");
  EXPECT_EQ(json::to_text(to_value(session_of("ses_1", "go"))), R"({"morvane":{"prompt":"go","session":"ses_1"}})");

  const std::pair<std::string, std::optional<Target>> cases[] = {
      {R"({"command":["/bin/x","y"]})", command_of({"/bin/x", "y"})},
      {R"({"url":"http://127.0.0.1/"})", url_of("http://127.0.0.1/")},
      {R"({"morvane":{"session":"new"}})", session_of("new")},
      {R"({"morvane":{"session":"new","prompt":null}})", session_of("new")},
      {R"({"morvane":{"session":"new","prompt":"p"}})", session_of("new", "p")},
      {R"({"morvane":["ses_1"]})", session_of("ses_1")},
      {R"({"morvane":["ses_1","p"]})", session_of("ses_1", "p")},
      {R"({"morvane":[]})", std::nullopt},
      {R"({"morvane":["a","b","c"]})", std::nullopt},
      {R"({"morvane":{"prompt":"p"}})", std::nullopt},
      {R"({"morvane":{"session":"new","extra":1}})", std::nullopt},
      {R"({"morvane":{"session":1}})", std::nullopt},
      {R"({"morvane":{"session":"new","prompt":3}})", std::nullopt},
      {R"({"morvane":"new"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"command":["/x"],"url":"http://127.0.0.1/"})", std::nullopt},
      {R"({"shell":"rm -rf /"})", std::nullopt},
      {R"("http://127.0.0.1/")", std::nullopt},
      {R"({"command":"/bin/x"})", std::nullopt},
      {R"({"command":["/bin/x",1]})", std::nullopt},
      {R"({"url":["http://127.0.0.1/"]})", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto read = read_target(*json::parse(text));
    if (want) {
      ASSERT_TRUE(read) << text << ": " << read.error();
      EXPECT_EQ(*read, *want) << text;
    } else {
      EXPECT_FALSE(read) << text;
    }
  }
  // The reader's words name what it refused.
  EXPECT_NE(read_target(*json::parse(R"({"shell":"x"})")).error().find("\"shell\""), std::string::npos);
  EXPECT_NE(read_target(*json::parse(R"({"morvane":{"session":"new","extra":1}})")).error().find("\"extra\""),
            std::string::npos);
}

TEST(RunTarget, DerivedIdentifiers) {
  const std::string a = derived("Newsletters|m1", "url");
  EXPECT_EQ(a, derived("Newsletters|m1", "url"));
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(a.starts_with("orvel_"));
  EXPECT_NE(a, derived("Newsletters|m1", "prompt"));
  EXPECT_NE(a, derived("Newsletters|m2", "url"));
  // The first 13 bytes of SHA-256 of "url:Newsletters|m1", in hex.
  EXPECT_EQ(a, "orvel_d30bea22b247b5fc3b519a2f3e");
}

TEST(RunTarget, FirstLine) {
  EXPECT_EQ(first_line("\n  \n  two words \r\nmore", 200), "two words");
  EXPECT_EQ(first_line(" \t\n \n\t", 200), std::nullopt);
  EXPECT_EQ(first_line("", 200), std::nullopt);
  EXPECT_EQ(first_line(std::string(300, 'x'), 200), std::string(200, 'x'));
  EXPECT_EQ(first_line(four_byte_chars(90), 80), four_byte_chars(80));
}

}  // namespace
}  // namespace orvel_server::agents::run
