// Google sign-ins and write permission on a real profile with credential
// files and a stand-in for the browser sign-in and the Gmail API calls:
// pending and held sign-ins, pasted addresses, cancelling, keeping, saving,
// turning writes off, starring and the quota probe.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/google_signin.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_engine/worker/jobs/gmail_probe.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "source_gmail/http/loopback_testing.hpp"
#include "source_gmail/stand_in/gmail_stand_in.hpp"

namespace orvel_engine::worker {
namespace google_signin_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
namespace task = orvel_core::task;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::SecretText;

constexpr std::string_view kOldGrant = "0ld-Gr4nt-Secret-31c7";
constexpr std::string_view kNewGrant = "N3w-Gr4nt-Secret-a81f";
constexpr std::string_view kPasted = "http://127.0.0.1:38921/v1/oauth/google/callback?code=4%2FC0de-S3cret-77e1";
constexpr std::string_view kGrantHandle = "cccccccc-1111-4222-8333-444444444444";

const Outcome kInvalid = Outcome(Err(Fault(Fault::Invalid{})));
const Outcome kStale = Outcome(Err(Fault(Fault::Stale{})));
const Outcome kConfigured = Outcome(Answer(Answer::Configured{}));
const Outcome kConnected = Outcome(Answer(Answer::Connected{}));

// What the stand-in sign-in does and what it saw.
struct Script {
  std::string address = "g@gmail.example";
  bool read_only = false;
  bool wait_for_stop = false;  // ends only when told to stop
  std::vector<orvel_api::accounts::GoogleInput> inputs;
  std::vector<std::string> pasted;
  std::atomic<int> stopped{0};
};

google::SignInFlow flow_of(std::shared_ptr<Script> script) {
  return [script](google::SignInStart start) -> asio::awaitable<orvel_core::Result<google::SignedIn, Fault>> {
    script->inputs.push_back(start.input);
    if (start.input.paste) {
      auto got = co_await start.redirect->async_wait();
      if (!got) co_return Err(Fault(Fault::Closed{}));
      script->pasted.emplace_back(got->expose());
    } else if (script->wait_for_stop) {
      (void)co_await start.stop.async_wait();
      ++script->stopped;
      co_return Err(Fault(Fault::Closed{}));
    }
    google::SignedIn out;
    out.address = script->address;
    out.discovery.account = start.account;
    out.discovery.kind = "google";
    out.discovery.identity.address = script->address;
    out.secret = SecretText(kNewGrant);
    out.read_only = script->read_only;
    co_return out;
  };
}

// Google account "g" (g@gmail.example on the program's own client, its
// grant stored), IMAP account "i", a stored client c2 "Home".
struct Rig : testing::AccountRig {
  Rig()
      : AccountRig(true, {&orvel_store::schema::Steps::init_credentials,
                          &orvel_store::schema::Steps::init_google,
                          &orvel_store::schema::Steps::init_google_clients,
                          &orvel_store::schema::Steps::init_outbox,
                          &orvel_store::schema::Steps::init_submissions,
                          &orvel_store::schema::Steps::init_local_journal}) {
    EXPECT_TRUE(rig.sql(R"sql(
INSERT INTO accounts VALUES('g','Gmail','google','G','g@gmail.example',0.1,'labels',1);
INSERT INTO accounts VALUES('i','Work','imap','I','i@work.example',0.3,'folders',1);
INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) VALUES('i','imap.work.example',993,'implicit','i',NULL,'ci',0,'IMAP4rev1');
INSERT INTO google_accounts(a,config_path,credential) VALUES('g','builtin:google','cccccccc-1111-4222-8333-444444444444');
INSERT INTO modify_grant VALUES('g',1);
INSERT INTO google_clients VALUES('c2','Home','456-efgh…wxyz','456',NULL,'dddddddd-1111-4222-8333-444444444444','host',10,'456-efgh.apps');
)sql"));
    put(kGrantHandle, kOldGrant);
    w().accounts().google_sign_ins().flow = flow_of(script);
    // As in a program built with a Google client of its own.
    w().accounts().setup().google_built_in = true;
    rig.changes();
  }

  // Starts `c` under a request of its own; the request's answer comes to `rx`.
  std::uint64_t begin(cmd::Command c, std::optional<task::OneshotReceiver<Outcome>>& rx) {
    auto [tx, got] = task::oneshot<Outcome>();
    const std::uint64_t id = w().ask(std::move(tx));
    rx.emplace(std::move(got));
    auto now = start(std::move(c), id);
    EXPECT_FALSE(now) << "answered at once";
    return id;
  }
  std::string credential() {
    auto c = w().store.connection().query_one<std::string>("SELECT credential FROM google_accounts WHERE a='g'");
    return c ? *c : "";
  }
  std::string secret_of(std::string_view handle) {
    auto item = secrets::open(w().profile, handle, {}, false, false);
    if (!item) return "";
    auto got = (*item)->get();
    return got ? std::string(got->expose()) : "";
  }

  // Starts a sign-in as the owner does, on the jobs' runtime.
  orvel_core::Result<void, Fault> auth(std::uint64_t id, orvel_api::accounts::GoogleInput input, bool add,
                                       bool save) {
    return rt->block_on([](Worker& w, std::uint64_t id, orvel_api::accounts::GoogleInput input, bool add,
                           bool save) -> asio::awaitable<orvel_core::Result<void, Fault>> {
      co_return w.accounts().google_auth(id, std::move(input), add, save);
    }(w(), id, std::move(input), add, save));
  }

  std::shared_ptr<Script> script = std::make_shared<Script>();
};

cmd::Command authorize(bool paste = false) { return cmd::Command(cmd::AuthorizeGoogleModify{"Gmail", paste}); }

TEST(GoogleSignIn, AMailboxMatchesWhateverItsCaseDotsAndSuffix) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"g@gmail.example", "G@Gmail.Example", true},   {"first.last@gmail.com", "firstlast@gmail.com", true},
      {"me+mail@gmail.com", "me@googlemail.com", true}, {"first.last@work.example", "firstlast@work.example", false},
      {"me@gmail.com", "you@gmail.com", false},       {" me@gmail.com ", "me@gmail.com", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(google::same_mailbox(c.a, c.b), c.same);
  }
}

TEST(GoogleSignIn, AHeldSignInLastsLessThanTenMinutes) {
  const auto at = google::Clock::now();
  struct Case {
    const char* name;
    std::chrono::seconds later;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"at once", std::chrono::seconds(0), true},
      {"just before", std::chrono::seconds(599), true},
      {"at ten minutes", std::chrono::seconds(600), false},
      {"long after", std::chrono::seconds(3600), false},
  };
  std::uint64_t number = 900;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    google::Held held;
    held.secret = SecretText(kNewGrant);
    held.at = at;
    google::hold(++number, std::move(held));
    EXPECT_EQ(google::take_held(number, at + c.later).has_value(), c.kept);
    // Gone either way.
    EXPECT_FALSE(google::take_held(number, at));
  }
}

