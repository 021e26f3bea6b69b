#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/client_fits.hpp"
#include "orvel_engine/worker/accounts/discover.hpp"
#include "orvel_engine/worker/accounts/google_signin.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/google_clients.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker {
namespace discover_commands_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
using orvel_api::accounts::NetworkPath;
using orvel_api::answer::Answer;
using orvel_api::provider::Discovery;
using orvel_api::provider::ProviderKind;
using orvel_core::Err;

// A discovery that knows Gmail and Outlook addresses by their domain, other
// addresses as plain IMAP, and gets nowhere with "nowhere.example". It
// counts its network discoveries and keeps the last `public_only`.
class StandInDiscoverer : public Discoverer {
 public:
  asio::awaitable<Discovery> discover(std::string address, bool public_only) override {
    ++*asked;
    *seen_public_only = public_only;
    co_return found(address);
  }
  Discovery offline(std::string_view address) const override { return found(address); }

  static Discovery found(std::string_view address) {
    Discovery d;
    d.address = std::string(address);
    d.complete = true;
    d.source = orvel_api::provider::DiscoverySource::KnownProvider;
    if (address.ends_with("@gmail.example")) {
      d.provider = ProviderKind::Google;
    } else if (address.ends_with("@outlook.example")) {
      d.provider = ProviderKind::Microsoft;
    } else if (address.ends_with("@nowhere.example")) {
      d.provider = ProviderKind::Unknown;
      d.complete = false;
      d.reason = orvel_domain::statics::Kept("timeout");
    } else {
      d.provider = ProviderKind::Imap;
    }
    return d;
  }

  std::shared_ptr<int> asked = std::make_shared<int>(0);
  std::shared_ptr<bool> seen_public_only = std::make_shared<bool>(false);
};

// A worker with the Google tables and, unless told otherwise, the stand-in
// discovery. The Google hint starts empty.
struct Rig : testing::AccountRig {
  explicit Rig(bool with_discoverer = true)
      : AccountRig(false, {&orvel_store::schema::Steps::init_google,
                           &orvel_store::schema::Steps::init_google_clients}) {
    *google::GOOGLE_HINT.lock() = std::nullopt;
    if (with_discoverer) w().accounts().setup().discoverer = discoverer;
  }
  ~Rig() { *google::GOOGLE_HINT.lock() = std::nullopt; }

  std::shared_ptr<StandInDiscoverer> discoverer = std::make_shared<StandInDiscoverer>();
};

cmd::Command discover(std::string address) { return cmd::Command(cmd::Discover{std::move(address)}); }
cmd::Command discover_account(std::string address) { return cmd::Command(cmd::DiscoverAccount{std::move(address)}); }

// What a discovery answer found; an empty discovery for anything else.
Discovery discovery_of(const Outcome& o) {
  EXPECT_TRUE(o) << "a fault";
  if (!o) return {};
  if (const auto* d = std::get_if<Answer::Discovered>(&o->v)) return d->value;
  if (const auto* d = std::get_if<Answer::DiscoveredAccount>(&o->v)) return d->discovery;
  ADD_FAILURE() << "not a discovery";
  return {};
}

// The ids of the clients a DiscoverAccount answer names, with their flag.
std::vector<std::pair<std::string, bool>> fits_of(const std::vector<orvel_api::accounts::ClientFit>& fits) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& f : fits) out.emplace_back(f.client.id, f.internal);
  return out;
}
std::vector<std::pair<std::string, bool>> fits_of(const Outcome& o) {
  EXPECT_TRUE(o) << "a fault";
  const auto* d = o ? std::get_if<Answer::DiscoveredAccount>(&o->v) : nullptr;
  EXPECT_TRUE(d) << "not DiscoveredAccount";
  return d ? fits_of(d->google_clients) : std::vector<std::pair<std::string, bool>>{};
}

TEST(AddressDiscovery, WithoutTheServerDiscoveryBothCommandsAreInvalid) {
  Rig r(false);
  const Outcome invalid = Err(Fault(Fault::Invalid{}));
  EXPECT_EQ(r.run_now(discover("me@gmail.example")), invalid);
  EXPECT_EQ(r.run_now(discover_account("me@gmail.example")), invalid);
  EXPECT_TRUE(r.w().jobs.is_empty());
}

// Offline, the built-in table answers at once, marked incomplete, and no
// job starts, no network is asked and no hint is left.
TEST(AddressDiscovery, OfflineAnswersAtOnceFromTheBuiltInTable) {
  Rig r;
  r.w().connectivity.assume(NetworkPath::Offline);
  for (auto make : {discover, discover_account}) {
    for (std::string address : {"me@gmail.example", "me@corp.example"}) {
      SCOPED_TRACE(address);
      Outcome got = r.run_now(make(address));
      EXPECT_TRUE(r.w().jobs.is_empty());
      Discovery want = StandInDiscoverer::found(address);
      want.complete = false;
      want.reason = orvel_domain::statics::Kept("offline");
      EXPECT_EQ(discovery_of(got), want);
    }
  }
  EXPECT_EQ(*r.discoverer->asked, 0);
  EXPECT_FALSE(google::google_hint());
}

