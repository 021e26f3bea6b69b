#include "source_gmail/oauth.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "orvel_core/unicode.hpp"
#include "source_gmail/http/api.hpp"

namespace source_gmail::oauth {
namespace {

using orvel_source::SourceError;

bool is_protocol(const SourceError& e) { return std::holds_alternative<SourceError::Protocol>(e.v); }
bool is_limit(const SourceError& e) { return std::holds_alternative<SourceError::Limit>(e.v); }

constexpr std::string_view kId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
constexpr std::string_view kSecret = "GOCSPX-abcdefghijklmnopqrstuvwxyz12";

std::string config_text(std::string_view redirect) {
  std::string t = "GOOGLE_CLIENT_ID=";
  t += kId;
  t += "\nGOOGLE_CLIENT_SECRET=";
  t += kSecret;
  t += "\nGOOGLE_REDIRECT_URI=";
  t += redirect;
  t += "\n";
  return t;
}

TEST(OauthEndpoints, DefaultSetIsGoogle) {
  auto e = Endpoints::make(std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->api.buffer(), "https://gmail.googleapis.com/gmail/v1/users/me/");
  EXPECT_EQ(e->authorize.buffer(), "https://accounts.google.com/o/oauth2/v2/auth");
  EXPECT_EQ(e->token.buffer(), "https://oauth2.googleapis.com/token");
  EXPECT_EQ(e->revoke.buffer(), "https://oauth2.googleapis.com/revoke");
  EXPECT_EQ(e->host(), "gmail.googleapis.com");
  EXPECT_EQ(e->origin(), "https://gmail.googleapis.com");
}

TEST(OauthEndpoints, TestOrigins) {
  struct Case {
    std::string name;
    std::string origin;
    bool ok;
    std::string base;  // scheme, host and port of every endpoint
    std::string host;
    std::string origin_text;
  };
  const std::vector<Case> cases = {
      {"root path", "http://127.0.0.1:8080/", true, "http://127.0.0.1:8080", "127.0.0.1", "http://127.0.0.1:8080"},
      {"no path", "http://127.0.0.1:8080", true, "http://127.0.0.1:8080", "127.0.0.1", "http://127.0.0.1:8080"},
      {"api path with slash", "http://127.0.0.1:8080/gmail/v1/", true, "http://127.0.0.1:8080", "127.0.0.1",
       "http://127.0.0.1:8080"},
      {"api path", "http://127.0.0.1:8080/gmail/v1", true, "http://127.0.0.1:8080", "127.0.0.1",
       "http://127.0.0.1:8080"},
      {"localhost in capitals", "https://LOCALHOST:9443/", true, "https://localhost:9443", "localhost",
       "https://localhost:9443"},
      {"ipv6 loopback", "https://[::1]:9443", true, "https://[::1]:9443", "::1", "https://[::1]:9443"},
      {"default port left out of the origin", "https://127.0.0.2:443/", true, "https://127.0.0.2:443", "127.0.0.2",
       "https://127.0.0.2"},
      {"other path", "http://127.0.0.1:8080/api", false, "", "", ""},
      {"private host", "http://10.0.0.1:8080/", false, "", "", ""},
      {"public host", "https://gmail.googleapis.com/", false, "", "", ""},
      {"user name", "http://me@127.0.0.1:8080/", false, "", "", ""},
      {"password", "http://:pw@127.0.0.1:8080/", false, "", "", ""},
      {"query", "http://127.0.0.1:8080/?a=1", false, "", "", ""},
      {"fragment", "http://127.0.0.1:8080/#x", false, "", "", ""},
      {"ftp", "ftp://127.0.0.1:8080/", false, "", "", ""},
      {"not a url", "127.0.0.1:8080", false, "", "", ""},
      {"bad port", "http://127.0.0.1:99999/", false, "", "", ""},
      {"empty", "", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Endpoints::make(c.origin);
    ASSERT_EQ(e.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(is_protocol(e.error()));
      continue;
    }
    EXPECT_EQ(e->api.buffer(), c.base + "/gmail/v1/users/me/");
    EXPECT_EQ(e->authorize.buffer(), c.base + "/oauth/authorize");
    EXPECT_EQ(e->token.buffer(), c.base + "/oauth/token");
    EXPECT_EQ(e->revoke.buffer(), c.base + "/oauth/revoke");
    EXPECT_EQ(e->host(), c.host);
    EXPECT_EQ(e->origin(), c.origin_text);
  }
}

TEST(OauthUrl, LocalAndClean) {
  struct Case {
    std::string url;
    bool local;
    bool clean;
  };
  const std::vector<Case> cases = {
      {"http://localhost:1/x", true, true},     {"http://LocalHost/x", true, true},
      {"http://127.255.0.9/", true, true},      {"http://[::1]/", true, true},
      {"http://128.0.0.1/", false, true},       {"http://localhost.example/", false, true},
      {"http://[::2]/", false, true},           {"mailto:me@example.com", false, true},
      {"http://u@localhost/", true, false},     {"http://localhost/?", true, false},
      {"http://localhost/#", true, false},      {"http://:p@localhost/", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = boost::urls::parse_uri(c.url);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(local(*u), c.local);
    EXPECT_EQ(clean(*u), c.clean);
  }
}

TEST(OauthConfig, ParsesTheThreeKeys) {
  const std::string text = "# the desktop client\r\n"
                           "export GOOGLE_CLIENT_ID=" + std::string(kId) + "\r\n"
                           "export GOOGLE_CLIENT_SECRET='" + std::string(kSecret) + "'\r\n"
                           "\r\n"
                           "  export GOOGLE_REDIRECT_URI = \"http://127.0.0.1:38921/v1/oauth/google/callback\"  \r\n";
  auto c = Config::parse(text);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->client_id, kId);
  EXPECT_EQ(c->client_secret.expose(), kSecret);
  EXPECT_EQ(c->redirect_uri.buffer(), kBuiltInRedirect);
}

TEST(OauthConfig, Values) {
  struct Case {
    std::string name;
    std::string id_value;
    bool ok;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"single quotes removed", "'abc'", true, "abc"},
      {"double quotes removed", "\"abc\"", true, "abc"},
      {"only ends in a quote", "abc\"", true, "abc\""},
      {"inner text kept as is", "\"a 'b' c\"", true, "a 'b' c"},
      {"two double quotes", "\"\"", false, ""},
      {"one quote", "\"", false, ""},
      {"opens and does not close", "\"abc", false, ""},
      {"closes with the other quote", "\"abc'", false, ""},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "GOOGLE_CLIENT_ID=" + c.id_value + "\nGOOGLE_CLIENT_SECRET=s\n" +
                             "GOOGLE_REDIRECT_URI=http://localhost:1/cb\n";
    auto r = Config::parse(text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->client_id, c.id);
    } else {
      EXPECT_TRUE(is_protocol(r.error()));
    }
  }
}

TEST(OauthConfig, Refusals) {
  const std::string id = "GOOGLE_CLIENT_ID=x\n";
  const std::string secret = "GOOGLE_CLIENT_SECRET=y\n";
  const std::string redirect = "GOOGLE_REDIRECT_URI=http://127.0.0.1:5000/cb\n";
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"missing secret", id + redirect},
      {"empty text", ""},
      {"repeated key", id + secret + id + redirect},
      {"other key", id + secret + redirect + "GOOGLE_SCOPE=z\n"},
      {"lower-case key", "google_client_id=x\n" + secret + redirect},
      {"line without equals sign", id + secret + redirect + "oops\n"},
      {"export alone is a line without equals sign", id + secret + redirect + "export\n"},
      {"redirect without port", id + secret + "GOOGLE_REDIRECT_URI=http://127.0.0.1/cb\n"},
      {"redirect with empty port", id + secret + "GOOGLE_REDIRECT_URI=http://127.0.0.1:/cb\n"},
      {"redirect over https", id + secret + "GOOGLE_REDIRECT_URI=https://127.0.0.1:5000/cb\n"},
      {"redirect on root path", id + secret + "GOOGLE_REDIRECT_URI=http://127.0.0.1:5000/\n"},
      {"redirect without path", id + secret + "GOOGLE_REDIRECT_URI=http://127.0.0.1:5000\n"},
      {"redirect with query", id + secret + "GOOGLE_REDIRECT_URI=http://127.0.0.1:5000/cb?x=1\n"},
      {"redirect with fragment", id + secret + "GOOGLE_REDIRECT_URI=http://127.0.0.1:5000/cb#x\n"},
      {"redirect with user", id + secret + "GOOGLE_REDIRECT_URI=http://u@127.0.0.1:5000/cb\n"},
      {"redirect off this machine", id + secret + "GOOGLE_REDIRECT_URI=http://192.168.1.2:5000/cb\n"},
      {"redirect not a url", id + secret + "GOOGLE_REDIRECT_URI=/cb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Config::parse(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is_protocol(r.error()));
  }
  // The same lines in good order are accepted, so each row fails for its own reason.
  EXPECT_TRUE(Config::parse(id + secret + redirect));
  EXPECT_TRUE(Config::parse(id + secret + "GOOGLE_REDIRECT_URI=http://[::1]:5000/cb\n"));
}