TEST(GoogleSignIn, AHoldDropsEveryExpiredSignInAndReplacesItsOwnNumber) {
  const auto at = google::Clock::now() - std::chrono::seconds(700);
  for (std::uint64_t number : {5001, 5002}) {
    google::Held old;
    old.at = at;
    google::hold(number, std::move(old));
  }
  google::Held fresh;
  fresh.at = at + std::chrono::seconds(600);
  google::hold(5003, std::move(fresh));
  // Read as of when they were held, they would still count: the later hold removed them.
  EXPECT_FALSE(google::take_held(5001, at));
  EXPECT_FALSE(google::take_held(5002, at));
  google::Held first;
  first.at = google::Clock::now();
  first.input.name = "first";
  google::hold(5004, std::move(first));
  google::Held second;
  second.at = google::Clock::now();
  second.input.name = "second";
  google::hold(5004, std::move(second));
  auto kept = google::take_held(5004);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->input.name, "second");
  (void)google::take_held(5003);
}

TEST(GoogleSignIn, AuthorizingSignsTheAccountInAgainWithItsOwnClient) {
  struct Case {
    const char* name;
    bool read_only;
    Outcome want;
    int enabled;
  };
  const std::vector<Case> cases = {
      {"full access", false, kConnected, 1},
      {"reading only", true, Outcome(Answer(Answer::ConnectedReadOnly{})), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.script->read_only = c.read_only;
    EXPECT_EQ(r.run(authorize()), c.want);
    ASSERT_EQ(r.script->inputs.size(), 1u);
    EXPECT_EQ(r.script->inputs[0], (orvel_api::accounts::GoogleInput{"Gmail", "builtin:google", std::nullopt, false}));
    // The new grant replaced the old one under a new handle.
    const std::string handle = r.credential();
    EXPECT_NE(handle, kGrantHandle);
    EXPECT_EQ(r.secret_of(handle), kNewGrant);
    EXPECT_FALSE(r.stored(kGrantHandle));
    // A sign-in without the modify scope keeps no write grant at all.
    EXPECT_EQ(r.count("SELECT count(*) FROM modify_grant WHERE a='g' AND enabled=1"), c.enabled);
    EXPECT_EQ(r.count("SELECT count(*) FROM modify_grant WHERE a='g' AND enabled=0"), 0);
    EXPECT_EQ(r.count("SELECT count(*) FROM google_revoke_offer"), 0);
    EXPECT_TRUE(r.w().accounts().google_sign_ins().pending().empty());
  }
}

TEST(GoogleSignIn, AuthorizingRefusesWhatIsNoGoogleAccountAndStartsNothing) {
  struct Case {
    const char* name;
    std::string account;
    bool flow;
  };
  const std::vector<Case> cases = {
      {"an IMAP account", "Work", true},
      {"no such account", "nobody", true},
      {"no browser sign-in in this build", "Gmail", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    if (!c.flow) r.w().accounts().google_sign_ins().flow = nullptr;
    EXPECT_EQ(r.run(cmd::Command(cmd::AuthorizeGoogleModify{c.account, false})), kInvalid);
    EXPECT_TRUE(r.script->inputs.empty());
    EXPECT_TRUE(r.w().accounts().google_sign_ins().pending().empty());
    EXPECT_EQ(r.credential(), kGrantHandle);
  }
}

// A program without a Google client of its own refuses "builtin:google" at
// the start, as it refuses a stored client that is gone, and starts nothing.
TEST(GoogleSignIn, WithoutAClientOfItsOwnTheProgramsClientIsRefusedAtTheStart) {
  const Outcome removed = Outcome(Err(Fault(Fault::Provider{orvel_source::ProviderFailure{
      orvel_source::FailureKind::Permission, std::nullopt, "clientRemoved", "client", std::nullopt}})));
  const std::vector<std::pair<const char*, cmd::Command>> cases = {
      {"adding", cmd::Command(cmd::Add{orvel_api::accounts::AccountInput(orvel_api::accounts::AccountInput::Google{
                     {"new@gmail.example", "builtin:google", std::nullopt, false}})})},
      {"testing", cmd::Command(cmd::Test{orvel_api::accounts::AccountInput(orvel_api::accounts::AccountInput::Google{
                      {"new@gmail.example", "builtin:google", std::nullopt, true}})})},
      {"authorizing an account on it", authorize()},
  };
  for (const auto& [name, command] : cases) {
    SCOPED_TRACE(name);
    Rig r;
    r.w().accounts().setup().google_built_in = false;
    EXPECT_EQ(r.run_now(command), removed);
    EXPECT_TRUE(r.script->inputs.empty());
    EXPECT_TRUE(r.w().accounts().google_sign_ins().pending().empty());
    EXPECT_EQ(r.credential(), kGrantHandle);
  }
}

TEST(GoogleSignIn, AnotherAddressForAStoredAccountIsRefusedAndNothingIsHeld) {
  Rig r;
  r.script->address = "other@gmail.example";
  std::optional<task::OneshotReceiver<Outcome>> rx;
  const std::uint64_t id = r.begin(authorize(), rx);
  r.drain();
  auto signed_in = rx->try_take();
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(*signed_in, Outcome(Answer(Answer::SignedInAs{id, "other@gmail.example", "g@gmail.example"})));
  EXPECT_EQ(r.credential(), kGrantHandle);
  EXPECT_EQ(r.secret_of(kGrantHandle), kOldGrant);
  // Nothing waits for a decision.
  EXPECT_EQ(r.run_now(cmd::Command(cmd::KeepSignIn{id})), kStale);
  EXPECT_EQ(r.run_now(cmd::Command(cmd::CancelGoogle{id})), kStale);
}

TEST(GoogleSignIn, AnotherAddressThanAskedIsHeldUntilCancelled) {
  Rig r;
  r.script->address = "other@gmail.example";
  auto [tx, got] = task::oneshot<Outcome>();
  const std::uint64_t id = r.w().ask(std::move(tx));
  ASSERT_TRUE(
      r.auth(id, orvel_api::accounts::GoogleInput{" new@gmail.example ", "builtin:google", std::nullopt, false}, true,
             true));
  r.drain();
  auto signed_in = got.try_take();
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(*signed_in, Outcome(Answer(Answer::SignedInAs{id, "other@gmail.example", "new@gmail.example"})));
  EXPECT_EQ(r.count("SELECT count(*) FROM google_accounts"), 1);
  EXPECT_EQ(r.run_now(cmd::Command(cmd::CancelGoogle{id})), kConfigured);
  // Taken once: a second decision finds nothing.
  EXPECT_EQ(r.run_now(cmd::Command(cmd::KeepSignIn{id})), kStale);
  EXPECT_EQ(r.run_now(cmd::Command(cmd::CancelGoogle{id})), kStale);
}

TEST(GoogleSignIn, AKeptSignInIsSavedOnce) {
  struct Case {
    const char* name;
    bool read_only;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"full access", false, kConnected},
      {"reading only", true, Outcome(Answer(Answer::ConnectedReadOnly{}))},
  };
  std::uint64_t number = 4400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    google::Held held;
    held.input = orvel_api::accounts::GoogleInput{"Gmail", "builtin:google", std::nullopt, false};
    held.discovery.account = "g";
    held.discovery.identity.address = "g@gmail.example";
    held.secret = SecretText(kNewGrant);
    held.flag = true;
    held.read_only = c.read_only;
    held.at = google::Clock::now();
    google::hold(++number, std::move(held));
    EXPECT_EQ(r.run_now(cmd::Command(cmd::KeepSignIn{number})), c.want);
    EXPECT_NE(r.credential(), kGrantHandle);
    EXPECT_EQ(r.secret_of(r.credential()), kNewGrant);
    EXPECT_EQ(r.run_now(cmd::Command(cmd::KeepSignIn{number})), kStale);
  }
}

