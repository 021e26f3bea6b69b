#include "orvel_engine/worker/accounts/imap_open.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <span>
#include <tuple>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/imap_testing.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/accounts/smtp_testing.hpp"
#include "orvel_engine/worker/bodies/bodies.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "source_gmail/microsoft_flow.hpp"

namespace orvel_engine::worker {
namespace imap_open_test {

namespace asio = boost::asio;
using orvel_api::fault::Fault;
using orvel_core::Err;
using orvel_core::SecretText;
using orvel_source::SourceError;
using testing::KnownEntry;
using testing::StandInImap;
using testing::StandInTokens;

constexpr std::string_view kPassword = "St0red-Passw0rd-91c2";
constexpr std::string_view kRefresh = "Refresh-T0ken-55ab";
constexpr std::string_view kHandle = "0f0f0f0f-1111-4222-8333-444444444444";
constexpr std::string_view kRegistration = R"({"app":"6731de76-14a6-49ae-97bc-6eba6914391e","tenant":"consumers"})";

// Account ids are unique per test, and start with no cached token: the token
// cache lives for the process, and other tests of it name accounts too.
std::string fresh_id(std::string_view stem) {
  static std::atomic<int> n{0};
  std::string id = std::string(stem) + "-" + std::to_string(++n);
  microsoft::forget_access(id);
  return id;
}

// A profile with credential files, a runtime for the blocking reads, and the
// two stand-ins.
struct Rig {
  Rig() {
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_TRUE(secrets::enable_files(dir.path()));
    auto built = orvel_core::task::Runtime::build({});
    EXPECT_TRUE(built);
    rt = std::move(*built);
    providers.sessions = imap;
    providers.tokens = tokens;
  }
  ~Rig() { rt->shutdown(); }

  orvel_store::imap::ImapAccount account(std::string_view stem = "mail") {
    orvel_store::imap::ImapAccount a;
    a.a = fresh_id(stem);
    a.name = "Work";
    a.host = "imap.example.com";
    a.port = 993;
    a.tls = "implicit";
    a.username = "me@example.com";
    a.credential = std::string(kHandle);
    return a;
  }
  void put(std::string_view secret) {
    auto item = secrets::open(dir.path(), kHandle, "h", false, false);
    ASSERT_TRUE(item);
    ASSERT_TRUE((*item)->put(secret));
  }
  std::string stored() {
    auto item = secrets::open(dir.path(), kHandle, "h", false, false);
    if (!item) return "(none)";
    auto got = (*item)->get();
    return got ? std::string(got->expose()) : "(none)";
  }
  void drop_secret() {
    auto item = secrets::open(dir.path(), kHandle, "h", false, false);
    ASSERT_TRUE(item);
    ASSERT_TRUE((*item)->remove());
  }

  orvel_core::Result<ImapOpened, Fault> open(const orvel_store::imap::ImapAccount& a, std::size_t known = 2,
                                             bool quick = false) {
    auto table = imap->known_table();
    for (std::size_t i = 0; i < known; ++i) table->row("", "", false, false, std::nullopt);
    return rt->block_on(connect(providers, a, dir.path(), std::move(table), false, quick));
  }
  // The remote of account `id` stored as `a`, reached through the stand-ins.
  Remote remote(orvel_store::imap::ImapAccount a, std::string id = "mail") {
    Remote where;
    where.kind = Remote::Kind::Imap;
    where.account = std::move(id);
    where.imap = std::move(a);
    where.providers = providers;
    return where;
  }
  orvel_core::Result<SecretText, Fault> access(const orvel_store::imap::ImapAccount& a) {
    return rt->block_on(microsoft::ms_access(a, dir.path(), false, tokens));
  }