// Online, a job discovers the address and answers with what it found, an
// incomplete discovery included; remote askers reach only public hosts.
TEST(AddressDiscovery, OnlineTheJobAnswersWhatWasFound) {
  struct Case {
    const char* name;
    std::string address;
    api::Asker asker;
    bool fixture;
    bool public_only;
  };
  const std::vector<Case> cases = {
      {"a local asker", "me@corp.example", api::Asker::Local, false, false},
      {"a remote asker", "me@corp.example", api::Asker::Remote, false, true},
      {"a remote asker on a test profile", "me@corp.example", api::Asker::Remote, true, false},
      {"nothing found is still an answer", "me@nowhere.example", api::Asker::Local, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.w().settings.fixture = c.fixture;
    auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
    const std::uint64_t id = r.w().ask(std::move(tx));
    EXPECT_FALSE(r.start(discover(c.address), id, c.asker)) << "answered at once";
    EXPECT_FALSE(r.w().jobs.is_empty());
    r.drain();
    auto got = rx.try_take();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Outcome(Answer(Answer::Discovered{StandInDiscoverer::found(c.address)})));
    EXPECT_EQ(*r.discoverer->asked, 1);
    EXPECT_EQ(*r.discoverer->seen_public_only, c.public_only);
  }
}

// An online discovery that finds Google leaves its address as the hint; a
// later one replaces it, and other providers leave it alone.
TEST(AddressDiscovery, AGoogleDiscoveryLeavesTheSignInHint) {
  Rig r;
  struct Step {
    const char* name;
    cmd::Command command;
    std::optional<std::string> hint;
    bool stored_now = false;  // the hint was stored by this step
  };
  std::vector<Step> steps;
  steps.push_back({"nothing yet from IMAP", discover("me@corp.example"), std::nullopt});
  steps.push_back({"a Google address", discover("first@gmail.example"), "first@gmail.example", true});
  steps.push_back({"another replaces it", discover_account("second@gmail.example"), "second@gmail.example", true});
  steps.push_back({"Microsoft leaves it", discover("me@outlook.example"), "second@gmail.example"});
  steps.push_back({"nothing found leaves it", discover_account("me@nowhere.example"), "second@gmail.example"});
  google::Clock::time_point last{};
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    const auto before = google::Clock::now();
    EXPECT_TRUE(r.run(std::move(s.command)));
    EXPECT_EQ(google::google_hint(), s.hint);
    if (!s.hint) continue;
    auto stored = google::GOOGLE_HINT.lock();
    ASSERT_TRUE(*stored);
    if (s.stored_now) {
      EXPECT_GE((*stored)->at, before);
      last = (*stored)->at;
    } else {
      EXPECT_EQ((*stored)->at, last);
    }
  }
}

TEST(AddressDiscovery, TheHintIsOfferedForTenMinutes) {
  Rig r;
  const auto at = google::Clock::now();
  google::keep_google_hint("me@gmail.example", at);
  EXPECT_EQ(google::google_hint(at), "me@gmail.example");
  EXPECT_EQ(google::google_hint(at + std::chrono::seconds(599)), "me@gmail.example");
  EXPECT_FALSE(google::google_hint(at + std::chrono::seconds(600)));
}