TEST(GoogleSignIn, ASignInWhoseAccountChangedMeanwhileIsStale) {
  struct Case {
    const char* name;
    const char* sql;
  };
  const std::vector<Case> cases = {
      {"signed in again", "UPDATE google_accounts SET credential='eeeeeeee-1111-4222-8333-444444444444'"},
      {"removed", "DELETE FROM modify_grant; DELETE FROM google_accounts; DELETE FROM accounts WHERE id='g'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    std::optional<task::OneshotReceiver<Outcome>> rx;
    const std::uint64_t id = r.begin(authorize(true), rx);
    ASSERT_TRUE(r.rig.sql(c.sql));
    EXPECT_EQ(r.run_now(cmd::Command(cmd::GoogleRedirect{id, SecretText(kPasted)})),
              Outcome(Answer(Answer::RedirectReceived{})));
    r.drain();
    auto own = rx->try_take();
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, kStale);
    // The new grant was not kept anywhere.
    EXPECT_TRUE(r.stored(kGrantHandle));
    EXPECT_EQ(r.count("SELECT count(*) FROM google_accounts WHERE credential NOT LIKE '%-4444444444%'"), 0);
  }
}

TEST(GoogleSignIn, ATestSignInStoresNothingAndAnswersConnected) {
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only);
    Rig r;
    r.script->read_only = read_only;
    auto [tx, got] = task::oneshot<Outcome>();
    const std::uint64_t id = r.w().ask(std::move(tx));
    ASSERT_TRUE(
        r.auth(id, orvel_api::accounts::GoogleInput{"Gmail", "builtin:google", std::nullopt, false}, false, false));
    r.drain();
    auto own = got.try_take();
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, kConnected);
    EXPECT_EQ(r.credential(), kGrantHandle);
    EXPECT_EQ(r.secret_of(kGrantHandle), kOldGrant);
    EXPECT_EQ(r.count("SELECT enabled FROM modify_grant WHERE a='g'"), 1);
  }
}

TEST(GoogleSignIn, ASignInThroughAStoredClientLearnsItsDomain) {
  struct Case {
    const char* name;
    const char* before;  // the client's domain before; NULL for none
    bool on_client;      // the account signs in through the client already
    bool refused;        // Google refused the client as internal to another organisation
    const char* after;
  };
  const std::vector<Case> cases = {
      {"signed in, domain unknown", "'*'", false, false, "gmail.example"},
      {"signed in, external client", "NULL", false, false, nullptr},
      // An address outside the client's known domain is refused before the start.
      {"another domain than the known one", "'work.example'", false, true, "work.example"},
      {"refused, one account on the client", "NULL", true, true, "gmail.example"},
      {"refused, no account on the client", "NULL", false, true, "*"},
      {"refused, domain already unknown", "'*'", true, true, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.rig.sql(std::string("UPDATE google_clients SET domain=") + c.before + " WHERE id='c2'"));
    if (c.on_client) { ASSERT_TRUE(r.rig.sql("UPDATE google_accounts SET config_path='client:c2' WHERE a='g'")); }
    if (c.refused) {
      r.w().accounts().google_sign_ins().flow =
          [](google::SignInStart) -> asio::awaitable<orvel_core::Result<google::SignedIn, Fault>> {
        orvel_source::ProviderFailure refusal;
        refusal.kind = orvel_source::FailureKind::Permission;
        refusal.reason = "internalClient";
        refusal.domain = "client";
        co_return Err(Fault(Fault::Provider{refusal}));
      };
    }
    const Outcome got = c.on_client ? r.run(authorize()) : r.run(cmd::Command(cmd::MoveGoogleAccount{"g", "home", false}));
    EXPECT_EQ(static_cast<bool>(got), !c.refused);
    auto domain = r.w().store.connection().query_one<std::optional<std::string>>(
        "SELECT domain FROM google_clients WHERE id='c2'");
    ASSERT_TRUE(domain);
    EXPECT_EQ(*domain, c.after ? std::optional<std::string>(c.after) : std::nullopt);
  }
}

TEST(GoogleSignIn, AStepReachesTheHostOnlyWhileItsSignInWaits) {
  Rig r;
  r.script->wait_for_stop = true;
  std::optional<task::OneshotReceiver<Outcome>> rx;
  const std::uint64_t id = r.begin(authorize(), rx);
  auto steps = [&r] {
    std::vector<orvel_api::answer::Event::SignIn> out;
    while (auto e = r.rig.events->try_recv())
      if (auto* s = std::get_if<orvel_api::answer::Event::SignIn>(&e->v)) out.push_back(*s);
    return out;
  };
  (void)steps();
  const int wakes = r.rig.wakes->load();
  r.rt->block_on(r.w().push_page(Push(Push::SignInStep{"https://accounts.example/auth?x=1", id, true})));
  auto seen = steps();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "https://accounts.example/auth?x=1");
  EXPECT_EQ(seen[0].request, id);
  EXPECT_TRUE(seen[0].flag);
  EXPECT_EQ(r.rig.wakes->load(), wakes + 1);
  // Another request, and the same one after it ended, are dropped.
  r.rt->block_on(r.w().push_page(Push(Push::SignInStep{"x", id + 100, false})));
  EXPECT_EQ(r.run_now(cmd::Command(cmd::CancelGoogle{id})), kConfigured);
  r.drain();
  r.rt->block_on(r.w().push_page(Push(Push::SignInStep{"y", id, false})));
  EXPECT_TRUE(steps().empty());
}

TEST(GoogleSignIn, CancellingAPendingSignInAnswersItsRequestStale) {
  Rig r;
  r.script->wait_for_stop = true;
  std::optional<task::OneshotReceiver<Outcome>> rx;
  const std::uint64_t id = r.begin(authorize(), rx);
  EXPECT_EQ(r.w().accounts().google_sign_ins().pending().size(), 1u);
  EXPECT_EQ(r.run_now(cmd::Command(cmd::CancelGoogle{id})), kConfigured);
  auto own = rx->try_take();
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, kStale);
  EXPECT_TRUE(r.w().accounts().google_sign_ins().pending().empty());
  // The task's own end finds no pending entry and answers nothing again.
  r.drain();
  EXPECT_EQ(r.script->stopped.load(), 1);
  EXPECT_EQ(r.credential(), kGrantHandle);
  EXPECT_EQ(r.run_now(cmd::Command(cmd::CancelGoogle{id})), kStale);
  EXPECT_EQ(r.run_now(cmd::Command(cmd::CancelGoogle{12345})), kStale);
}