  orvel_testing::TempDir dir;
  std::unique_ptr<orvel_core::task::Runtime> rt;
  std::shared_ptr<StandInImap> imap = std::make_shared<StandInImap>();
  std::shared_ptr<StandInTokens> tokens = std::make_shared<StandInTokens>();
  ImapProviders providers;
};

Fault provider_fault(std::string_view reason, orvel_source::FailureKind kind) {
  orvel_source::ProviderFailure f;
  f.kind = kind;
  f.reason = orvel_domain::statics::Kept(reason);
  f.domain = orvel_domain::statics::Kept("client");
  return Fault(Fault::Provider{std::move(f)});
}

// No secret shows in a fault's texts or in the engine log.
void expect_hidden(const std::vector<std::string_view>& secrets, const std::optional<Fault>& fault) {
  for (auto secret : secrets) {
    if (fault) {
      for (const std::string& text : {fault->message(), fault->code(), log::display(*fault)})
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    for (const auto& line : log::recent_log()) {
      EXPECT_EQ(line.detail.find(secret), std::string::npos) << line.label << ": " << line.detail;
      EXPECT_EQ(std::string(line.label).find(secret), std::string::npos);
    }
  }
}

TEST(ImapConnect, SignsInWithTheStoredPasswordAndTheStoredSettings) {
  struct Case {
    const char* tls;
    bool implicit;
  };
  // Only the exact word means implicit TLS.
  const std::vector<Case> cases = {
      {"implicit", true}, {"starttls", false}, {"IMPLICIT", false}, {"implicit ", false}, {"tls", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tls);
    Rig r;
    r.put(kPassword);
    auto a = r.account();
    a.tls = c.tls;
    a.test_ca = "/etc/ca.pem";
    auto opened = r.open(a);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->source);
    EXPECT_EQ(opened->capabilities, r.imap->capabilities);
    ASSERT_EQ(r.imap->calls.size(), 1u);
    const auto& call = r.imap->calls[0];
    EXPECT_EQ(call.secret, kPassword);
    EXPECT_EQ(call.config.implicit_tls, c.implicit);
    EXPECT_EQ(call.config.account, a.a);
    EXPECT_EQ(call.config.host, "imap.example.com");
    EXPECT_EQ(call.config.username, "me@example.com");
    EXPECT_EQ(call.config.port, 993);
    EXPECT_EQ(call.config.test_ca, a.test_ca);
    EXPECT_FALSE(call.config.oauth);
    // Not public-only: no address check, the host is resolved when connecting.
    EXPECT_TRUE(call.config.pinned.empty());
    EXPECT_EQ(call.known, 2u);
    EXPECT_FALSE(call.quick);
  }
}

// Only an account with a write policy opens a source that may change mail.
TEST(ImapConnect, TheSourceMayWriteOnlyForAnAccountWithAWritePolicy) {
  for (const bool writes : {false, true}) {
    SCOPED_TRACE(writes ? "a write policy" : "none");
    Rig r;
    r.put(kPassword);
    auto a = r.account();
    a.writes_configured = writes;
    auto opened = r.open(a);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_EQ(r.imap->calls.size(), 1u);
    EXPECT_EQ(r.imap->calls[0].config.writable, writes);
  }
}

TEST(ImapConnect, AQuickSessionGetsNoKnownEntries) {
  Rig r;
  r.put(kPassword);
  ASSERT_TRUE(r.open(r.account(), 3, true));
  ASSERT_EQ(r.imap->calls.size(), 1u);
  EXPECT_EQ(r.imap->calls[0].known, 0u);
  EXPECT_TRUE(r.imap->calls[0].quick);
}

TEST(ImapConnect, FailuresAnswerAsTheServerOrTheStoreDid) {
  struct Case {
    const char* name;
    std::function<void(Rig&, orvel_store::imap::ImapAccount&)> set_up;
    Fault want;
    std::size_t sessions;  // sign-ins tried
  };
  const std::vector<Case> cases = {
      {"a refused sign-in",
       [](Rig& r, auto&) { r.imap->refuse = SourceError(SourceError::Authorization{}); }, Fault(Fault::AuthRequired{}),
       1},
      {"an unreachable server", [](Rig& r, auto&) { r.imap->refuse = SourceError(SourceError::Offline{}); },
       Fault(Fault::Offline{}), 1},
      {"a TLS failure", [](Rig& r, auto&) { r.imap->refuse = SourceError(SourceError::Tls{}); },
       Fault::from(SourceError(SourceError::Tls{})), 1},
      {"no IMAP client", [](Rig& r, auto&) { r.providers.sessions.reset(); }, Fault(Fault::Offline{}), 0},
      {"no stored password", [](Rig& r, auto&) { r.drop_secret(); }, Fault(Fault::Credentials{}), 0},
      {"no credential store", [](Rig& r, auto&) { std::filesystem::remove_all(r.dir.path() / secrets::kFilesFolder); },
       Fault(Fault::Credentials{}), 0},
      {"a public-only account on a private address",
       [](Rig&, auto& a) {
         a.imap_public_only = true;
         a.host = "10.1.2.3";
       },
       provider_fault("serverNotPublic", orvel_source::FailureKind::Unavailable), 0},
      {"a public-only account on this computer",
       [](Rig&, auto& a) {
         a.imap_public_only = true;
         a.host = "::1";
       },
       provider_fault("serverNotPublic", orvel_source::FailureKind::Unavailable), 0},
      {"a public-only account whose host does not resolve",
       [](Rig&, auto& a) {
         a.imap_public_only = true;
         a.host = "no-such-host.invalid";
       },
       Fault(Fault::Offline{}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.put(kPassword);
    auto a = r.account();
    c.set_up(r, a);
    auto opened = r.open(a);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.want);
    EXPECT_EQ(r.imap->calls.size(), c.sessions);
    expect_hidden({kPassword}, opened.error());
  }
}

TEST(ImapConnect, APublicOnlyAccountIsPinnedToItsPublicAddress) {
  Rig r;
  r.put(kPassword);
  auto a = r.account();
  a.imap_public_only = true;
  a.host = "93.184.216.34";
  ASSERT_TRUE(r.open(a));
  ASSERT_EQ(r.imap->calls.size(), 1u);
  ASSERT_EQ(r.imap->calls[0].config.pinned.size(), 1u);
  EXPECT_EQ(r.imap->calls[0].config.pinned[0].address().to_string(), "93.184.216.34");
  EXPECT_EQ(r.imap->calls[0].config.pinned[0].port(), 993);
}

// A sync run reaches an IMAP account through its session and pulls every
// folder it discovers, in the discovery's order.
TEST(ImapConnect, ASyncRunOpensTheAccountsSession) {
  Rig r;
  r.put(kPassword);
  orvel_source::Discovery found;
  found.kind = "imap";
  found.collections = {{"mail:box:SU5CT1g", "INBOX", orvel_source::CollectionRole::Inbox},
                       {"mail:box:V29yaw", "Work", orvel_source::CollectionRole::Custom}};
  found.stream = "mail:box:SU5CT1g";
  r.imap->source = [found] { return std::make_unique<testing::FoundSource>(found); };
  SourceOpener opener;
  Remote where = r.remote(r.account());
  auto opened = r.rt->block_on(opener.open(where, r.dir.path()));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->features, "IMAP4rev1 UIDPLUS");
  EXPECT_EQ(opened->collections, (std::vector<std::string>{"mail:box:SU5CT1g", "mail:box:V29yaw"}));
  EXPECT_EQ(opened->discovery.kind, "imap");
  ASSERT_EQ(r.imap->calls.size(), 1u);
  EXPECT_EQ(r.imap->calls[0].secret, kPassword);

  // Without an IMAP client the server counts as unreachable; without the
  // stored settings nothing can be opened.
  where.providers = {};
  auto offline = r.rt->block_on(opener.open(where, r.dir.path()));
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error(), Fault(Fault::Offline{}));
  where.imap.reset();
  auto unknown = r.rt->block_on(opener.open(where, r.dir.path()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), Fault(Fault::Invalid{}));
}

// A piece of work other than a sync run connects and goes no further: the
// session's discovery is neither asked for nor able to fail the work. A
// sync run's opening discovers the session once, and its failure is the
// opening's.
TEST(ImapConnect, WorkOtherThanASyncRunIsNotDiscovered) {
  struct Counted : testing::FolderSource {
    Counted(std::shared_ptr<std::atomic<int>> asked, bool fails)
        : FolderSource(std::vector<orvel_source::WritableFolder>{}), asked_(std::move(asked)), fails_(fails) {}
    orvel_source::Pending<orvel_source::Discovery> discover() override {
      ++*asked_;
      if (fails_) co_return Err(SourceError(SourceError::Protocol{}));
      auto found = co_await FolderSource::discover();
      co_return found;
    }
    std::shared_ptr<std::atomic<int>> asked_;
    bool fails_;
  };
  struct Case {
    const char* name;
    bool sync_run;
    bool discovery_fails;
    std::optional<Fault> want;
    int discoveries;
  };
  const std::vector<Case> cases = {
      {"work", false, false, std::nullopt, 0},
      {"work on a server whose discovery fails", false, true, std::nullopt, 0},
      {"sync run", true, false, std::nullopt, 1},
      {"sync run on a server whose discovery fails", true, true, Fault::from(SourceError(SourceError::Protocol{})), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.put(kPassword);
    auto asked = std::make_shared<std::atomic<int>>(0);
    r.imap->source = [asked, fails = c.discovery_fails] { return std::make_unique<Counted>(asked, fails); };
    SourceOpener opener;
    Remote where = r.remote(r.account());
    std::optional<Fault> failed;
    if (c.sync_run) {
      auto opened = r.rt->block_on(opener.open(where, r.dir.path()));
      if (!opened) failed = opened.error();
      else EXPECT_TRUE(opened->source);
    } else {
      auto source = r.rt->block_on(opener.source(where, r.dir.path()));
      if (!source) failed = source.error();
      else EXPECT_TRUE(dynamic_cast<Counted*>(source->get()));
    }
    EXPECT_EQ(failed, c.want);
    EXPECT_EQ(r.imap->calls.size(), 1u);
    EXPECT_EQ(asked->load(), c.discoveries);
  }
}

// A session that signs in but brings no mail source (the server was reached,
// its source is not there) gives its capabilities to connect(); work that
// needs the source answers Offline.
TEST(ImapConnect, ASessionWithoutAMailSourceServesNoWork) {
  Rig r;
  r.put(kPassword);
  r.imap->source = [] { return std::unique_ptr<orvel_source::Source>(); };
  auto session = r.open(r.account());
  ASSERT_TRUE(session) << session.error();
  EXPECT_FALSE(session->source);
  EXPECT_EQ(session->capabilities, r.imap->capabilities);
  SourceOpener opener;
  Remote where = r.remote(r.account());
  auto opened = r.rt->block_on(opener.open(where, r.dir.path()));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), Fault(Fault::Offline{}));
  auto source = r.rt->block_on(opener.source(where, r.dir.path()));
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error(), Fault(Fault::Offline{}));
}

