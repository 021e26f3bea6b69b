// Microsoft sign-ins through the worker: what is refused at once, the
// authorization address handed to the host, a pasted redirect finishing the
// sign-in, and what a new account or a second sign-in stores. The token
// endpoint and the IMAP server are the accounts role's stand-ins.

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "orvel_core/task/select.hpp"
#include "orvel_engine/worker/accounts/account_commands_testing.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/imap_open.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker {
namespace microsoft_signin_test {

using namespace account_commands_testing;
using orvel_api::accounts::MicrosoftClient;
using orvel_api::accounts::MicrosoftInput;
using orvel_api::answer::Event;

constexpr std::string_view kApp = "0123abcd-4567-89ef-abcd-0123456789ab";
constexpr std::string_view kRefresh = "M.R3_refresh-token-of-the-grant";

MicrosoftInput own(std::string name) {
  MicrosoftInput in;
  in.name = std::move(name);
  in.client = MicrosoftClient(MicrosoftClient::Own{std::string(kApp), "common"});
  in.paste = true;
  return in;
}

cmd::Command add_ms(MicrosoftInput in) { return cmd::Command(cmd::Add{AccountInput(AccountInput::Microsoft{std::move(in)})}); }

struct MsRig : Rig {
  MsRig() {
    EXPECT_TRUE(w().store.schema_steps().init_ms_registrations());
    tokens->refresh = std::string(kRefresh);
    tokens->address = "me@outlook.example";
    w().accounts().providers().tokens = tokens;
  }

  // Starts the sign-in as request `id`; true when it waits for the browser.
  bool begin(MicrosoftInput in, std::uint64_t id) { return !start(add_ms(std::move(in)), id).has_value(); }

  // The owner takes what the sign-in task hands over: the address event.
  std::optional<Event::SignIn> address_event() {
    rt->block_on([](Worker& w, testing::WorkerRig& rig) -> boost::asio::awaitable<void> {
      auto push = co_await orvel_core::task::wait_on(orvel_core::task::recv(*rig.pushes));
      if (push) co_await w.push_page(std::move(*push));
    }(w(), rig));
    while (auto e = rig.events->try_recv())
      if (auto* s = std::get_if<Event::SignIn>(&e->v)) return *s;
    return std::nullopt;
  }

  // The redirect the browser would reach after Microsoft let the person in.
  static std::string redirect_for(const Event::SignIn& e) {
    auto url = boost::urls::parse_uri(e.text);
    EXPECT_TRUE(url);
    std::string state;
    for (auto p : url->params())
      if (p.key == "state") state = p.value;
    return "http://localhost:38923/?code=the-code&state=" + state;
  }

  // Starts, pastes the redirect and gives the sign-in's answer.
  Outcome sign_in(MicrosoftInput in) {
    auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
    const std::uint64_t id = w().ask(std::move(tx));
    if (!begin(std::move(in), id)) {
      auto now = rx.try_take();
      return now ? std::move(*now) : Outcome(Err(Fault(Fault::Closed{})));
    }
    auto e = address_event();
    EXPECT_TRUE(e);
    if (!e) return Err(Fault(Fault::Closed{}));
    last_url = e->text;
    EXPECT_EQ(run(cmd::Command(cmd::GoogleRedirect{id, SecretText(redirect_for(*e))})),
              Outcome(Answer(Answer::RedirectReceived{})));
    drain();
    auto got = rx.try_take();
    EXPECT_TRUE(got) << "no answer";
    return got ? std::move(*got) : Outcome(Err(Fault(Fault::Closed{})));
  }

  std::string secret_of(std::string_view handle) {
    auto item = secrets::open(w().profile, handle, "h", false, false);
    if (!item) return "(none)";
    auto got = (*item)->get();
    return got ? std::string(got->expose()) : "(none)";
  }
  std::string text(const std::string& sql) {
    auto got = w().store.connection().query_one<std::string>(sql);
    return got ? *got : "(none)";
  }

