// The start-up filling of client identifiers, a sign-in through a stored or
// the built-in client, and the client problem a fault names; on a real
// profile with credential files and a stand-in browser sign-in.

#include <gtest/gtest.h>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/client_check.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_engine/worker/drafts/drafts_testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "source_gmail/oauth.hpp"

namespace orvel_engine::worker {
namespace clients_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
using drafts_testing::answered_as;
using orvel_api::accounts::AccountInput;
using orvel_api::accounts::GoogleClientInput;
using orvel_core::Err;

constexpr std::string_view kClientId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
constexpr std::string_view kOldHandle = "aaaaaaaa-1111-4222-8333-444444444444";
constexpr std::string_view kBadHandle = "bbbbbbbb-1111-4222-8333-444444444444";

// Three stored clients: "Old" without an identifier and its text stored,
// "Broken" without either, "builtin:google" with its identifier.
struct Rig : testing::AccountRig {
  Rig()
      : AccountRig(true, {&orvel_store::schema::Steps::init_credentials,
                          &orvel_store::schema::Steps::init_google,
                          &orvel_store::schema::Steps::init_google_clients}) {
    EXPECT_TRUE(rig.sql("INSERT INTO google_clients VALUES('c1','Old','123-abcd','123',NULL,'" +
                        std::string(kOldHandle) + "','h',10,NULL);"
                        "INSERT INTO google_clients VALUES('c2','Broken','456-abcd','456',NULL,'" +
                        std::string(kBadHandle) + "','h',20,NULL);"
                        "INSERT INTO google_clients VALUES('c3','builtin:google','789-abcd','789',NULL,"
                        "'cccccccc-1111-4222-8333-444444444444','h',30,'789-known.apps');"));
    put(kOldHandle, source_gmail::oauth::client_text(kClientId, "s3cret").expose());
    // As in a program built with a Google client of its own.
    w().accounts().setup().google_built_in = true;
    w().accounts().google_sign_ins().flow =
        [this](google::SignInStart start) -> asio::awaitable<orvel_core::Result<google::SignedIn, Fault>> {
      configs.push_back(start.input.oauth_config);
      co_return Err(Fault(Fault::Offline{}));
    };
  }
  std::string client_id(std::string_view id) {
    auto v = w().store.connection().query_one<std::optional<std::string>>(
        "SELECT client_id FROM google_clients WHERE id=?1", id);
    EXPECT_TRUE(v);
    return v && *v ? **v : "<none>";
  }
  bool logged(std::string_view label, std::string_view detail) {
    for (const auto& line : log::recent_log())
      if (line.label == label && line.detail == detail) return true;
    return false;
  }

  std::vector<std::string> configs;  // what each sign-in was started with
};

TEST(StoredClients, IdentifiersAreFilledFromTheStoredTextOnce) {
  Rig r;
  r.w().accounts().fill_client_ids();
  EXPECT_EQ(r.client_id("c1"), kClientId);
  EXPECT_EQ(r.client_id("c2"), "<none>");
  EXPECT_EQ(r.client_id("c3"), "789-known.apps");
  EXPECT_TRUE(r.logged("client id unreadable", "Broken"));
  // A text stored later changes nothing once the identifier is known.
  r.put(kOldHandle, source_gmail::oauth::client_text("999999999999-zzzzzzzzzzzzzzzzzzzz.apps.googleusercontent.com",
                                                     "s")
                        .expose());
  r.w().accounts().fill_client_ids();
  EXPECT_EQ(r.client_id("c1"), kClientId);
}

TEST(StoredClients, ASignInThroughAClientNamesItByItsReference) {
  struct Case {
    const char* name;
    std::string client;
    std::string answer;
    std::vector<std::string> configs;
  };
  const std::vector<Case> cases = {
      {"the built-in client, though a stored one has that name", "builtin:google", "fault offline",
       {"builtin:google"}},
      {"a stored client by name in other case", "OLD", "fault offline", {"client:c1"}},
      {"a stored client by id", "c2", "fault offline", {"client:c2"}},
      {"no such client", "nope", drafts_testing::fault_of(Fault(Fault::Stale{})), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool add : {false, true}) {
      Rig r;
      GoogleClientInput input{"New", c.client, std::nullopt, false};
      const AccountInput account(AccountInput::GoogleClient{input});
      const Outcome got = add ? r.run(cmd::Command(cmd::Add{account})) : r.run(cmd::Command(cmd::Test{account}));
      EXPECT_EQ(answered_as(got), c.answer == "fault offline" ? drafts_testing::fault_of(Fault(Fault::Offline{}))
                                                                : c.answer);
      EXPECT_EQ(r.configs, c.configs);
    }
  }
}

TEST(StoredClients, OnlyClientProblemsAreClientTrouble) {
  const auto provider = [](std::string_view reason) {
    orvel_source::ProviderFailure f;
    f.kind = orvel_source::FailureKind::Permission;
    f.reason = orvel_domain::statics::Kept(reason);
    f.domain = "client";
    return Fault(Fault::Provider{std::move(f)});
  };
  struct Case {
    Fault fault;
    std::optional<std::string_view> code;
  };
  const std::vector<Case> cases = {
      {provider("clientInvalid"), "clientInvalid"},   {provider("clientDeleted"), "clientDeleted"},
      {provider("clientRemoved"), "clientRemoved"},   {provider("clientDisabled"), "clientDisabled"},
      {provider("clientNotFound"), "clientNotFound"}, {provider("internalClient"), std::nullopt},
      {provider("grantEnded"), std::nullopt},         {Fault(Fault::AuthRequired{}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.message());
    EXPECT_EQ(google::client_trouble(c.fault), c.code);
  }
}

}  // namespace clients_test
}  // namespace orvel_engine::worker