TEST(GoogleSignIn, APastedAddressReachesTheSignInOnce) {
  Rig r;
  std::optional<task::OneshotReceiver<Outcome>> rx;
  const std::uint64_t id = r.begin(authorize(true), rx);
  EXPECT_EQ(r.run_now(cmd::Command(cmd::GoogleRedirect{id, SecretText(kPasted)})),
            Outcome(Answer(Answer::RedirectReceived{})));
  EXPECT_EQ(r.run_now(cmd::Command(cmd::GoogleRedirect{id, SecretText(kPasted)})), kInvalid);
  r.drain();
  ASSERT_EQ(r.script->pasted.size(), 1u);
  EXPECT_EQ(r.script->pasted[0], kPasted);
  auto own = rx->try_take();
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, kConnected);
  // No sign-in waits any more, and one that takes no paste never did.
  EXPECT_EQ(r.run_now(cmd::Command(cmd::GoogleRedirect{id, SecretText(kPasted)})), kInvalid);
  r.script->wait_for_stop = true;
  const std::uint64_t other = r.begin(authorize(false), rx);
  // A sign-in that waits for the browser takes a pasted address as well.
  EXPECT_EQ(r.run_now(cmd::Command(cmd::GoogleRedirect{other, SecretText(kPasted)})),
            Outcome(Answer(Answer::RedirectReceived{})));
  EXPECT_EQ(r.run_now(cmd::Command(cmd::CancelGoogle{other})), kConfigured);
}

// One sign-in at a time under a name: a second one while the first waits
// is refused with Full, a sign-in under another name is not held up by it,
// and once the first has ended the name is free again.
TEST(GoogleSignIn, ASecondSignInUnderTheSameNameWaitsForTheFirst) {
  Rig r;
  r.script->wait_for_stop = true;
  const auto add = [](std::string name) {
    return cmd::Command(cmd::Add{orvel_api::accounts::AccountInput(orvel_api::accounts::AccountInput::Google{
        orvel_api::accounts::GoogleInput{std::move(name), "builtin:google", std::nullopt, false}})});
  };
  const Outcome full = Outcome(Err(Fault(Fault::Full{})));
  std::optional<task::OneshotReceiver<Outcome>> first_rx, stored_rx, later_rx;
  const std::uint64_t first = r.begin(add("new@gmail.example"), first_rx);
  EXPECT_EQ(r.run_now(add("new@gmail.example")), full);
  // The stored account's sign-in goes by its name as well.
  const std::uint64_t stored = r.begin(authorize(), stored_rx);
  EXPECT_EQ(r.run_now(authorize()), full);
  EXPECT_EQ(r.w().accounts().google_sign_ins().pending().size(), 2u);

  EXPECT_EQ(r.run_now(cmd::Command(cmd::CancelGoogle{first})), kConfigured);
  const std::uint64_t later = r.begin(add("new@gmail.example"), later_rx);
  EXPECT_EQ(r.run_now(add("new@gmail.example")), full);
  EXPECT_EQ(r.run_now(cmd::Command(cmd::CancelGoogle{stored})), kConfigured);
  EXPECT_EQ(r.run_now(cmd::Command(cmd::CancelGoogle{later})), kConfigured);
  r.drain();
  EXPECT_EQ(r.script->inputs.size(), 3u);
  EXPECT_EQ(r.script->stopped.load(), 3);
  for (auto* rx : {&first_rx, &stored_rx, &later_rx}) {
    auto own = (*rx)->try_take();
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, kStale);
  }
  EXPECT_TRUE(r.w().accounts().google_sign_ins().pending().empty());
  EXPECT_EQ(r.count("SELECT count(*) FROM google_accounts"), 1);
}

TEST(GoogleSignIn, MovingAnAccountSignsInThroughTheNewClientAndKeepsTheOldGrant) {
  Rig r;
  EXPECT_EQ(r.run(cmd::Command(cmd::MoveGoogleAccount{"g", "home", false})), kConnected);
  ASSERT_EQ(r.script->inputs.size(), 1u);
  EXPECT_EQ(r.script->inputs[0].oauth_config, "client:c2");
  EXPECT_EQ(r.count("SELECT count(*) FROM google_accounts WHERE a='g' AND config_path='client:c2'"), 1);
  // The grant under the built-in client stays valid until the person settles it.
  EXPECT_EQ(r.count("SELECT count(*) FROM google_revoke_offer WHERE a='g' AND credential='" +
                    std::string(kGrantHandle) + "' AND old_config='builtin:google'"),
            1);
  EXPECT_TRUE(r.stored(kGrantHandle));
}

TEST(GoogleSignIn, TurningWritesOffEndsTheAccountsSignInsAndAnnouncesEverything) {
  Rig r;
  r.script->wait_for_stop = true;
  std::optional<task::OneshotReceiver<Outcome>> rx;
  r.begin(authorize(), rx);
  EXPECT_EQ(r.run_now(cmd::Command(cmd::DisableGoogleWrites{"Gmail"})), kConfigured);
  EXPECT_EQ(r.count("SELECT enabled FROM modify_grant WHERE a='g'"), 0);
  EXPECT_TRUE(r.w().accounts().google_sign_ins().pending().empty());
  auto own = rx->try_take();
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, kStale);
  r.w().flush_change();
  const auto changes = r.rig.changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].accounts, std::vector<std::string>{"g"});
  EXPECT_TRUE(changes[0].directory && changes[0].list && changes[0].reader && changes[0].whole_account);
  EXPECT_EQ(r.run_now(cmd::Command(cmd::DisableGoogleWrites{"Work"})), kInvalid);
}

// The probe's Gmail calls on a mailbox whose every probe answer is a rate
// refusal, so that a probe ends after its first request.
class RefusingGmail : public ProbeGmail {
 public:
  asio::awaitable<orvel_core::Result<std::optional<std::string>, Fault>> newest() override {
    co_return std::optional<std::string>("m1");
  }
  orvel_core::Result<std::string, Fault> target(std::string_view id) override {
    return "https://gmail.example/gmail/v1/users/me/messages/" + std::string(id);
  }
  asio::awaitable<orvel_core::Result<SecretText, Fault>> token() override { co_return SecretText("probe-token"); }
  asio::awaitable<ProbeAnswer> get(std::string, SecretText) override {
    co_return ProbeAnswer{429, "rateLimitExceeded"};
  }
};