  std::shared_ptr<testing::StandInTokens> tokens = std::make_shared<testing::StandInTokens>();
  std::string last_url;
};

Fault client_refusal(std::string_view reason) {
  orvel_source::ProviderFailure f;
  f.reason = orvel_domain::statics::Kept(reason);
  f.domain = orvel_domain::statics::Kept("client");
  f.kind = reason == "msOtherAccount" ? orvel_source::FailureKind::Permission
           : reason.starts_with("msNo") && reason != "msNoBuiltInClient"
               ? orvel_source::FailureKind::InvalidResponse
               : orvel_source::FailureKind::InvalidRequest;
  return Fault(Fault::Provider{std::move(f)});
}

TEST(MicrosoftSignIn, WhatIsRefusedAtOnce) {
  struct Case {
    std::string name;
    std::function<void(MicrosoftInput&)> change;
    bool fixture = false;
    std::optional<Fault> want;  // none: the sign-in starts
  };
  const std::vector<Case> cases = {
      {"a name of 4096 bytes", [](MicrosoftInput& in) { in.name = std::string(4096, 'n'); }, false, std::nullopt},
      {"a name of 4097 bytes", [](MicrosoftInput& in) { in.name = std::string(4097, 'n'); }, false, kInvalid.error()},
      {"a name of spaces", [](MicrosoftInput& in) { in.name = "   "; }, false, kInvalid.error()},
      {"a name with a NUL", [](MicrosoftInput& in) { in.name = std::string("a\0b", 3); }, false, kInvalid.error()},
      {"a test authority outside a test profile", [](MicrosoftInput& in) { in.test_ca = "pem"; }, false,
       kInvalid.error()},
      {"another server outside a test profile",
       [](MicrosoftInput& in) { in.imap = orvel_api::accounts::HostPort{"127.0.0.1", 9993}; }, false,
       kInvalid.error()},
      {"a test profile without a test authority", [](MicrosoftInput&) {}, true, kInvalid.error()},
      {"a test profile with a remote server",
       [](MicrosoftInput& in) { in.imap = orvel_api::accounts::HostPort{"imap.example.com", 993}; }, true,
       kInvalid.error()},
      {"a test profile with a loopback server",
       [](MicrosoftInput& in) { in.imap = orvel_api::accounts::HostPort{"127.0.0.1", 9993}; }, true, std::nullopt},
      {"no registration and none built in", [](MicrosoftInput& in) { in.client = MicrosoftClient(); }, false,
       client_refusal("msNoBuiltInClient")},
      {"a malformed application id",
       [](MicrosoftInput& in) { in.client = MicrosoftClient(MicrosoftClient::Own{"not-an-id", "common"}); }, false,
       client_refusal("msClientInvalid")},
      {"the name of an IMAP account", [](MicrosoftInput& in) { in.name = "Work"; }, false, kInvalid.error()},
      {"the id of an IMAP account", [](MicrosoftInput& in) { in.name = "mail"; }, false, kInvalid.error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MsRig r;
    r.imap_account();
    r.w().settings.fixture = c.fixture;
    MicrosoftInput in = own("me@outlook.example");
    c.change(in);
    auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
    const std::uint64_t id = r.w().ask(std::move(tx));
    auto now = r.start(add_ms(in), id);
    if (c.want) {
      ASSERT_TRUE(now);
      EXPECT_EQ(*now, Outcome(Err(*c.want)));
      EXPECT_FALSE(r.w().accounts().signing_in(id));
    } else {
      EXPECT_FALSE(now);
      EXPECT_TRUE(r.w().accounts().signing_in(id));
    }
  }
}

TEST(MicrosoftSignIn, OneSignInPerNameAndNeverOnlyATest) {
  MsRig r;
  EXPECT_TRUE(r.begin(own("me@outlook.example"), 7));
  EXPECT_EQ(r.start(add_ms(own("me@outlook.example")), 8), std::optional<Outcome>(kInvalid));
  EXPECT_EQ(r.start(cmd::Command(cmd::Test{AccountInput(AccountInput::Microsoft{own("other")})}), 9),
            std::optional<Outcome>(kInvalid));
  // Given up: the name is free again, and the first sign-in's end answers nothing.
  EXPECT_EQ(r.run(cmd::Command(cmd::CancelGoogle{7})), Outcome(Answer(Answer::Configured{})));
  r.drain();
  EXPECT_TRUE(r.begin(own("me@outlook.example"), 10));
}

TEST(MicrosoftSignIn, APastedRedirectAddsTheAccountWithItsOutgoingServer) {
  MsRig r;
  EXPECT_EQ(r.sign_in(own("me@outlook.example")), Outcome(Answer(Answer::Connected{})));

  auto url = boost::urls::parse_uri(r.last_url);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->encoded_path(), "/common/oauth2/v2.0/authorize");
  std::vector<std::pair<std::string, std::string>> params;
  for (auto p : url->params()) params.emplace_back(p.key, p.value);
  ASSERT_EQ(params.size(), 10u);
  const std::vector<std::string> names = {"client_id",      "response_type",         "redirect_uri", "response_mode",
                                          "scope",          "state",                 "code_challenge",
                                          "code_challenge_method", "prompt",          "login_hint"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(params[i].first, names[i]);
  EXPECT_EQ(params[2].second, "http://localhost:38923/");
  EXPECT_EQ(params[9].second, "me@outlook.example");

  // The code went to the token endpoint with the flow's own verifier.
  ASSERT_EQ(r.tokens->posts.size(), 1u);
  const auto& form = r.tokens->posts[0];
  ASSERT_EQ(form.size(), 6u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
  EXPECT_EQ(form[2], (std::pair<std::string, std::string>{"code", "the-code"}));
  EXPECT_EQ(form[3], (std::pair<std::string, std::string>{"redirect_uri", "http://localhost:38923/"}));
  // The grant was proved on the IMAP server with the new access token.
  ASSERT_EQ(r.dials(), 1u);
  EXPECT_TRUE(r.server->calls[0].config.oauth);
  EXPECT_TRUE(r.server->calls[0].config.implicit_tls);
  EXPECT_EQ(r.server->calls[0].config.host, "outlook.office365.com");
  EXPECT_EQ(r.server->calls[0].config.username, "me@outlook.example");
  EXPECT_EQ(r.server->calls[0].secret, "access-token-1");

  const std::string key = r.text("SELECT a FROM imap_accounts WHERE oauth IS NOT NULL");
  EXPECT_EQ(r.text("SELECT oauth FROM imap_accounts WHERE a='" + key + "'"),
            R"({"app":"0123abcd-4567-89ef-abcd-0123456789ab","tenant":"common","base":null,"source":"own"})");
  EXPECT_EQ(r.text("SELECT username||' '||tls||' '||port FROM imap_accounts WHERE a='" + key + "'"),
            "me@outlook.example implicit 993");
  EXPECT_EQ(r.secret_of(r.text("SELECT credential FROM imap_accounts WHERE a='" + key + "'")), kRefresh);
  // No Sent collection was found: the outgoing server files into none.
  EXPECT_EQ(r.text("SELECT host||' '||port||' '||starttls||' '||username||' ['||sent||'] '||(credential IS NULL) "
                   "FROM smtp_settings WHERE a='" + key + "'"),
            "smtp.office365.com 587 1 me@outlook.example [] 1");
  EXPECT_EQ(r.text("SELECT name FROM ms_registrations"), "Microsoft app 0123abcd");
  EXPECT_TRUE(r.w().sync().runs().watches.contains(key));
}

TEST(MicrosoftSignIn, AGrantThatProvesNothingStoresNothing) {
  struct Case {
    std::string name;
    std::function<void(MsRig&)> change;
    Fault want;
  };
  const std::vector<Case> cases = {
      {"no refresh token", [](MsRig& r) { r.tokens->refresh.reset(); }, client_refusal("msNoRefreshToken")},
      {"no address", [](MsRig& r) { r.tokens->address.reset(); }, client_refusal("msNoAddress")},
      {"a refused code", [](MsRig& r) { r.tokens->refuse = SourceError(SourceError::Authorization{}); },
       Fault(Fault::AuthRequired{})},
      {"a server that refuses the token",
       [](MsRig& r) { r.server->refuse = SourceError(SourceError::Authorization{}); }, Fault(Fault::AuthRequired{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MsRig r;
    c.change(r);
    EXPECT_EQ(r.sign_in(own("me@outlook.example")), Outcome(Err(c.want)));
    EXPECT_EQ(r.count("SELECT count(*) FROM imap_accounts"), 0);
    EXPECT_EQ(r.count("SELECT count(*) FROM pending_credential"), 0);
  }
}

TEST(MicrosoftSignIn, SigningInAgainReplacesTheGrantOfTheSameAddressOnly) {
  struct Case {
    std::string name;
    std::string address;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"the same address in other letters", "Me@Outlook.Example", Outcome(Answer(Answer::Connected{}))},
      {"another address", "someone@outlook.example", Outcome(Err(client_refusal("msOtherAccount")))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MsRig r;
    r.imap_account();
    const std::string oauth = R"({"app":"0123abcd-4567-89ef-abcd-0123456789ab","tenant":"common","base":null,"source":"own"})";
    ASSERT_TRUE(r.rig.sql("UPDATE imap_accounts SET oauth='" + oauth + "',username='me@outlook.example'"));
    microsoft::keep_access("mail", SecretText("old-access"), std::chrono::steady_clock::now() + std::chrono::hours(1));
    r.tokens->address = c.address;
    r.tokens->refresh = "M.R3_new-refresh-token";
    const std::uint64_t generation = r.w().sync().runs().watches.at("mail").generation;
    EXPECT_EQ(r.sign_in(own("Work")), c.want);
    ASSERT_EQ(r.dials(), c.want ? 1u : 0u);
    const bool replaced = static_cast<bool>(c.want);
    EXPECT_EQ(r.secret_of(kImapHandle), replaced ? "M.R3_new-refresh-token" : std::string(kPassword));
    EXPECT_EQ(microsoft::access_expiry("mail").has_value(), !replaced);
    EXPECT_EQ(r.text("SELECT oauth FROM imap_accounts WHERE a='mail'"), oauth);
    EXPECT_EQ(r.w().sync().runs().watches.at("mail").generation != generation, replaced);
    EXPECT_EQ(r.count("SELECT count(*) FROM imap_accounts"), 1);
    if (replaced) {
      // The login hint was the account's user name.
      EXPECT_NE(r.last_url.find("login_hint=me%40outlook.example"), std::string::npos) << r.last_url;
    }
    microsoft::forget_access("mail");
  }
}

}  // namespace microsoft_signin_test
}  // namespace orvel_engine::worker