TEST(ImapConnect, APublicOnlyAccountIsResolvedThroughTheProvidersResolver) {
  struct Case {
    const char* name;
    orvel_core::Result<std::vector<std::string>, Fault> addresses;
    std::optional<Fault> want;
    std::vector<std::string> pinned;
  };
  const std::vector<Case> cases = {
      {"public addresses", std::vector<std::string>{"203.0.113.7", "2001:db8::7"}, std::nullopt,
       {"203.0.113.7", "2001:db8::7"}},
      // A server stored as public that no longer is cannot be reached.
      {"not public", Err(testing::provider_fault(orvel_source::FailureKind::Permission, "serverNotPublic")),
       provider_fault("serverNotPublic", orvel_source::FailureKind::Unavailable), {}},
      {"not resolved", Err(Fault(Fault::Offline{})), Fault(Fault::Offline{}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.put(kPassword);
    auto script = std::make_shared<testing::SmtpScript>();
    script->addresses = c.addresses;
    r.providers.resolver = std::make_shared<testing::ScriptedResolver>(script);
    auto a = r.account();
    a.imap_public_only = true;
    auto opened = r.open(a);
    EXPECT_EQ(script->resolved, 1);
    if (c.want) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), *c.want);
      EXPECT_TRUE(r.imap->calls.empty());
      continue;
    }
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_EQ(r.imap->calls.size(), 1u);
    std::vector<std::string> pinned;
    for (const auto& e : r.imap->calls[0].config.pinned) {
      EXPECT_EQ(e.port(), 993);
      pinned.push_back(e.address().to_string());
    }
    EXPECT_EQ(pinned, c.pinned);
  }
}