TEST(GoogleSignIn, TheQuotaProbeRunsThePhasesUpToItsLimit) {
  struct Case {
    const char* name;
    std::uint32_t limit;
    std::uint32_t requests;   // the first refusal ends the probe
    std::uint32_t step_rate;  // the phase it came in
  };
  const std::vector<Case> cases = {
      {"none", 0, 0, 0},
      {"below the first", 99, 0, 0},
      {"the first", 100, 1, 100},
      {"all", 4000, 1, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto asked = std::make_shared<std::vector<std::string>>();
    r.w().accounts().google_sign_ins().prober =
        [asked](orvel_store::google::GoogleAccount account) -> std::shared_ptr<ProbeGmail> {
      asked->push_back(account.a);
      return std::make_shared<RefusingGmail>();
    };
    const Outcome got = r.run(cmd::Command(cmd::QuotaProbe{"Gmail", c.limit}));
    ASSERT_TRUE(got) << got.error();
    auto* probed = std::get_if<Answer::QuotaProbed>(&got->v);
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->value.requests, c.requests);
    EXPECT_EQ(probed->value.units, std::uint64_t{20} * c.requests);
    EXPECT_EQ(probed->value.limited.has_value(), c.requests > 0);
    if (probed->value.limited) {
      EXPECT_EQ(probed->value.limited->step_rate, c.step_rate);
    }
    EXPECT_EQ(*asked, std::vector<std::string>{"g"});
  }
}

TEST(GoogleSignIn, TheQuotaProbeRefusesAnAccountWithoutTheGmailApi) {
  Rig r;
  int probes = 0;
  r.w().accounts().google_sign_ins().prober =
      [&probes](orvel_store::google::GoogleAccount) -> std::shared_ptr<ProbeGmail> {
    ++probes;
    return std::make_shared<RefusingGmail>();
  };
  EXPECT_EQ(r.run(cmd::Command(cmd::QuotaProbe{"Work", 400})), kInvalid);
  EXPECT_EQ(r.run(cmd::Command(cmd::QuotaProbe{"nobody", 400})), kInvalid);
  ASSERT_TRUE(r.rig.sql("UPDATE google_accounts SET needs_auth=1 WHERE a='g'"));
  EXPECT_EQ(r.run(cmd::Command(cmd::QuotaProbe{"Gmail", 400})), Outcome(Err(Fault(Fault::AuthRequired{}))));
  EXPECT_EQ(probes, 0);
  EXPECT_TRUE(r.w().jobs.is_empty());
}

// A stand-in that gives no calls refuses the probe (without a stand-in the
// probe runs on the account's own client: google_client_test.cpp).
TEST(GoogleSignIn, TheQuotaProbeWithoutItsGmailCallsIsRefused) {
  Rig r;
  r.w().accounts().google_sign_ins().prober = [](orvel_store::google::GoogleAccount) {
    return std::shared_ptr<ProbeGmail>();
  };
  EXPECT_EQ(r.run(cmd::Command(cmd::QuotaProbe{"Gmail", 400})), kInvalid);
  EXPECT_TRUE(r.w().jobs.is_empty());
}

TEST(GoogleSignIn, StarringQueuesOneWriteAndComparingReadsTheServersStar) {
  Rig r;
  auto& conn = r.w().store.connection();
  ASSERT_TRUE(conn.execute("INSERT INTO conversations VALUES('g','c1','Lunch',1,'p',0)"));
  ASSERT_TRUE(conn.execute("INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
                           "VALUES('g','g:g:m:m1','c1','Ann','ann@x.example',1,'p',0,0)"));
  r.w().accounts().track("g");
  r.w().accounts().google_sign_ins().star_reader = [](orvel_store::google::GoogleAccount account, std::string message)
      -> asio::awaitable<orvel_core::Result<bool, Fault>> { co_return account.a == "g" && message == "g:g:m:m1"; };
  struct Case {
    const char* name;
    cmd::Command command;
  };
  const std::vector<Case> refused = {
      {"star: no such message", cmd::Command(cmd::StarGoogleMessage{"Gmail", "m9"})},
      {"star: an IMAP account", cmd::Command(cmd::StarGoogleMessage{"Work", "m1"})},
      {"compare: no such message", cmd::Command(cmd::CompareGoogleStar{"Gmail", "m9"})},
      {"compare: an IMAP account", cmd::Command(cmd::CompareGoogleStar{"Work", "m1"})},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.run(c.command), kInvalid);
  }
  EXPECT_EQ(r.run(cmd::Command(cmd::CompareGoogleStar{"Gmail", "m1"})),
            Outcome(Answer(Answer::GoogleStar{false, true})));
  const Outcome starred = r.run(cmd::Command(cmd::StarGoogleMessage{"Gmail", "m1"}));
  ASSERT_TRUE(starred) << log::display(starred.error());
  EXPECT_TRUE(std::holds_alternative<Answer::Action>(starred->v));
}

TEST(GoogleSignIn, NoSecretIsInAnErrorTextOrALogLine) {
  Rig r;
  std::vector<Outcome> outcomes;
  std::optional<task::OneshotReceiver<Outcome>> rx;
  // A paste nobody waits for, a held sign-in kept after its account went
  // away, a sign-in that fails.
  outcomes.push_back(r.run_now(cmd::Command(cmd::GoogleRedirect{777, SecretText(kPasted)})));
  r.script->address = "other@gmail.example";
  const std::uint64_t id = r.begin(authorize(), rx);
  r.drain();
  ASSERT_TRUE(r.rig.sql("DELETE FROM modify_grant; DELETE FROM google_accounts; DELETE FROM accounts WHERE id='g'"));
  outcomes.push_back(r.run_now(cmd::Command(cmd::KeepSignIn{id})));
  r.w().accounts().google_sign_ins().flow =
      [](google::SignInStart) -> asio::awaitable<orvel_core::Result<google::SignedIn, Fault>> {
    co_return Err(Fault(Fault::Credentials{}));
  };
  ASSERT_TRUE(r.rig.sql(
      "INSERT INTO accounts VALUES('g','Gmail','google','G','g@gmail.example',0.1,'labels',1);"
      "INSERT INTO google_accounts(a,config_path,credential) VALUES('g','builtin:google','x');"));
  outcomes.push_back(r.run(authorize()));
  for (const auto& got : outcomes) {
    ASSERT_FALSE(got);
    const Fault& f = got.error();
    for (const std::string& text : {f.message(), f.code(), log::display(f)})
      for (std::string_view secret : {kPasted, kNewGrant, kOldGrant}) EXPECT_EQ(text.find(secret), std::string::npos);
  }
  for (const auto& line : log::recent_log())
    for (std::string_view secret : {kPasted, kNewGrant, kOldGrant, std::string_view("C0de-S3cret")})
      EXPECT_EQ(line.detail.find(secret), std::string::npos) << line.label;
}

}  // namespace google_signin_test
}  // namespace orvel_engine::worker

// A Google sign-in through the whole browser step: the engine's
// authorization address goes to the host, a browser of the test's own
// follows it to a loopback stand-in of Google's authorization page over
// HTTPS (trusting the test authority kept beside the client file) and is sent back
// to the engine's listener, or the person pastes where it went; the code is
// exchanged with the PKCE verifier and the account read through the Gmail
// API of the same stand-in.