class TempFile {
 public:
  explicit TempFile(const std::string& contents) {
    char name[] = "/tmp/oauth_test_XXXXXX";
    const int fd = ::mkstemp(name);
    path_ = name;
    ::close(fd);
    std::ofstream(path_, std::ios::binary) << contents;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(OauthConfig, LoadsFiles) {
  const std::string good = config_text("http://127.0.0.1:38921/cb");
  struct Case {
    std::string name;
    std::string contents;
    char outcome;  // 'o' ok, 'p' Protocol, 'l' Limit
  };
  const std::vector<Case> cases = {
      {"plain file", good, 'o'},
      {"exactly the limit", good + std::string(kConfigFileLimit - good.size(), '\n'), 'o'},
      {"one byte over the limit", good + std::string(kConfigFileLimit + 1 - good.size(), '\n'), 'l'},
      {"far over the limit", good + std::string(3 * kConfigFileLimit, '#'), 'l'},
      {"not utf-8", good + "# \xff\n", 'p'},
      {"bad contents", "nothing here\n", 'p'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile f(c.contents);
    auto r = Config::load(f.path());
    ASSERT_EQ(r.has_value(), c.outcome == 'o');
    if (c.outcome == 'o') {
      EXPECT_EQ(r->client_secret.expose(), kSecret);
    }
    if (c.outcome == 'p') {
      EXPECT_TRUE(is_protocol(r.error()));
    }
    if (c.outcome == 'l') {
      EXPECT_TRUE(is_limit(r.error()));
    }
  }
  auto missing = Config::load("/nonexistent/oauth-client.env");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_protocol(missing.error()));
}

TEST(OauthClientConfig, Load) {
  TempFile f(config_text("http://localhost:4000/cb"));
  auto file = ClientConfig(ClientConfig::File{f.path()}).load();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->client_id, kId);

  // The default build carries no built-in client; a build given one has it.
  auto b = ClientConfig(ClientConfig::BuiltIn{}).load();
  if (settings::built_in_client_id().empty() || settings::built_in_client_secret().empty()) {
    EXPECT_FALSE(built_in().has_value());
    ASSERT_FALSE(b);
    EXPECT_TRUE(is_protocol(b.error()));
  } else {
    ASSERT_TRUE(b);
    EXPECT_EQ(b->client_id, orvel_core::unicode::trim(settings::built_in_client_id()));
    EXPECT_EQ(b->redirect_uri.buffer(), kBuiltInRedirect);
  }
}

// A credential store entry holding one text, or failing.
class TextVault : public http::Vault {
 public:
  explicit TextVault(Result<orvel_core::SecretText> text) : text_(std::move(text)) {}
  Result<orvel_core::SecretText> load() override {
    ++loads;
    return text_;
  }
  Result<void> replace(orvel_core::SecretText) override { return orvel_core::Err(SourceError(SourceError::Protocol{})); }
  int loads = 0;

