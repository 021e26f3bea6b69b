#include "orvel_server/web/site.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "orvel_core/task/runtime.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::web {
namespace {

namespace fs = std::filesystem;

TEST(WebRules, SafePath) {
  struct Case {
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"/", true},          {"", true},          {"/app.js", true},      {"//a//b", true},
      {"/a%5Cb", true},     {"/a.b/c", true},    {"/../secret", false},  {"/a/../b", false},
      {"/a..b", false},     {"/.env", false},    {"/.well-known/x", false}, {"/a/./b", false},
      {"/a\\b", false},     {"/a/.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(safe_path(c.path), c.want);
  }
  EXPECT_FALSE(safe_path(std::string_view("/a\0b", 4)));
}

TEST(WebRules, ContentTypeByExactExtension) {
  struct Case {
    const char* file;
    const char* want;
  };
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"a/b/style.css", "text/css; charset=utf-8"},
      {"data.json", "application/json"},
      {"app.wasm", "application/wasm"},
      {"site.webmanifest", "application/manifest+json"},
      {"logo.svg", "image/svg+xml"},
      {"logo.png", "image/png"},
      {"favicon.ico", "image/x-icon"},
      {"font.woff2", "font/woff2"},
      {"font.ttf", "font/ttf"},
      {"robots.txt", "text/plain; charset=utf-8"},
      {"app.JS", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"name.", "application/octet-stream"},
      {"name.\xff", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(content_type(c.file), c.want);
  }
}