// A sync run's session is told what the profile holds of the account;
// other openings are told nothing.
TEST(ImapConnect, ASyncRunPassesTheStoredEntriesOn) {
  Rig r;
  r.put(kPassword);
  auto a = r.account();
  {
    auto s = orvel_store::testing::profile_with_account(r.dir.path(), a.a);
    auto e = orvel_store::testing::entry(a.a + ":box:A:7:1", "c1", 1000, {a.a + ":inbox", a.a + ":archive"});
    auto f = orvel_store::testing::entry(a.a + ":box:A:7:2", "c1", 2000, {a.a + ":inbox"});
    f.unread = false;
    f.starred = true;
    auto in = s.intake().ingest_target(
        a.a, {orvel_store::testing::conversation("c1", "Hello", 2000),
              orvel_source::Change::Entry{e}, orvel_source::Change::Entry{f}});
    ASSERT_TRUE(in) << in.error().message();
  }
  const std::vector<KnownEntry> stored = {{a.a + ":archive", a.a + ":box:A:7:1", true, false, std::nullopt},
                                          {a.a + ":inbox", a.a + ":box:A:7:1", true, false, std::nullopt},
                                          {a.a + ":inbox", a.a + ":box:A:7:2", false, true, std::nullopt}};
  SourceOpener opener;
  Remote where = r.remote(a, a.a);
  for (bool load : {true, false}) {
    SCOPED_TRACE(load);
    where.load = load;
    r.imap->calls.clear();
    auto opened = r.rt->block_on(opener.open(where, r.dir.path()));
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_EQ(r.imap->calls.size(), 1u);
    // The profile asks for no order of its own.
    auto got = r.imap->calls[0].entries;
    std::sort(got.begin(), got.end(), [](const KnownEntry& x, const KnownEntry& y) {
      return std::tie(x.mailbox, x.entry) < std::tie(y.mailbox, y.entry);
    });
    EXPECT_EQ(got, load ? stored : std::vector<KnownEntry>{});
  }

  // A store that cannot be read fails the opening with the store's fault,
  // and the session is never given the table (this client waits for the
  // rows before it signs in).
  where.load = true;
  r.imap->calls.clear();
  std::filesystem::remove(r.dir.path() / "orvel.sqlite");
  auto failed = r.rt->block_on(opener.open(where, r.dir.path()));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error(), Fault(Fault::Offline{}));
  EXPECT_TRUE(r.imap->calls.empty());
}