namespace orvel_engine::worker {
namespace google_browser_test {

namespace cmd = orvel_api::command;
namespace task = orvel_core::task;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::SecretText;

constexpr std::string_view kModify = "https://www.googleapis.com/auth/gmail.modify";
constexpr std::string_view kRead = "https://www.googleapis.com/auth/gmail.readonly";
constexpr std::string_view kAddress = "ann@example.com";

// What one plain GET brought back.
struct Fetched {
  long status = 0;
  std::string location;
  std::string body;
};

std::size_t keep_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The browser's one request, without following a redirect.
Fetched fetch(const std::string& url, const std::filesystem::path& ca) {
  Fetched out;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &keep_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (location) out.location = location;
  }
  curl_easy_cleanup(curl);
  return out;
}

// How the "browser" ends the sign-in.
enum class Return { Loopback, Paste, PasteOtherState };

struct Rig : testing::AccountRig {
  Rig()
      : AccountRig(true, {&orvel_store::schema::Steps::init_credentials,
                          &orvel_store::schema::Steps::init_google,
                          &orvel_store::schema::Steps::init_google_clients,
                          &orvel_store::schema::Steps::init_outbox,
                          &orvel_store::schema::Steps::init_submissions,
                          &orvel_store::schema::Steps::init_local_journal}) {
    w().settings.fixture = true;
    ca_file = w().profile.parent_path() / (w().profile.filename().string() + "-ca.pem");
    FILE* f = std::fopen(ca_file.c_str(), "w");
    PEM_write_X509(f, ca.cert.get());
    std::fclose(f);
    ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    client_file = w().profile / "client.env";
    // A local test origin over TLS is trusted through the authority kept
    // beside the client file, and nothing else.
    std::ofstream(w().profile / "client.ca.der", std::ios::binary) << ca.der();
    redirect = "http://127.0.0.1:" + std::to_string(source_gmail::http::testing::closed_loopback_port()) + "/cb";
    std::ofstream(client_file) << "GOOGLE_CLIENT_ID=123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com"
                               << "\nGOOGLE_CLIENT_SECRET=GOCSPX-abcdefghijklmnopqrstuvwxyz12"
                               << "\nGOOGLE_REDIRECT_URI=" << redirect << "\n";
    gmail.add_label("INBOX", "INBOX");
    gmail.add_message("m1", "t1", {"INBOX"},
                      "From: Bob <bob@example.com>\r\nTo: ann@example.com\r\nSubject: Lunch\r\n"
                      "Message-ID: <m1@example.com>\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\n\r\nHi\r\n");
  }
  ~Rig() {
    ::unsetenv("SSL_CERT_FILE");
    std::error_code ec;
    std::filesystem::remove(ca_file, ec);
  }

  orvel_api::accounts::GoogleInput input(bool paste = false, std::string name = std::string(kAddress)) {
    return orvel_api::accounts::GoogleInput{std::move(name), client_file.string(), gmail.origin(), paste};
  }

  // Gives `c` and serves the owner's side as its loop does; when the
  // authorization address reaches the host, the browser follows it and
  // returns as `how` says. Gives the command's answer.
  Outcome sign_in(cmd::Command c, Return how) {
    auto [tx, rx] = task::oneshot<Outcome>();
    const std::uint64_t id = w().ask(std::move(tx));
    auto now = start(std::move(c), id);
    if (now) return std::move(*now);
    rt->block_on([](Rig& r, std::uint64_t id, Return how) -> boost::asio::awaitable<void> {
      std::future<Fetched> browser;
      bool pasted = false;
      while (!r.w().jobs.is_empty()) {
        auto got = co_await task::select(task::recv(*r.rig.pushes), task::join_next(r.w().jobs),
                                         task::sleep_until(task::Clock::now() + std::chrono::milliseconds(20)));
        if (got.index() == 0) {
          auto push = std::move(std::get<0>(got));
          if (!push) continue;
          if (auto* step = std::get_if<Push::SignInStep>(&push->v)) {
            r.steps.push_back(*step);
            browser = std::async(std::launch::async, [url = step->text, how, ca = r.ca_file] {
              Fetched page = fetch(url, ca);
              if (how != Return::Loopback || page.location.empty()) return page;
              Fetched back = fetch(page.location, ca);
              back.location = page.location;
              return back;
            });
          }
          co_await r.w().push_page(std::move(*push));
        } else if (got.index() == 1) {
          if (auto job = std::move(std::get<1>(got)); job && *job) co_await r.w().finish(std::move(**job));
        } else if (browser.valid() && !pasted &&
                   browser.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
          r.page = browser.get();
          pasted = true;
          if (how != Return::Loopback) {
            std::string url = r.page.location;
            if (how == Return::PasteOtherState) url = url.substr(0, url.find("&state=")) + "&state=other";
            auto [ptx, prx] = task::oneshot<Outcome>();
            const std::uint64_t paste_id = r.w().ask(std::move(ptx));
            // Named before the call: GCC 12 frees a temporary argument of a coroutine twice.
            cmd::Command redirect(cmd::GoogleRedirect{id, SecretText(url)});
            auto answered = co_await r.w().command(paste_id, std::move(redirect), api::Asker::Local);
            if (answered) r.paste_answer = std::move(*answered);
          }
        }
      }
      if (browser.valid() && !pasted) r.page = browser.get();
    }(*this, id, how));
    auto got = rx.try_take();
    EXPECT_TRUE(got) << "no answer";
    if (!got) return orvel_core::Err(Fault(Fault::Closed{}));
    return std::move(*got);
  }

  // Serves the owner's side as its loop does until `done` holds or no job
  // is left, keeping each sign-in step that reaches the host.
  void serve(const std::function<bool()>& done) {
    rt->block_on([](Rig& r, const std::function<bool()>& done) -> boost::asio::awaitable<void> {
      while (!done() && !r.w().jobs.is_empty()) {
        auto got = co_await task::select(task::recv(*r.rig.pushes), task::join_next(r.w().jobs),
                                         task::sleep_until(task::Clock::now() + std::chrono::milliseconds(20)));
        if (got.index() == 0) {
          auto push = std::move(std::get<0>(got));
          if (!push) continue;
          if (auto* step = std::get_if<Push::SignInStep>(&push->v)) r.steps.push_back(*step);
          co_await r.w().push_page(std::move(*push));
        } else if (got.index() == 1) {
          if (auto job = std::move(std::get<1>(got)); job && *job) co_await r.w().finish(std::move(**job));
        }
      }
    }(*this, done));
  }

