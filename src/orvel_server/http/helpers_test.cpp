#include "orvel_server/http/helpers.hpp"

#include <gtest/gtest.h>

namespace orvel_server::http {
namespace {

Headers one(std::string_view name, std::string_view value) {
  Headers h;
  h.add(name, value);
  return h;
}

TEST(HttpHelpers, DeclaredReadsOnlyAPlainDecimalLength) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"plain", "42", 42},
      {"zero", "0", 0},
      {"one plus", "+7", 7},
      {"two plus", "++7", std::nullopt},
      {"plus alone", "+", std::nullopt},
      {"empty", "", std::nullopt},
      {"space", " 5", std::nullopt},
      {"minus", "-5", std::nullopt},
      {"largest", "18446744073709551615", 18446744073709551615ull},
      {"too large", "18446744073709551616", std::nullopt},
      {"letters", "12a", std::nullopt},
      {"not visible", "1\x7f", std::nullopt},
      {"absent", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h;
    if (c.value) h.add("content-length", *c.value);
    EXPECT_EQ(declared(h), c.want);
  }
}

TEST(HttpHelpers, IsJsonAfterLeadingSpaceInAnyCase) {
  struct Case {
    const char* value;
    bool want;
  };
  const Case cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"  \tapplication/json", true},
      {"application/jso", false},
      {"text/json", false},
      {"application/json\xc3\xa9", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_json(one("Content-Type", c.value)), c.want);
  }
  EXPECT_FALSE(is_json(Headers{}));
}

TEST(HttpHelpers, FormFieldsInBodyOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form_fields("a=1&&b&c=x%3Dy=z&a=2&"), (Pairs{{"a", "1"}, {"b", ""}, {"c", "x=y=z"}, {"a", "2"}}));
  EXPECT_EQ(form_fields(""), Pairs{});
  EXPECT_EQ(form_decode("%%41"), "%A");
  EXPECT_EQ(form_decode("a+b%2"), "a b%2");
  EXPECT_EQ(form_decode("%4g"), "%4g");
  EXPECT_EQ(form_decode("%ff%FE"), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(HttpHelpers, FormLoginTakesTheLastOfEachField) {
  struct Case {
    const char* body;
    FormLogin want;
  };
  const Case cases[] = {
      {"username=orvel&password=s%26cret+word", {"orvel", "s&cret word", ""}},
      {"password=a&password=b&device=My%20phone", {"", "b", "My phone"}},
      {"other=1&&username&password=", {"", "", ""}},
      {"password=100%25&device=%zz%4", {"", "100%", "%zz%4"}},
      {"device=%C3%A9", {"", "", "\xc3\xa9"}},
      {"device=%FF", {"", "", "\xef\xbf\xbd"}},
      {"", {"", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const FormLogin got = form_login(c.body);
    EXPECT_EQ(got.username, c.want.username);
    EXPECT_EQ(got.password, c.want.password);
    EXPECT_EQ(got.device, c.want.device);
  }
}

TEST(HttpHelpers, UserAgentOnlyWhenVisible) {
  EXPECT_EQ(user_agent(one("User-Agent", "Mozilla/5.0\t(X11)")), "Mozilla/5.0\t(X11)");
  EXPECT_EQ(user_agent(one("User-Agent", "Mozilla\xc3\xa9")), "");
  EXPECT_EQ(user_agent(Headers{}), "");
}

TEST(HttpHelpers, BrowserNameTakesTheFirstMarkFound) {
  struct Case {
    const char* agent;
    const char* want;
  };
  const Case cases[] = {
      {"Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 Chrome/120.0 Safari/537.36 Edg/120.0", "Edge on Windows"},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36 OPR/106.0", "Opera on Linux"},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "Firefox on Linux"},
      {"Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 Chrome/120.0 Mobile Safari/537.36", "Chrome on Android"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Version/17.0 Mobile/15E148 "
       "Safari/604.1",
       "Safari on iPhone"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 Version/17.0 Safari/605.1.15",
       "Safari on Mac"},
      {"Mozilla/5.0 (X11) Chromium/119.0", "Chrome"},
      {"curl/8.0", "Browser"},
      {"", "Browser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    EXPECT_EQ(browser_name(c.agent), c.want);
  }
}

TEST(HttpHelpers, FileContentTypeKeepsOnlySafeTypes) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"image/png", "image/png"},          {"IMAGE/PNG", "image/png"},
      {"application/PDF", "application/pdf"}, {"text/plain", "text/plain"},
      {"text/plain; charset=utf-8", "application/octet-stream"},
      {"text/html", "application/octet-stream"}, {"image/svg+xml", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(file_content_type(c.in), c.want);
  }
}

TEST(HttpHelpers, DispositionGivesAPlainAndAnEncodedName) {
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"R\xc3\xa9sum\xc3\xa9 \"final\".pdf",
       "attachment; filename=\"R_sum_ _final_.pdf\"; filename*=UTF-8''R%C3%A9sum%C3%A9%20%22final%22.pdf"},
      {"a\\b\x7f.txt", "attachment; filename=\"a_b_.txt\"; filename*=UTF-8''a%5Cb%7F.txt"},
      {"\xf0\x9f\x98\x80", "attachment; filename=\"_\"; filename*=UTF-8''%F0%9F%98%80"},
      {"line\r\nbreak", "attachment; filename=\"line__break\"; filename*=UTF-8''line%0D%0Abreak"},
      {"!#$&+-.^_|~", "attachment; filename=\"!#$&+-.^_|~\"; filename*=UTF-8''!#$&+-.^_|~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(disposition(c.name), c.want);
  }
}

TEST(HttpHelpers, SmallAnswers) {
  const Answer e = error(401, "unauthorized");
  EXPECT_EQ(e.status, 401u);
  EXPECT_EQ(e.headers.get("content-type"), "application/json");
  EXPECT_EQ(e.body, R"({"error":"unauthorized"})");
  EXPECT_EQ(error(500, "a \"quoted\" text").body, R"({"error":"a \"quoted\" text"})");

  const Answer n = empty(405);
  EXPECT_EQ(n.status, 405u);
  EXPECT_TRUE(n.headers.empty());
  EXPECT_TRUE(n.body.empty());

  const Answer r = redirect("/login");
  EXPECT_EQ(r.status, 303u);
  EXPECT_EQ(r.headers.get("Location"), "/login");
  EXPECT_TRUE(r.body.empty());
}