// A message whose HTML is stored in the older form is read again with the
// part list its server holds now: the body parts and the inline image the
// HTML shows are read on the same session, and the new list comes back.
TEST(ImapConnect, AnOlderFormMessageIsReadAgainWithItsNewStructure) {
  struct Reader : StructureReader {
    boost::asio::awaitable<orvel_core::Result<std::vector<orvel_source::Part>, SourceError>> reread(
        std::string entry) override {
      asked.push_back(std::move(entry));
      co_return answer;
    }
    orvel_core::Result<std::vector<orvel_source::Part>, SourceError> answer = std::vector<orvel_source::Part>{};
    std::vector<std::string> asked;
  };
  struct Parts : testing::FolderSource {
    Parts() : FolderSource(std::vector<orvel_source::WritableFolder>{}) {}
    orvel_source::Pending<orvel_source::PartWrite> hydrate(orvel_source::PartRequest request,
                                                           orvel_source::PartSink& sink) override {
      const std::map<std::string, std::string> bodies = {{"1:text/plain:-:utf-8", "hello"},
                                                         {"2:text/html:-:-", "<img src=\"cid:logo@x\">"},
                                                         {"3:image/png:-:-", "PNG"}};
      auto found = bodies.find(request.part);
      if (found == bodies.end()) co_return Err(SourceError(SourceError::Gone{}));
      auto wrote = co_await sink.write(std::as_bytes(std::span(found->second.data(), found->second.size())));
      if (!wrote) co_return Err(wrote.error());
      co_return orvel_source::PartWrite{std::nullopt, found->second.size(), false};
    }
  };
  const std::vector<orvel_source::Part> structure = {
      {"1:text/plain:-:utf-8", "text/plain", "utf-8", std::nullopt, std::nullopt, 5, false, true},
      {"2:text/html:-:-", "text/html", std::nullopt, std::nullopt, std::nullopt, 22, false, true},
      {"3:image/png:-:-", "image/png", std::nullopt, "logo@x", "logo.png", 3, false, true},
      {"4:application/pdf:-:-", "application/pdf", std::nullopt, std::nullopt, "a.pdf", 90, false, true}};

  Rig r;
  r.put(kPassword);
  auto a = r.account();
  const std::string message = a.a + ":box:A:7:1";
  {
    auto s = orvel_store::testing::profile_with_account(r.dir.path(), a.a);
    auto e = orvel_store::testing::entry(message, "c1", 1000, {a.a + ":inbox"});
    ASSERT_TRUE(s.intake().ingest_target(
        a.a,
        {orvel_store::testing::conversation("c1", "Hello", 1000), orvel_source::Change::Entry{e}}));
  }
  auto reader = std::make_shared<Reader>();
  r.imap->source = [] { return std::make_unique<Parts>(); };
  auto job = [&] {
    BodyJob j;
    j.remote = Remote{};
    j.remote->kind = Remote::Kind::Imap;
    j.remote->account = a.a;
    j.remote->imap = a;
    j.remote->providers = r.providers;
    j.profile = r.dir.path();
    j.parts = {"gmail-complex"};
    j.legacy = true;
    j.key = orvel_api::list::Key(a.a, "c1");
    j.message = message;
    j.cap = kBodyCap;
    j.lane = source_gmail::http::Lane::make(0);
    return j;
  };
  auto fetch = [&]() -> orvel_core::Result<Bodies, Fault> {
    Done done = r.rt->block_on(single_body_job(job()));
    return std::move(std::get<Done::Bodies>(done.v).outcome);
  };

  // A session that cannot re-read the structure.
  auto unable = fetch();
  ASSERT_FALSE(unable);
  EXPECT_EQ(unable.error(), Fault::from(SourceError(SourceError::Unsupported{})));

  r.imap->structure = reader;
  reader->answer = structure;
  auto got = fetch();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(reader->asked, std::vector<std::string>{message});
  // The session knew the profile's entries of the account.
  EXPECT_EQ(r.imap->calls.back().known, 1u);
  auto& parts = std::get<Bodies::Parts>(got->v);
  EXPECT_EQ(parts.structure, std::optional(structure));
  std::vector<std::string> ids;
  for (const auto& f : parts.fetched) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1:text/plain:-:utf-8", "2:text/html:-:-", "3:image/png:-:-"}));

  // The folder's UIDVALIDITY changed since the message was resolved.
  reader->answer = Err(SourceError(SourceError::InvalidCheckpoint{}));
  auto moved = fetch();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), Fault::from(SourceError(SourceError::InvalidCheckpoint{})));
}