// DiscoverAccount names the person's fitting clients for a Google address,
// the build's own first only for a remote asker on a normal profile, and no
// clients for any other provider; online and offline alike.
TEST(AddressDiscovery, DiscoverAccountNamesTheClientsThatFit) {
  struct Case {
    const char* name;
    std::string address;
    api::Asker asker;
    bool fixture;
    bool built_in;
    std::vector<std::pair<std::string, bool>> want;
  };
  const std::vector<Case> cases = {
      {"a local asker: own clients only", "me@gmail.example", api::Asker::Local, false, true,
       {{"corp", true}, {"home", false}}},
      {"a remote asker: the built-in client first", "me@gmail.example", api::Asker::Remote, false, true,
       {{"builtin:google", false}, {"corp", true}, {"home", false}}},
      {"no built-in client configured", "me@gmail.example", api::Asker::Remote, false, false,
       {{"corp", true}, {"home", false}}},
      {"a remote asker on a test profile", "me@gmail.example", api::Asker::Remote, true, true,
       {{"corp", true}, {"home", false}}},
      {"not Google: no clients", "me@corp.example", api::Asker::Remote, false, true, {}},
  };
  for (bool offline : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (offline ? ", offline" : ", online"));
      Rig r;
      // "home" fits every address; "corp" is internal to an organisation
      // whose member signs in at gmail.example.
      ASSERT_TRUE(r.rig.sql(
          "INSERT INTO accounts VALUES('g','Ann','google','A','ann@gmail.example',0,'labels',1);"
          "INSERT INTO google_accounts(a,config_path,credential) VALUES('g','client:corp','cg');"
          "INSERT INTO google_clients VALUES('home','Home','1-abcd','1',NULL,'c1','h',10,NULL);"
          "INSERT INTO google_clients VALUES('corp','Corp','2-abcd','2','*','c2','h',20,NULL);"));
      r.w().settings.fixture = c.fixture;
      r.w().accounts().setup().google_built_in = c.built_in;
      if (offline) r.w().connectivity.assume(NetworkPath::Offline);
      Outcome got = r.run(discover_account(c.address), c.asker);
      EXPECT_EQ(fits_of(got), c.want);
      EXPECT_EQ(*r.discoverer->asked, offline ? 0 : 1);
      if (c.want.empty() || c.want.front().first != "builtin:google") continue;
      const auto& built_in = std::get<Answer::DiscoveredAccount>(got->v).google_clients.front();
      orvel_api::accounts::ClientFit want;
      want.client.id = "builtin:google";
      want.client.name = "Tovra";
      EXPECT_EQ(built_in, want);
    }
  }
}

// Which stored clients fit an address, and in which order.
TEST(ClientFits, InternalClientsFirstThenStoreOrder) {
  Rig r;
  // Store order: other, ext, star, corp, ext2, lone (by added_ms, then id).
  // "star" is internal to the organisation of Ann at corp.example; "lone"
  // is internal to an organisation none of whose accounts is known.
  ASSERT_TRUE(r.rig.sql(
      "INSERT INTO accounts VALUES('g','Ann','google','A','ann@Corp.Example',0,'labels',1);"
      "INSERT INTO accounts VALUES('n','Nobody','google','N',NULL,0,'labels',1);"
      "INSERT INTO google_accounts(a,config_path,credential) VALUES('g','client:star','cg');"
      "INSERT INTO google_accounts(a,config_path,credential) VALUES('n','client:lone','cn');"
      "INSERT INTO google_clients VALUES('other','Other','1-a','1','other.example','k1','h',5,NULL);"
      "INSERT INTO google_clients VALUES('ext','Ext','2-a','2',NULL,'k2','h',10,NULL);"
      "INSERT INTO google_clients VALUES('star','Star','3-a','3','*','k3','h',20,NULL);"
      "INSERT INTO google_clients VALUES('corp','Corp','4-a','4','corp.example','k4','h',30,NULL);"
      "INSERT INTO google_clients VALUES('lone','Lone','5-a','5','*','k5','h',40,NULL);"
      "INSERT INTO google_clients VALUES('ext2','Ext Two','6-a','6',NULL,'k6','h',40,NULL);"));
  struct Case {
    const char* name;
    std::string address;
    std::vector<std::pair<std::string, bool>> want;
  };
  const std::vector<Case> cases = {
      {"the organisation's domain", "bob@corp.example",
       {{"star", true}, {"corp", true}, {"ext", false}, {"ext2", false}}},
      {"its domain written otherwise", " bob@CORP.example. ",
       {{"star", true}, {"corp", true}, {"ext", false}, {"ext2", false}}},
      {"another known domain", "eve@other.example", {{"other", true}, {"ext", false}, {"ext2", false}}},
      {"an unknown domain: external clients only", "bob@home.example", {{"ext", false}, {"ext2", false}}},
      {"no domain: never a client with a known domain", "bob", {{"ext", false}, {"ext2", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fits_of(r.w().accounts().client_fits(c.address)), c.want);
  }
  // A fit carries the client as the application shows it.
  auto fits = r.w().accounts().client_fits("bob@corp.example");
  ASSERT_FALSE(fits.empty());
  auto star = r.w().store.account_book().google_client("star");
  ASSERT_TRUE(star && *star);
  EXPECT_EQ(fits.front().client, Accounts::public_client(**star));
}

TEST(ClientFits, NoStoredClientsFitNothing) {
  Rig r;
  EXPECT_TRUE(r.w().accounts().client_fits("bob@corp.example").empty());
}

TEST(ClientFits, TheDomainOfAnAddress) {
  struct Case {
    const char* address;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"me@example.com", "example.com"},
      {"me@Example.COM", "example.com"},
      {"a@b@Second.example..", "second.example"},
      {"me@ example.com \t", "example.com"},
      {"nobody", std::nullopt},
      {"me@", std::nullopt},
      {"me@example.com .", "example.com"},
      {"me@ . . ", std::nullopt},
      {"me@..", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(google_clients::domain_of(c.address), c.want);
  }
}

}  // namespace discover_commands_test
}  // namespace orvel_engine::worker
