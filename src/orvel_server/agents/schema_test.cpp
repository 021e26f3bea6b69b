// The schema subset the program's tool schemas use, and the fixed patterns.

#include "orvel_server/agents/schema.hpp"

#include <gtest/gtest.h>

#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/tools.hpp"

namespace orvel_server::agents::catalog {
namespace {

namespace json = orvel_core::json;

json::Value v(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? std::move(*parsed) : json::Value();
}

TEST(Schemas, KeywordsOfTheSubset) {
  struct Case {
    const char* schema;
    const char* value;
    bool ok;
  };
  const Case cases[] = {
      {"{}", R"({"a":[1]})", true},
      {"true", "1", true},
      {"false", "null", true},
      {R"({"const":null})", "null", true},
      {R"({"const":null})", "0", false},
      {R"({"enum":[]})", "1", false},
      {R"({"anyOf":[]})", "1", false},
      {R"({"oneOf":[]})", "1", false},
      {R"({"type":"integer"})", "3", true},
      {R"({"type":"integer"})", "-3", true},
      {R"({"type":"integer"})", "3.0", false},
      {R"({"type":"integer"})", R"("3")", false},
      {R"({"type":"number"})", "3.0", true},
      {R"({"type":"number"})", "-3", true},
      {R"({"type":"nonsense"})", "1", false},
      {R"({"type":[]})", "1", false},
      {R"({"type":["string","null"],"pattern":"^s_[0-9a-f]{16}$"})", "null", true},
      {R"({"type":["string","null"],"pattern":"^s_[0-9a-f]{16}$"})", R"("s_0123456789abcdef")", true},
      {R"({"type":["string","null"],"pattern":"^s_[0-9a-f]{16}$"})", R"("s_0123456789ABCDEF")", false},
      {R"({"type":["string","null"],"pattern":"^s_[0-9a-f]{16}$"})", R"("s_0123456789abcde")", false},
      {R"({"type":"string","maxLength":3})", "\"\xc3\xa9\xc3\xa9\xc3\xa9\"", true},
      {R"({"type":"string","maxLength":3})", R"("abcd")", false},
      {R"({"type":"string","maxLength":3.0})", R"("abcd")", true},
      {R"({"type":"string","maxLength":-1})", R"("abcd")", true},
      {R"({"pattern":"^[a-z]+$"})", R"("abc")", false},
      {R"({"pattern":"^[a-z]+$"})", "5", true},
      {R"({"minimum":1,"maximum":2.5})", "2.5", true},
      {R"({"minimum":1,"maximum":2.5})", "0", false},
      {R"({"minimum":"x"})", "-9", true},
      {R"({"type":"array","uniqueItems":true})", "[1,1]", false},
      {R"({"type":"array","uniqueItems":true})", "[1,1.0]", true},
      {R"({"type":"array","uniqueItems":true})", R"([{"a":1,"b":2},{"b":2,"a":1}])", false},
      {R"({"maxItems":1,"items":{"type":"string"}})", R"(["a"])", true},
      {R"({"maxItems":1,"items":{"type":"string"}})", R"(["a","b"])", false},
      {R"({"items":{"type":"string"}})", "[1]", false},
      {R"({"items":[{"type":"string"}]})", "[1]", true},
      {R"({"type":"object","required":["a"],"properties":{"a":{"type":"string"}},"additionalProperties":false})",
       R"({"a":"x"})", true},
      {R"({"type":"object","required":["a"],"properties":{"a":{"type":"string"}},"additionalProperties":false})",
       R"({"a":"x","b":1})", false},
      {R"({"type":"object","required":["a"],"properties":{"a":{"type":"string"}},"additionalProperties":false})",
       R"({"a":1})", false},
      {R"({"type":"object","required":["a"],"properties":{"a":{"type":"string"}},"additionalProperties":false})",
       "{}", false},
      {R"({"required":[1]})", R"({"1":1})", false},
      {R"({"additionalProperties":{"type":"integer"}})", R"({"x":1})", true},
      {R"({"additionalProperties":{"type":"integer"}})", R"({"x":"1"})", false},
      {R"({"maxProperties":1})", R"({"x":1,"y":2})", false},
      {R"({"oneOf":[{"type":"string"},{"type":"string","maxLength":1}]})", R"("x")", false},
      {R"({"oneOf":[{"type":"string"},{"type":"string","maxLength":1}]})", R"("xy")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " / " + c.value);
    EXPECT_EQ(matches_schema(v(c.value), v(c.schema)), c.ok);
  }
}

TEST(Schemas, TheKnownPatterns) {
  struct Case {
    const char* pattern;
    std::string text;
    bool ok;
  };
  const std::string email = "^[^\\s@]+@[^\\s@]+$";
  const std::string plain = "^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$";
  const std::string wide = "^[A-Za-z0-9][A-Za-z0-9_.:@-]{0,127}$";
  const Case cases[] = {
      {email.c_str(), "a@b", true},
      {email.c_str(), "\xc3\xbc@\xc3\xbc", true},
      {email.c_str(), "@b", false},
      {email.c_str(), "a@", false},
      {email.c_str(), "a@@b", false},
      {email.c_str(), "a@b@c", false},
      {email.c_str(), "a b@c", false},
      {email.c_str(), "a\xc2\xa0""b@c", false},
      {plain.c_str(), "_a", false},
      {plain.c_str(), "a.b", false},
      {plain.c_str(), "A_b-9", true},
      {wide.c_str(), "a.b:c@d-e_f", true},
      {wide.c_str(), std::string(129, 'a'), false},
      {wide.c_str(), std::string(128, 'a'), true},
      {"^s[1-9][0-9]{0,17}$", "s1", true},
      {"^s[1-9][0-9]{0,17}$", "s123456789012345678", true},
      {"^s[1-9][0-9]{0,17}$", "s0", false},
      {"^s[1-9][0-9]{0,17}$", "s", false},
      {"^s[1-9][0-9]{0,17}$", "s1234567890123456789", false},
      {"^[a-z0-9][a-z0-9-]{0,47}$", "my-theme", true},
      {"^[a-z0-9][a-z0-9-]{0,47}$", "-x", false},
      {"^[a-z0-9][a-z0-9-]{0,47}$", std::string(49, 'a'), false},
      {"^[0-9a-f]{16}$", "0123456789abcdef", true},
      {"^[0-9a-f]{16}$", "0123456789abcdeg", false},
      {"^[0-9a-f]{16}$ ", "0123456789abcdef", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
    EXPECT_EQ(valid_pattern(c.text, c.pattern), c.ok);
  }
}

// Every pattern in the program's own tool schemas is one the checker knows.
TEST(Schemas, EveryPatternOfTheCatalogIsKnown) {
  std::vector<std::string> found;
  auto walk = [&found](const json::Value& v, auto& self) -> void {
    if (v.is_object()) {
      for (const auto& f : v.as_object()) {
        if (f.key == "pattern" && f.value.is_string()) found.emplace_back(f.value.as_string());
        self(f.value, self);
      }
    } else if (v.is_array()) {
      for (const auto& e : v.as_array()) self(e, self);
    }
  };
  for (const auto& d : tools::list()) walk(d, walk);
  ASSERT_FALSE(found.empty());
  const std::string known[] = {"^[0-9a-f]{16}$", "^s_[0-9a-f]{16}$", "^[^\\s@]+@[^\\s@]+$", "^s[1-9][0-9]{0,17}$",
                               "^[a-z0-9][a-z0-9-]{0,47}$", "^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$",
                               "^[A-Za-z0-9][A-Za-z0-9_.:@-]{0,127}$"};
  for (const auto& p : found) EXPECT_NE(std::find(std::begin(known), std::end(known), p), std::end(known)) << p;
}

}  // namespace
}  // namespace orvel_server::agents::catalog