TEST(ImapConnect, StoredRowsFillATableInOrder) {
  const std::vector<orvel_store::accounts::AccountBook::KnownRow> rows = {
      {"m:box:A", "m:box:A:7:1", true, false, std::nullopt}, {"m:box:B", "m:box:B:9:4", false, true, "m:gm:42"}};
  const std::vector<KnownEntry> want = {{"m:box:A", "m:box:A:7:1", true, false, std::nullopt},
                                        {"m:box:B", "m:box:B:9:4", false, true, "m:gm:42"}};
  Rig r;
  r.put(kPassword);
  auto opened = r.rt->block_on(connect(r.providers, r.account(), r.dir.path(), known_table(r.providers, rows), false, false));
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_EQ(r.imap->calls.size(), 1u);
  EXPECT_EQ(r.imap->calls[0].entries, want);
  // Without a client there is no table to fill.
  EXPECT_EQ(known_table(ImapProviders{}, rows), nullptr);
}

TEST(MicrosoftAccess, AMicrosoftAccountSignsInWithAFreshToken) {
  Rig r;
  r.put(kRefresh);
  auto a = r.account("ms");
  a.oauth = std::string(kRegistration);
  auto opened = r.open(a);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_EQ(r.imap->calls.size(), 1u);
  EXPECT_EQ(r.imap->calls[0].secret, r.tokens->access);
  EXPECT_TRUE(r.imap->calls[0].config.oauth);
  ASSERT_EQ(r.tokens->posts.size(), 1u);
  const std::vector<std::pair<std::string, std::string>> form = {
      {"grant_type", "refresh_token"},
      {"client_id", "6731de76-14a6-49ae-97bc-6eba6914391e"},
      {"refresh_token", std::string(kRefresh)},
      {"scope",
       "offline_access openid email profile https://outlook.office.com/IMAP.AccessAsUser.All "
       "https://outlook.office.com/SMTP.Send"}};
  EXPECT_EQ(r.tokens->posts[0], form);

  // The cached token opens the next session without the credential store
  // or the endpoint.
  r.drop_secret();
  ASSERT_TRUE(r.open(a));
  EXPECT_EQ(r.tokens->posts.size(), 1u);
  EXPECT_EQ(r.imap->calls.back().secret, r.tokens->access);
}

TEST(MicrosoftAccess, ATokenIsReusedUntilAMinuteBeforeItsEnd) {
  struct Case {
    std::uint64_t expires_in;
    std::int64_t seconds;
  };
  for (const auto& c : std::vector<Case>{{3600, 3540}, {91, 31}, {90, 30}, {60, 30}, {30, 30}, {0, 30}})
    EXPECT_EQ(microsoft::access_life(c.expires_in).count(), c.seconds) << c.expires_in;

  Rig r;
  r.put(kRefresh);
  r.tokens->expires_in = 30;
  auto a = r.account("ms");
  a.oauth = std::string(kRegistration);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.access(a));
  auto expiry = microsoft::access_expiry(a.a);
  ASSERT_TRUE(expiry);
  EXPECT_GE(*expiry, before + std::chrono::seconds(30));
  EXPECT_LE(*expiry, std::chrono::steady_clock::now() + std::chrono::seconds(30));
}