 private:
  Result<orvel_core::SecretText> text_;
};

TEST(OauthClientConfig, StoredLoadsThroughItsVault) {
  struct Case {
    std::string name;
    std::shared_ptr<TextVault> vault;
    std::optional<SourceError> error;  // none: the client loads
  };
  const std::vector<Case> cases = {
      {"stored text", std::make_shared<TextVault>(orvel_core::SecretText(config_text("http://127.0.0.1:4000/cb"))),
       std::nullopt},
      {"vault fails", std::make_shared<TextVault>(orvel_core::Err(SourceError(SourceError::Credentials{}))),
       SourceError(SourceError::Credentials{})},
      {"not a configuration", std::make_shared<TextVault>(orvel_core::SecretText("GOOGLE_CLIENT_ID=x\n")),
       SourceError(SourceError::Protocol{})},
      {"no vault", nullptr, SourceError(SourceError::Protocol{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ClientConfig(ClientConfig::Stored{c.vault}).load();
    if (c.vault) {
      EXPECT_EQ(c.vault->loads, 1);
    }
    if (!c.error) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->client_id, kId);
      EXPECT_EQ(r->client_secret.expose(), kSecret);
      EXPECT_EQ(r->redirect_uri.buffer(), "http://127.0.0.1:4000/cb");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    }
  }
  auto vault = std::make_shared<TextVault>(orvel_core::SecretText(""));
  EXPECT_EQ(ClientConfig(ClientConfig::Stored{vault}), ClientConfig(ClientConfig::Stored{vault}));
  EXPECT_NE(ClientConfig(ClientConfig::Stored{vault}), ClientConfig(ClientConfig::Stored{nullptr}));
}

TEST(OauthBuiltIn, SettingTexts) {
  struct Case {
    std::string name;
    std::string id;
    std::string secret;
    bool some;
  };
  const std::vector<Case> cases = {
      {"both set", std::string(kId), std::string(kSecret), true},
      {"trimmed", " " + std::string(kId) + "\n", "\t" + std::string(kSecret) + " ", true},
      {"empty secret", std::string(kId), "", false},
      {"secret only white space", std::string(kId), " \t\n", false},
      {"empty identifier", "", std::string(kSecret), false},
      {"inner space in the identifier", "123-abc def", std::string(kSecret), false},
      {"inner no-break space in the secret", std::string(kId), "GOCSPX-\u00a0x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = detail::built_in_of(c.id, c.secret);
    ASSERT_EQ(cfg.has_value(), c.some);
    if (!c.some) continue;
    EXPECT_EQ(cfg->client_id, kId);
    EXPECT_EQ(cfg->client_secret.expose(), kSecret);
    EXPECT_EQ(cfg->redirect_uri.buffer(), kBuiltInRedirect);
    EXPECT_EQ(kBuiltInRedirect.size(), 47u);
  }
}

TEST(OauthClientIds, WellFormedAndProject) {
  struct Case {
    std::string text;
    bool well_formed;
    std::optional<std::string> project;
  };
  const std::string suffix = ".apps.googleusercontent.com";
  const std::vector<Case> cases = {
      {std::string(kId), true, "123456789012"},
      {"1-abcdefghijklmnop" + suffix, true, "1"},
      {"1-abcdefghijklmno" + suffix, false, "1"},  // key part of 15
      {"1-abcdefghijklmnoP" + suffix, false, "1"},
      {"1-abcdefgh-jklmnop" + suffix, false, "1"},
      {"-abcdefghijklmnopq" + suffix, false, std::nullopt},
      {"12a-abcdefghijklmnopq" + suffix, false, std::nullopt},
      {"123-abcdefghijklmnopq.apps.example.com", false, "123"},
      {"123abcdefghijklmnopq" + suffix, false, std::nullopt},
      {suffix, false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(well_formed(c.text), c.well_formed);
    EXPECT_EQ(project_of(c.text), c.project);
  }
}

TEST(OauthDownload, ClientFiles) {
  const std::string id = std::string(kId);
  const std::string bad_id = "12-short.apps.googleusercontent.com";
  auto file = [](std::string key, std::string id, std::string extra = "") {
    return "{\"" + key + "\":{\"client_id\":\"" + id + "\",\"client_secret\":\"" + std::string(kSecret) + "\"" +
           extra + "}}";
  };
  const std::string ours = ",\"redirect_uris\":[\"http://localhost\",\"" + std::string(kBuiltInRedirect) + "\"]";
  struct Case {
    std::string name;
    std::string text;
    char outcome;  // 'c' client, 'k' kind word, 'n' none
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"installed", file("installed", id), 'c', ""},
      {"web with our redirect", file("web", id, ours), 'c', ""},
      {"web without our redirect", file("web", id, ",\"redirect_uris\":[\"http://localhost/\"]"), 'k', "web"},
      {"web without redirects", file("web", id), 'k', "web"},
      {"other kind", file("other", id), 'k', "other"},
      {"ill-formed id under installed", file("installed", bad_id), 'n', ""},
      {"ill-formed id under other", file("other", bad_id), 'n', ""},
      {"first key in byte order decides", "{\"web\":{}," + file("installed", id).substr(1), 'c', ""},
      {"id not a string", "{\"installed\":{\"client_id\":5}}", 'n', ""},
      {"empty object", "{}", 'n', ""},
      {"array", "[1]", 'n', ""},
      {"not json", "installed", 'n', ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Download d = from_download(c.text);
    switch (c.outcome) {
      case 'c': {
        const auto* got = std::get_if<DownloadedClient>(&d);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->client_id, id);
        EXPECT_EQ(got->client_secret.expose(), kSecret);
        break;
      }
      case 'k': {
        const auto* got = std::get_if<WrongKind>(&d);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->word, c.kind);
        break;
      }
      default: EXPECT_TRUE(std::holds_alternative<std::monostate>(d));
    }
  }
}

TEST(OauthClientText, ReadsBack) {
  const auto text = client_text(kId, kSecret);
  EXPECT_EQ(text.expose(), "GOOGLE_CLIENT_ID=" + std::string(kId) + "\nGOOGLE_CLIENT_SECRET=" + std::string(kSecret) +
                               "\nGOOGLE_REDIRECT_URI=" + std::string(kBuiltInRedirect) + "\n");
  auto c = Config::parse(text.expose());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->client_id, kId);
  EXPECT_EQ(c->client_secret.expose(), kSecret);
  EXPECT_EQ(c->redirect_uri.buffer(), kBuiltInRedirect);
}

}  // namespace
}  // namespace source_gmail::oauth