  // What a browser gets for `url` while the owner's side is served.
  Fetched visit(const std::string& url) {
    auto browser = std::async(std::launch::async, [url, ca = ca_file] { return fetch(url, ca); });
    serve([&] { return browser.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return browser.get();
  }

  // Gives `c` as its own request and gives what it answered at once.
  std::optional<Outcome> answer_now(cmd::Command c) {
    auto [tx, rx] = task::oneshot<Outcome>();
    return start(std::move(c), w().ask(std::move(tx)));
  }

  std::string secret_of(std::string_view handle) {
    auto item = secrets::open(w().profile, handle, {}, true, false);
    if (!item) return "";
    auto got = (*item)->get();
    return got ? std::string(got->expose()) : "";
  }

  source_gmail::stand_in::Authority ca;
  source_gmail::stand_in::GmailStandIn gmail{ca, std::string(kAddress)};
  std::filesystem::path ca_file;
  std::filesystem::path client_file;
  std::string redirect;
  std::vector<Push::SignInStep> steps;
  Fetched page;
  std::optional<Outcome> paste_answer;
};

TEST(GoogleBrowserSignIn, TestingSignsInThroughTheBrowserAndReadsTheAccount) {
  Rig r;
  const Outcome got = r.sign_in(cmd::Command(cmd::Test{orvel_api::accounts::AccountInput(
                                    orvel_api::accounts::AccountInput::Google{r.input()})}),
                                Return::Loopback);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, Answer(Answer::Connected{}));

  // The host was handed the address once, to be opened in a browser that
  // returns to the engine, and the browser was told it worked.
  ASSERT_EQ(r.steps.size(), 1u);
  EXPECT_FALSE(r.steps[0].flag);
  EXPECT_EQ(r.page.status, 200);
  EXPECT_EQ(r.page.body.find("Google let Tovra in. You can close this page."), 0u) << r.page.body;

  // What Google was asked: the client, the redirect, offline access to the
  // modify scope with a fresh consent, a state and the S256 challenge, and
  // the address typed as the hint.
  const auto asked = r.gmail.authorizations();
  ASSERT_EQ(asked.size(), 1u);
  const auto& q = asked[0];
  EXPECT_EQ(q.at("client_id"), "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com");
  EXPECT_EQ(q.at("redirect_uri"), r.redirect);
  EXPECT_EQ(q.at("response_type"), "code");
  EXPECT_EQ(q.at("scope"), kModify);
  EXPECT_EQ(q.at("access_type"), "offline");
  EXPECT_EQ(q.at("prompt"), "consent");
  EXPECT_EQ(q.at("code_challenge_method"), "S256");
  EXPECT_EQ(q.at("code_challenge").size(), 43u);
  EXPECT_GE(q.at("state").size(), 16u);
  EXPECT_EQ(q.at("login_hint"), kAddress);

  // The code was exchanged once (the stand-in checks the verifier against
  // the challenge), and the account was read with the new access token.
  EXPECT_EQ(r.gmail.refresh_tokens().size(), 1u);
  EXPECT_FALSE(r.gmail.calls("/profile").empty());
  EXPECT_FALSE(r.gmail.calls("/settings/sendAs").empty());
  // A test keeps nothing.
  EXPECT_EQ(r.count("SELECT count(*) FROM google_accounts"), 0);
  EXPECT_EQ(r.count("SELECT count(*) FROM pending_credential"), 0);
  EXPECT_TRUE(r.w().accounts().google_sign_ins().pending().empty());
}

// A test profile's grant has no place in this build's credential store: the
// sign-in goes through and the save is refused with nothing left behind.
TEST(GoogleBrowserSignIn, AddingInATestProfileKeepsNoGrant) {
  Rig r;
  const Outcome got = r.sign_in(cmd::Command(cmd::Add{orvel_api::accounts::AccountInput(
                                    orvel_api::accounts::AccountInput::Google{r.input()})}),
                                Return::Loopback);
  ASSERT_FALSE(got);
  EXPECT_EQ(r.gmail.refresh_tokens().size(), 1u);
  EXPECT_EQ(r.count("SELECT count(*) FROM google_accounts"), 0);
  EXPECT_EQ(r.count("SELECT count(*) FROM accounts"), 0);
  EXPECT_EQ(r.count("SELECT count(*) FROM pending_credential"), 0);
  EXPECT_TRUE(r.w().accounts().google_sign_ins().pending().empty());
}

// How a sign-in ends for what the browser and Google do: a pasted address,
// reading access only, a refusal in the browser, no refresh token, and a
// pasted address whose state is not the one sent.
TEST(GoogleBrowserSignIn, WhatTheSignInEndsWith) {
  struct Case {
    const char* name;
    Return how;
    bool paste;  // the input asks to paste
    const char* refusal;
    bool no_refresh;
    std::string_view scope;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"pasted", Return::Paste, true, nullptr, false, kModify, true},
      {"reading only", Return::Loopback, false, nullptr, false, kRead, true},
      {"refused in the browser", Return::Loopback, false, "access_denied", false, kModify, false},
      {"no refresh token", Return::Loopback, false, nullptr, true, kModify, false},
      {"pasted with another state", Return::PasteOtherState, true, nullptr, false, kModify, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    if (c.refusal) r.gmail.refuse_sign_in(c.refusal);
    if (c.no_refresh) r.gmail.withhold_refresh_token();
    r.gmail.grant_scope(std::string(c.scope));
    const orvel_api::accounts::AccountInput input(orvel_api::accounts::AccountInput::Google{r.input(c.paste)});
    const Outcome got = r.sign_in(cmd::Command(cmd::Test{input}), c.how);
    ASSERT_EQ(r.steps.size(), 1u);
    EXPECT_EQ(r.steps[0].flag, c.paste);
    if (c.paste) {
      ASSERT_TRUE(r.paste_answer);
      EXPECT_EQ(*r.paste_answer, Outcome(Answer(Answer::RedirectReceived{})));
    }
    EXPECT_EQ(static_cast<bool>(got), c.ok) << (got ? std::string("answered") : got.error().message());
    if (c.ok && got) {
      EXPECT_EQ(*got, Answer(Answer::Connected{}));
    }
    if (c.refusal) {
      EXPECT_EQ(r.page.body.find("Tovra wasn't allowed, so nothing was added."), 0u) << r.page.body;
    }
    if (c.no_refresh && !got) {
      EXPECT_EQ(got.error(), Fault(Fault::AuthRequired{}));
    }
    // Only an accepted code reaches the token endpoint.
    EXPECT_EQ(r.gmail.refresh_tokens().size(), c.ok ? 1u : 0u);
    EXPECT_TRUE(r.w().accounts().google_sign_ins().pending().empty());
  }
}

// A sign-in stopped while the browser is away: its request is answered
// Stale at once, and a browser that comes back late is told the sign-in was
// stopped on the redirect path and turned away anywhere else, until a newer
// sign-in starts, which finds the port free and signs in through it.
TEST(GoogleBrowserSignIn, AStoppedSignInAnswersLateBrowsersUntilANewerOneStarts) {
  Rig r;
  const orvel_api::accounts::AccountInput input(orvel_api::accounts::AccountInput::Google{r.input()});
  auto [tx, rx] = task::oneshot<Outcome>();
  const std::uint64_t first = r.w().ask(std::move(tx));
  ASSERT_FALSE(r.start(cmd::Command(cmd::Test{input}), first));
  r.serve([&] { return !r.steps.empty(); });
  ASSERT_EQ(r.steps.size(), 1u);
  EXPECT_FALSE(r.steps[0].flag);
  // Google sends the browser back, but it does not get there yet.
  const Fetched google = fetch(r.steps[0].text, r.ca_file);
  ASSERT_EQ(google.status, 302);
  ASSERT_EQ(google.location.rfind(r.redirect + "?", 0), 0u) << google.location;

  const auto cancelled = r.answer_now(cmd::Command(cmd::CancelGoogle{first}));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, Outcome(Answer(Answer::Configured{})));
  auto stopped = rx.try_take();
  ASSERT_TRUE(stopped);
  ASSERT_FALSE(*stopped);
  EXPECT_EQ(stopped->error(), Fault(Fault::Stale{}));
  EXPECT_TRUE(r.w().accounts().google_sign_ins().pending().empty());
  // Nothing is left to stop or to paste into.
  const auto again = r.answer_now(cmd::Command(cmd::CancelGoogle{first}));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Outcome(Err(Fault(Fault::Stale{}))));
  const auto pasted = r.answer_now(cmd::Command(cmd::GoogleRedirect{first, SecretText(google.location)}));
  ASSERT_TRUE(pasted);
  EXPECT_EQ(*pasted, Outcome(Err(Fault(Fault::Invalid{}))));