TEST(MicrosoftAccess, AnExpiredTokenIsRefreshed) {
  Rig r;
  r.put(kRefresh);
  auto a = r.account("ms");
  a.oauth = std::string(kRegistration);
  microsoft::keep_access(a.a, SecretText("old-access"), std::chrono::steady_clock::now() - std::chrono::seconds(1));
  r.tokens->access = "new-access";
  auto token = r.access(a);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->expose(), "new-access");
  EXPECT_EQ(r.tokens->posts.size(), 1u);
  // A sign-in that replaced the grant forgets the cached token.
  microsoft::forget_access(a.a);
  EXPECT_FALSE(microsoft::access_expiry(a.a));
  ASSERT_TRUE(r.access(a));
  EXPECT_EQ(r.tokens->posts.size(), 2u);
}

TEST(MicrosoftAccess, ARotatedRefreshTokenIsKeptOnlyWhereTheStoreMayBeWritten) {
  using orvel_platform::secrets::Policy;
  struct Case {
    const char* name;
    std::optional<std::string> refresh;
    Policy policy;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"rotated", "Rotated-T0ken-77", Policy::ReadWrite, "Rotated-T0ken-77"},
      {"the same token", std::string(kRefresh), Policy::ReadWrite, std::string(kRefresh)},
      {"no refresh token", std::nullopt, Policy::ReadWrite, std::string(kRefresh)},
      {"rotated on a read-only store", "Rotated-T0ken-77", Policy::ReadOnly, std::string(kRefresh)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.put(kRefresh);
    r.tokens->refresh = c.refresh;
    auto a = r.account("ms");
    a.oauth = std::string(kRegistration);
    const auto lines = log::recent_log().size();
    orvel_platform::secrets::set_policy(c.policy);
    auto token = r.access(a);
    orvel_platform::secrets::set_policy(Policy::ReadWrite);
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(r.stored(), c.stored);
    EXPECT_EQ(log::recent_log().size(), lines);
    expect_hidden({kRefresh, "Rotated-T0ken-77", r.tokens->access}, std::nullopt);
  }
}

TEST(MicrosoftAccess, ARotatedTokenThatCannotBeKeptIsNotedAndTheAccessTokenUsed) {
  Rig r;
  r.put(kRefresh);
  r.tokens->refresh = "Rotated-T0ken-77";
  const auto folder = r.dir.path() / secrets::kFilesFolder;
  // The credential files stop being private while the endpoint answers.
  r.tokens->on_post = [folder] { ::chmod(folder.c_str(), 0755); };
  auto a = r.account("ms");
  a.oauth = std::string(kRegistration);
  auto token = r.access(a);
  ::chmod(folder.c_str(), 0700);
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->expose(), r.tokens->access);
  EXPECT_EQ(r.stored(), kRefresh);
  bool noted = false;
  for (const auto& line : log::recent_log())
    noted = noted || (line.label == std::string_view("microsoft: rotated refresh token not kept") && line.detail == a.a);
  EXPECT_TRUE(noted);
  expect_hidden({kRefresh, "Rotated-T0ken-77", r.tokens->access}, std::nullopt);
}