TEST(HttpHelpers, AnsweredKeepsItsOwnPolicyAndCachePolicy) {
  Answer plain = answered(empty(404));
  EXPECT_EQ(plain.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(plain.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(plain.headers.get("Referrer-Policy"), "same-origin");
  EXPECT_EQ(plain.headers.get("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(plain.headers.get("Cross-Origin-Resource-Policy"), "same-origin");
  EXPECT_EQ(plain.headers.get("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
  EXPECT_TRUE(plain.headers.get("Content-Security-Policy")->starts_with("default-src 'none'; script-src 'self'"));

  Answer own = empty(200);
  own.headers.set("Content-Security-Policy", "default-src 'none'; sandbox");
  own.headers.set("Cache-Control", "max-age=86400");
  own.headers.set("X-Content-Type-Options", "other");
  own = answered(std::move(own));
  EXPECT_EQ(own.headers.get("Content-Security-Policy"), "default-src 'none'; sandbox");
  EXPECT_EQ(own.headers.count("Content-Security-Policy"), 1u);
  EXPECT_EQ(own.headers.get("Cache-Control"), "max-age=86400");
  EXPECT_EQ(own.headers.get("X-Content-Type-Options"), "nosniff");
}

TEST(HttpHelpers, HeadersAreFoundInAnyCase) {
  Headers h;
  h.add("Accept", "text/html");
  h.add("ACCEPT", "application/json");
  EXPECT_EQ(h.get("accept"), "text/html");
  EXPECT_EQ(h.count("Accept"), 2u);
  h.set("accept", "*/*");
  EXPECT_EQ(h.all("Accept"), std::vector<std::string_view>{"*/*"});
  h.erase("ACCEPT");
  EXPECT_FALSE(h.has("accept"));
}

}  // namespace
}  // namespace orvel_server::http