  // A browser that arrives while the stopped wait is still being taken down
  // can lose its connection; it is asked again, as a person would reload.
  Fetched late = r.visit(google.location);
  if (late.status == 0) late = r.visit(google.location);
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body, "Signing in was stopped in Tovra. You can close this page.");
  const std::string origin = r.redirect.substr(0, r.redirect.rfind('/'));
  for (const std::string path : {"/favicon.ico", "/cb/more", "/"}) {
    SCOPED_TRACE(path);
    const Fetched stray = r.visit(origin + path);
    EXPECT_EQ(stray.status, 404);
    EXPECT_EQ(stray.body, "Tovra isn't waiting for this page. You can close it.");
  }
  // The stopped sign-in is still there, lingering.
  EXPECT_FALSE(r.w().jobs.is_empty());
  // The code it was sent never reached the token endpoint.
  EXPECT_TRUE(r.gmail.refresh_tokens().empty());

  const Outcome got = r.sign_in(cmd::Command(cmd::Test{input}), Return::Loopback);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, Answer(Answer::Connected{}));
  ASSERT_EQ(r.steps.size(), 2u);
  EXPECT_FALSE(r.steps[1].flag);
  EXPECT_EQ(r.page.status, 200);
  EXPECT_EQ(r.page.body, "Google let Tovra in. You can close this page.");
  EXPECT_EQ(r.gmail.refresh_tokens().size(), 1u);
  EXPECT_TRUE(r.w().jobs.is_empty());
  EXPECT_TRUE(r.w().accounts().google_sign_ins().pending().empty());
}

// Without a listener there is nothing to linger on: a stopped sign-in that
// waits for a pasted address ends at once.
TEST(GoogleBrowserSignIn, AStoppedPasteSignInEndsAtOnce) {
  Rig r;
  const orvel_api::accounts::AccountInput input(orvel_api::accounts::AccountInput::Google{r.input(true)});
  auto [tx, rx] = task::oneshot<Outcome>();
  const std::uint64_t first = r.w().ask(std::move(tx));
  ASSERT_FALSE(r.start(cmd::Command(cmd::Test{input}), first));
  r.serve([&] { return !r.steps.empty(); });
  ASSERT_EQ(r.steps.size(), 1u);
  EXPECT_TRUE(r.steps[0].flag);
  const auto cancelled = r.answer_now(cmd::Command(cmd::CancelGoogle{first}));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, Outcome(Answer(Answer::Configured{})));
  auto stopped = rx.try_take();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, Outcome(Err(Fault(Fault::Stale{}))));
  r.serve([] { return false; });
  EXPECT_TRUE(r.w().jobs.is_empty());
  EXPECT_TRUE(r.w().accounts().google_sign_ins().pending().empty());
  EXPECT_TRUE(r.gmail.refresh_tokens().empty());
}

TEST(GoogleBrowserSignIn, TheStartRefusesWhatCannotSignIn) {
  Rig r;
  struct Case {
    const char* name;
    orvel_api::accounts::GoogleInput input;
    Fault want;
  };
  auto missing = r.input();
  missing.oauth_config = (r.w().profile / "no-such.env").string();
  auto blank = r.input();
  blank.name = "  ";
  auto too_long = r.input();
  too_long.name = std::string(4097, 'a');
  auto no_origin = r.input();
  no_origin.api_base = std::nullopt;  // a test profile talks only to a test origin
  auto gone_client = r.input();
  gone_client.oauth_config = "client:nobody";
  auto nul = r.input();
  nul.name = std::string("ann\0@example.com", 16);
  auto nul_at_end = r.input();
  nul_at_end.name = std::string(kAddress) + std::string(1, '\0');
  const std::vector<Case> cases = {
      {"no such client file", missing, Fault(Fault::Invalid{})},
      {"a blank name", blank, Fault(Fault::Invalid{})},
      {"a name too long", too_long, Fault(Fault::Invalid{})},
      {"no test origin", no_origin, Fault(Fault::Invalid{})},
      {"a NUL byte in the name", nul, Fault(Fault::Invalid{})},
      {"a NUL byte at the end of the name", nul_at_end, Fault(Fault::Invalid{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = r.run_now(cmd::Command(
        cmd::Add{orvel_api::accounts::AccountInput(orvel_api::accounts::AccountInput::Google{c.input})}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
  const Outcome gone = r.run_now(cmd::Command(
      cmd::Add{orvel_api::accounts::AccountInput(orvel_api::accounts::AccountInput::Google{gone_client})}));
  ASSERT_FALSE(gone);
  const auto* refused = std::get_if<Fault::Provider>(&gone.error().v);
  ASSERT_TRUE(refused) << gone.error().message();
  EXPECT_EQ(refused->value.reason, "clientRemoved");
  EXPECT_TRUE(r.w().accounts().google_sign_ins().pending().empty());
  EXPECT_TRUE(r.gmail.authorizations().empty());
}

// The address typed as the name, without the white space around it, goes
// to Google as the login hint while it is shorter than 255 bytes.
TEST(GoogleBrowserSignIn, TheLoginHintIsSentUpTo254Bytes) {
  const std::string domain = "@example.com";
  const std::string longest = std::string(254 - domain.size(), 'a') + domain;
  const std::string too_long = std::string(255 - domain.size(), 'a') + domain;
  struct Case {
    const char* name;
    std::string typed;
    std::optional<std::string> hint;
  };
  const std::vector<Case> cases = {
      {"254 bytes", longest, longest},
      {"254 bytes with white space around", " \t" + longest + "  ", longest},
      {"255 bytes", too_long, std::nullopt},
      {"a space inside", "ann lee@example.com", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    const Outcome got = r.sign_in(cmd::Command(cmd::Test{orvel_api::accounts::AccountInput(
                                      orvel_api::accounts::AccountInput::Google{r.input(false, c.typed)})}),
                                  Return::Loopback);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, Answer(Answer::Connected{}));
    const auto asked = r.gmail.authorizations();
    ASSERT_EQ(asked.size(), 1u);
    const auto hint = asked[0].find("login_hint");
    EXPECT_EQ(hint == asked[0].end() ? std::nullopt : std::optional<std::string>(hint->second), c.hint);
  }
}

}  // namespace google_browser_test
}  // namespace orvel_engine::worker