TEST(MicrosoftAccess, FailuresKeepTheCacheAsItWas) {
  struct Case {
    const char* name;
    std::function<void(Rig&, orvel_store::imap::ImapAccount&)> set_up;
    Fault want;
    std::size_t posts;
  };
  SourceError limited(SourceError::Provider{});
  {
    orvel_source::ProviderFailure f;
    f.kind = orvel_source::FailureKind::RateLimited;
    f.reason = orvel_domain::statics::Kept("rateLimited");
    f.domain = orvel_domain::statics::Kept("client");
    f.retry_after = 30;
    limited = SourceError(SourceError::Provider{std::move(f)});
  }
  const std::vector<Case> cases = {
      {"a refused grant", [](Rig& r, auto&) { r.tokens->refuse = SourceError(SourceError::Authorization{}); },
       Fault(Fault::AuthRequired{}), 1},
      {"a rate-limited endpoint", [&](Rig& r, auto&) { r.tokens->refuse = limited; }, Fault::from(limited), 1},
      {"an unreachable endpoint", [](Rig& r, auto&) { r.tokens->refuse = SourceError(SourceError::Offline{}); },
       Fault(Fault::Offline{}), 1},
      {"no token client", [](Rig& r, auto&) { r.providers.tokens.reset(); r.tokens = nullptr; },
       Fault(Fault::Offline{}), 0},
      {"no stored refresh token", [](Rig& r, auto&) { r.drop_secret(); }, Fault(Fault::Credentials{}), 0},
      {"an unreadable registration", [](Rig&, auto& a) { a.oauth = R"({"app":"x"})"; }, Fault(Fault::Invalid{}), 0},
      {"an unknown registration source",
       [](Rig&, auto& a) { a.oauth = R"({"app":"x","tenant":"consumers","source":"BuiltIn"})"; },
       Fault(Fault::Invalid{}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.put(kRefresh);
    auto keep = r.tokens;
    auto a = r.account("ms");
    a.oauth = std::string(kRegistration);
    c.set_up(r, a);
    auto opened = r.rt->block_on(connect(r.providers, a, r.dir.path(), {}, false, false));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.want);
    EXPECT_EQ(keep->posts.size(), c.posts);
    EXPECT_TRUE(r.imap->calls.empty());
    EXPECT_FALSE(microsoft::access_expiry(a.a));
    EXPECT_EQ(r.stored(), c.name == std::string_view("no stored refresh token") ? "(none)" : std::string(kRefresh));
    expect_hidden({kRefresh}, opened.error());
    // No failure is remembered: the next try asks again.
    if (c.posts == 1) {
      keep->refuse.reset();
      ASSERT_TRUE(r.rt->block_on(connect(r.providers, a, r.dir.path(), {}, false, false)));
      EXPECT_EQ(keep->posts.size(), 2u);
    }
  }
}

TEST(MicrosoftAccess, RegistrationText) {
  auto own = microsoft::Client::from_json(R"({"app":"a","tenant":"t","extra":1})");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->source, source_gmail::microsoft::Source::own);
  EXPECT_FALSE(own->base);
  auto built = microsoft::Client::from_json(R"({"app":"a","tenant":"t","base":"http://localhost:8080","source":"builtIn"})");
  ASSERT_TRUE(built);
  EXPECT_EQ(built->source, source_gmail::microsoft::Source::builtIn);
  EXPECT_EQ(built->base, "http://localhost:8080");
  for (std::string_view bad : {"", "[]", R"({"tenant":"t"})", R"({"app":"a","tenant":"t"} x)", R"({"app":1,"tenant":"t"})"})
    EXPECT_FALSE(microsoft::Client::from_json(bad)) << bad;
}

TEST(MicrosoftAccess, TheTokenFactsTellHowTheEndpointRefusesAnUnknownRefreshToken) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::string own = R"({"app":"0123abcd-4567-89ef-abcd-0123456789ab","tenant":"common","base":null,"source":"own"})";
  struct Case {
    std::string name;
    std::optional<std::string> oauth;
    std::optional<source_gmail::microsoft::RawAnswer> raw;  // none: not heard
    Pairs want;
    bool posted;
  };
  const std::vector<Case> cases = {
      {"a password account", std::nullopt, std::nullopt, {{"token.endpoint", "not applicable (password account)"}},
       false},
      {"a damaged registration", "{\"app\":", std::nullopt,
       {{"token.endpoint", "not tried (the account's registration doesn't read)"}}, false},
      {"an endpoint not heard", own, std::nullopt, {{"token.endpoint", "not seen (Offline)"}}, true},
      {"a refusal",
       own,
       source_gmail::microsoft::RawAnswer{400, R"({"error":"invalid_grant","error_description":"AADSTS9002313: x","error_codes":[9002313]})"},
       {{"token.status", "400"},
        {"token.error", "invalid_grant"},
        {"token.aadsts", "AADSTS9002313"},
        {"token.error_codes", "9002313"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.tokens->raw = c.raw;
    EXPECT_EQ(r.rt->block_on(microsoft::token_facts(r.tokens, c.oauth)), c.want);
    ASSERT_EQ(r.tokens->posts.size(), c.posted ? 1u : 0u);
    if (!c.posted) continue;
    const std::vector<std::pair<std::string, std::string>> form = {
        {"grant_type", "refresh_token"},
        {"client_id", "0123abcd-4567-89ef-abcd-0123456789ab"},
        {"refresh_token", std::string(source_gmail::microsoft::kFactsRefresh)},
        {"scope", source_gmail::microsoft::scope_text()}};
    EXPECT_EQ(r.tokens->posts[0], form);
    EXPECT_EQ(source_gmail::microsoft::kFactsRefresh.size(), 31u);
  }
  // Without the provider's token client nothing is heard either.
  Rig r;
  EXPECT_EQ(r.rt->block_on(microsoft::token_facts(nullptr, own)), (Pairs{{"token.endpoint", "not seen (Offline)"}}));
}

}  // namespace imap_open_test
}  // namespace orvel_engine::worker