TEST(WebRules, CacheControl) {
  struct Case {
    const char* file;
    const char* want;
  };
  const Case cases[] = {
      {"index.html", "no-cache"},     {"a/index.html", "no-cache"}, {"app.js", "no-cache"},
      {"app.JS", "no-cache"},         {"app.Wasm", "no-cache"},     {"other.html", "max-age=86400"},
      {"logo.png", "max-age=86400"},  {"INDEX.HTML", "max-age=86400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(cache_control(c.file), c.want);
  }
}

TEST(WebRules, AcceptsBr) {
  struct Case {
    const char* value;
    bool want;
  };
  const Case cases[] = {
      {"br", true},           {"gzip, br", true},        {" BR ", true},          {"br;q=0.5", true},
      {"br ; q=1", true},     {"br;q=0", false},         {"br;q=0.0", false},     {"br;q=abc", true},
      {"br;q=", true},       {"*", false},              {"gzip", false},         {"", false},
      {"brotli", false},      {"gzip;q=1, br;q=0.001", true},
      {"br;level=5", true},   {"br;q=0, br", true},      {"br;q=-1", false},      {"br;Q=0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(accepts_br(c.value), c.want);
  }
}

TEST(WebRules, TagAndNoneMatch) {
  EXPECT_EQ(tag({255, 4096}), "\"ff-1000\"");
  EXPECT_EQ(tag({0, std::nullopt}), "\"0-0\"");
  EXPECT_EQ(tag({1, -5}), "\"1-0\"");

  const std::string t = "\"ff-1000\"";
  struct Case {
    const char* value;
    bool want;
  };
  const Case cases[] = {
      {"\"ff-1000\"", true},      {"W/\"ff-1000\"", true},    {"\"aa-1\", \"ff-1000\"", true},
      {"*", true},                {" * ", true},              {"\"ff-1001\"", false},
      {"ff-1000", false},         {"w/\"ff-1000\"", false},   {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(none_match(c.value, t), c.want);
  }
}

TEST(WebPages, FramesAndForms) {
  const http::Answer login = login_page(false);
  EXPECT_EQ(login.status, 200u);
  EXPECT_EQ(login.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(login.headers.get("X-Content-Type-Options"), "nosniff");
  const std::string form =
      "<form method=\"post\" action=\"/auth/login\">\n"
      "  <div class=\"field\">\n"
      "    <label for=\"username\">Username</label>\n"
      "    <input id=\"username\" name=\"username\" type=\"text\" value=\"orvel\" autocomplete=\"username\" "
      "required>\n"
      "  </div>\n"
      "  <div class=\"field\">\n"
      "    <label for=\"password\">Password</label>\n"
      "    <input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\" autofocus "
      "required>\n"
      "  </div>\n"
      "  <button type=\"submit\">Sign in</button>\n"
      "</form>\n";
  EXPECT_NE(login.body.find("<main>\n<h1>Tovra</h1>\n" + form + "</main>\n"), std::string::npos) << login.body;
  EXPECT_NE(login_page(true).body.find("<h1>Tovra</h1>\n<p>That username or password isn't right.</p>\n" + form),
            std::string::npos);

  const http::Answer connect = connect_page("abc<\"", false);
  EXPECT_NE(connect.body.find("<h1>Connect this device</h1>\n<form method=\"post\" action=\"/auth/connect/abc&lt;&quot;\">\n"
                              "  <button type=\"submit\">Connect</button>\n</form>\n</main>"),
            std::string::npos)
      << connect.body;
  const http::Answer used = connect_page("abc", true);
  EXPECT_EQ(used.body.find("<form"), std::string::npos);
  EXPECT_NE(used.body.find("<h1>Connect this device</h1>\n<p>This link has been used or has expired.</p>\n</main>"),
            std::string::npos);

  const std::string setup_form =
      "<form method=\"post\">\n"
      "  <label for=\"password\">New password for orvel (at least 16 characters)</label>\n"
      "  <input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"new-password\" minlength=\"16\" "
      "required>\n"
      "  <button type=\"submit\">Set password and sign in again</button>\n"
      "  <p>Changing it signs out every device.</p>\n"
      "</form>\n";
  const std::string signed_in =
      "<h1>You\u2019re signed in</h1>\n"
      "<p><a href=\"/\">Continue to Tovra</a> to keep your current password. You can return to this page later.</p>\n";
  EXPECT_NE(setup_page(false).body.find("<main>\n" + signed_in + setup_form + "</main>"), std::string::npos)
      << setup_page(false).body;
  EXPECT_NE(setup_page(true).body.find(signed_in + "<p>Use 16\u2013256 bytes with no control characters.</p>\n" +
                                       setup_form),
            std::string::npos);

  const http::Answer framed = page("<p>x</p>");
  EXPECT_TRUE(framed.body.starts_with(
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Tovra</title>\n"
      "<style>\n:root {\n  color-scheme: light dark;\n  --page: #ffffff;\n"))
      << framed.body;
  EXPECT_NE(framed.body.find("@media (prefers-color-scheme: dark) {\n  :root {\n    --page: #121314;\n"),
            std::string::npos);
  EXPECT_NE(framed.body.find("input:focus-visible, button:focus-visible {\n  outline: 2px solid var(--text);\n"
                             "  outline-offset: 2px;\n}\n</style>\n</head>\n<body>\n<main>\n<p>x</p>\n"
                             "</main>\n</body>\n</html>\n"),
            std::string::npos);
  EXPECT_TRUE(framed.body.ends_with("</html>\n"));
  // The inline style sheet is allowed, inline scripts are not.
  const auto csp = framed.headers.get("Content-Security-Policy").value_or("");
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline'"), std::string::npos);
  EXPECT_NE(csp.find("script-src 'self' 'wasm-unsafe-eval';"), std::string::npos);

  EXPECT_EQ(escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#39;f");

  const http::Answer missing = not_found();
  EXPECT_EQ(missing.status, 404u);
  EXPECT_TRUE(missing.body.empty());
  EXPECT_TRUE(missing.headers.has("Content-Security-Policy"));
}

void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class SiteServe : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = orvel_core::task::Runtime::build({});
    ASSERT_TRUE(rt);
    rt_ = std::move(*rt);
    web_ = dir_ / "share" / "tovra" / "web";
    write(web_ / "index.html", "<html>app</html>");
    write(web_ / "app.js", "plain script");
    write(web_ / "app.js.br", "brotli");
    write(web_ / "app.JS", "upper");
    write(web_ / "logo.png", "png");
    write(web_ / "assets" / "a.css", "css");
    write(dir_ / "outside" / "secret.txt", "secret");
    fs::create_directory_symlink(dir_ / "outside", web_ / "link");
  }

  http::Answer get(std::string path, std::string encoding = "", std::optional<std::string> inm = std::nullopt) {
    const Site site(web_);
    return rt_->block_on(site.serve(std::move(path), std::move(encoding), std::move(inm)));
  }

  orvel_testing::TempDir dir_{"orvel-site"};
  fs::path web_;
  std::unique_ptr<orvel_core::task::Runtime> rt_;
};

TEST_F(SiteServe, FindsTheFolderBesideTheProgram) {
  fs::create_directories(dir_ / "bin");
  const auto site = Site::find_beside(dir_ / "bin" / "orvelctl");
  ASSERT_TRUE(site);
  EXPECT_EQ(site->folder(), dir_ / "bin" / ".." / "share" / "tovra" / "web");
  fs::remove(web_ / "index.html");
  EXPECT_FALSE(Site::find_beside(dir_ / "bin" / "orvelctl"));
  EXPECT_FALSE(Site::find_beside(""));
}

TEST_F(SiteServe, RootGivesTheEntryPageAndItsTagGivesNotModified) {
  const http::Answer a = get("/");
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, "<html>app</html>");
  EXPECT_EQ(a.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(a.headers.get("Vary"), "Accept-Encoding");
  EXPECT_EQ(a.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.headers.get("Content-Length"), "16");
  const auto etag = a.headers.get("ETag");
  ASSERT_TRUE(etag);
  EXPECT_TRUE(etag->starts_with("\"10-"));

  struct Case {
    std::string value;
    unsigned want;
  };
  const std::string t(*etag);
  const Case cases[] = {{t, 304}, {"W/" + t, 304}, {"\"1-1\", " + t, 304}, {"*", 304}, {"\"10-1\"", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const http::Answer b = get("/", "", c.value);
    EXPECT_EQ(b.status, c.want);
    if (c.want == 304) {
      EXPECT_TRUE(b.body.empty());
      EXPECT_FALSE(b.headers.has("Content-Type"));
      EXPECT_FALSE(b.headers.has("Content-Length"));
      EXPECT_EQ(b.headers.get("ETag"), t);
    }
  }
}

TEST_F(SiteServe, PathsAndFallbacks) {
  struct Case {
    const char* path;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {"/settings/mail", 200, "<html>app</html>"},
      {"/assets", 200, "<html>app</html>"},
      {"/a%5Cb", 200, "<html>app</html>"},
      {"/link/secret", 200, "<html>app</html>"},
      {"/missing.png", 404, ""},
      {"/link/secret.txt", 404, ""},
      {"/../secret", 404, ""},
      {"/a/../b", 404, ""},
      {"/.env", 404, ""},
      {"/logo.png", 200, "png"},
      {"//assets//a.css", 200, "css"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const http::Answer a = get(c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_TRUE(a.headers.has("Content-Security-Policy"));
  }
  const http::Answer upper = get("/app.JS");
  EXPECT_EQ(upper.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(upper.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(get("/logo.png").headers.get("Cache-Control"), "max-age=86400");
}

TEST_F(SiteServe, CompressedVariantWhenBrIsAccepted) {
  const http::Answer br = get("/app.js", "gzip, br");
  EXPECT_EQ(br.body, "brotli");
  EXPECT_EQ(br.headers.get("Content-Encoding"), "br");
  EXPECT_EQ(br.headers.get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_TRUE(br.headers.get("ETag")->starts_with("\"6-"));

  for (const char* encoding : {"br;q=0", "*", ""}) {
    SCOPED_TRACE(encoding);
    const http::Answer plain = get("/app.js", encoding);
    EXPECT_EQ(plain.body, "plain script");
    EXPECT_FALSE(plain.headers.has("Content-Encoding"));
    EXPECT_EQ(plain.headers.get("Vary"), "Accept-Encoding");
  }
  EXPECT_EQ(get("/logo.png", "br").body, "png");
}

TEST_F(SiteServe, AnUnresolvableFolderIsNotFound) {
  const Site gone(dir_ / "nowhere");
  EXPECT_EQ(rt_->block_on(gone.serve("/", "", std::nullopt)).status, 404u);
}

}  // namespace
}  // namespace orvel_server::web
