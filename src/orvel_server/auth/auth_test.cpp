#include "orvel_server/auth/auth.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace auth_test {

namespace fs = std::filesystem;
namespace auth = orvel_server::auth;
using namespace std::chrono_literals;
using auth::SessionKind;

constexpr std::uint64_t kStart = 1'700'000'000'000;  // ms

// Both clocks of the store, moved together by the test.
struct Moving {
  std::shared_ptr<std::uint64_t> ms = std::make_shared<std::uint64_t>(kStart);
  auth::Clock clock() const {
    auto at = ms;
    return {[at] { return *at; },
            [at] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(*at)); }};
  }
  void pass(std::chrono::milliseconds d) { *ms += static_cast<std::uint64_t>(d.count()); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Rig {
  orvel_testing::TempDir tmp;
  Moving time;
  std::shared_ptr<auth::Auth> store;
  fs::path file = tmp.path() / "service-auth.json";
  Rig() {
    auto opened = auth::Auth::open(tmp.path(), time.clock());
    EXPECT_TRUE(opened);
    store = std::move(*opened);
  }
  auth::Basis by_password() const { return *store->check_password("orvel", store->password()); }
  auth::Session issue(SessionKind kind = SessionKind::Token, std::optional<std::string> by = std::nullopt,
                      bool password = true) {
    auth::Basis b{std::move(by), std::nullopt, store->generation(), password};
    auto s = store->issue_as("device", kind, b, std::nullopt);
    EXPECT_TRUE(s);
    return s ? std::move(*s) : auth::Session{};
  }
  auth::AuthFile on_disk() const { return *orvel_core::json::from_text<auth::AuthFile>(slurp(file)); }
  // Makes the next writes fail: a folder stands where the file goes.
  void break_folder() {
    fs::remove(file);
    fs::create_directories(file / "x");
  }
  void mend_folder() { fs::remove_all(file); }
};

std::vector<std::string> ids_of(const std::vector<auth::Device>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.id);
  return out;
}

TEST(Auth, CheckPassword) {
  Rig r;
  const std::string pw = r.store->password();
  auto basis = r.store->check_password("orvel", pw);
  ASSERT_TRUE(basis);
  EXPECT_EQ(*basis, (auth::Basis{std::nullopt, std::nullopt, 0, true}));
  struct Case {
    std::string user, password;
  };
  for (const Case& c : std::vector<Case>{{"Orvel", pw}, {"orvel", pw + "x"}, {"orvel", ""}, {"", pw},
                                         {"orvel", pw.substr(1)}, {"root", "x"}}) {
    SCOPED_TRACE(c.user + " / " + c.password);
    EXPECT_FALSE(r.store->check_password(c.user, c.password));
  }
}

TEST(Auth, WrongPasswordsBackOff) {
  Rig r;
  const std::vector<std::chrono::milliseconds> table = {0ms,    0ms,    0ms,    250ms,  500ms, 1000ms,
                                                        2000ms, 4000ms, 5000ms, 5000ms, 5000ms};
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(r.store->note_failure(), table[i]);
    r.time.pass(59s);  // never a whole minute between two
  }
  // A minute after the last failure the count starts again.
  r.time.pass(1s);
  EXPECT_EQ(r.store->note_failure(), 0ms);
  EXPECT_EQ(r.store->note_failure(), 0ms);
  EXPECT_EQ(r.store->note_failure(), 0ms);
  EXPECT_EQ(r.store->note_failure(), 250ms);
}

TEST(Auth, HostNameRules) {
  struct Case {
    std::string raw;
    std::optional<std::string> name;
  };
  const std::string label63(63, 'a');
  const std::vector<Case> cases = {
      {"mail.example.org", "mail.example.org"},
      {"  Mail.Example.ORG\t", "mail.example.org"},
      {"a-b.c9", "a-b.c9"},
      {"x.y1", "x.y1"},
      {label63 + ".com", label63 + ".com"},
      {std::string(64, 'a') + ".com", std::nullopt},
      {"example", std::nullopt},
      {"localhost", std::nullopt},
      {"LOCALHOST", std::nullopt},
      {"app.localhost", std::nullopt},
      {"10.0.0.1", std::nullopt},
      {"host.123", std::nullopt},
      {"-a.com", std::nullopt},
      {"a-.com", std::nullopt},
      {"a..com", std::nullopt},
      {".a.com", std::nullopt},
      {"a.com.", std::nullopt},
      {"a_b.com", std::nullopt},
      {"a b.com", std::nullopt},
      {"h\xc3\xa9.com", std::nullopt},
      {"a.com:443", std::nullopt},
      {"", std::nullopt},
      {[] {
         std::string n;
         for (int i = 0; i < 4; ++i) n += std::string(62, 'a') + ".";
         return n + "com";  // 255 characters
       }(),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(auth::host_name(c.raw), c.name);
  }
}

TEST(Auth, AllowedHosts) {
  Rig r;
  auto set = r.store->set_allowed_hosts({"B.example", "a.example", "b.example "});
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (std::vector<std::string>{"b.example", "a.example"}));
  EXPECT_EQ(r.on_disk().allowed_hosts, *set);

  auto bad = r.store->set_allowed_hosts({"c.example", "localhost"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "not a host name");
  std::vector<std::string> many;
  for (int i = 0; i < 33; ++i) many.push_back("h" + std::to_string(i) + ".example");
  auto too_many = r.store->set_allowed_hosts(many);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "too many hosts");
  EXPECT_EQ(r.store->allowed_hosts(), *set);  // nothing changed
  many.pop_back();
  many.push_back("h0.example");  // a repeat: 32 left
  EXPECT_TRUE(r.store->set_allowed_hosts(many));
  ASSERT_TRUE(r.store->set_allowed_hosts(*set));

  // Not saved: removals take effect, additions do not.
  r.break_folder();
  EXPECT_FALSE(r.store->set_allowed_hosts({"a.example", "new.example"}));
  EXPECT_EQ(r.store->allowed_hosts(), std::vector<std::string>{"a.example"});
  EXPECT_TRUE(r.store->unsaved());
  r.mend_folder();
  r.store->save_again();
  EXPECT_FALSE(r.store->unsaved());
  EXPECT_EQ(r.on_disk().allowed_hosts, std::vector<std::string>{"a.example"});
}

TEST(Auth, RemoteSetting) {
  Rig r;
  EXPECT_FALSE(r.store->remote());
  ASSERT_TRUE(r.store->set_remote(true));
  EXPECT_TRUE(r.on_disk().remote);
  r.break_folder();
  EXPECT_FALSE(r.store->set_remote(false));
  EXPECT_FALSE(r.store->remote());  // off stays off
  EXPECT_FALSE(r.store->set_remote(true));
  EXPECT_FALSE(r.store->remote());  // on goes back
  EXPECT_TRUE(r.store->unsaved());
  r.mend_folder();
  r.store->save_again();
  EXPECT_FALSE(r.on_disk().remote);
}

TEST(Auth, IssuedSessions) {
  Rig r;
  struct Case {
    SessionKind kind;
    std::uint64_t life_s;
    std::string same_site;
  };
  const std::vector<Case> cases = {{SessionKind::LoopbackCookie, 86400, "Strict"},
                                   {SessionKind::RemoteCookie, 2592000, "Lax"},
                                   {SessionKind::Token, 2592000, "Lax"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    auth::Basis b = r.by_password();
    b.setup = "mark";
    auto s = r.store->issue_as("  Lap\x01top\x7f  ", c.kind, b, std::nullopt);
    ASSERT_TRUE(s);
    const auth::Device& d = s->device;
    EXPECT_EQ(d.id.size(), 16u);
    EXPECT_EQ(d.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(d.name, "Laptop");
    EXPECT_EQ(d.created_ms, kStart);
    EXPECT_EQ(d.seen_ms, kStart);
    EXPECT_EQ(d.expires_s, kStart / 1000 + c.life_s);
    EXPECT_EQ(s->expires_s, d.expires_s);
    EXPECT_TRUE(d.password);
    EXPECT_FALSE(d.by_key);
    EXPECT_EQ(d.setup.has_value(), c.kind != SessionKind::Token);
    const auto first_dot = s->token.find('.');
    EXPECT_EQ(s->token.substr(0, first_dot), d.id);
    EXPECT_EQ(s->token.substr(s->token.rfind('.') + 1).size(), 43u);
    EXPECT_EQ(r.store->kind(d.id), c.kind);
    EXPECT_EQ(r.on_disk().devices.back(), d);
    EXPECT_EQ(auth::set_cookie("orvel_session", *s, false),
              "orvel_session=" + s->token + "; Path=/; HttpOnly; SameSite=" + c.same_site +
                  "; Max-Age=" + std::to_string(c.life_s));
    auto seen = r.store->verify(s->token, c.kind);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->id, d.id);
    // The debug text of a session hides its token.
    EXPECT_EQ(orvel_core::json::debug_text(*s).find(s->token), std::string::npos);
  }
  EXPECT_TRUE(auth::set_cookie("__Host-orvel_session", r.issue(), true).ends_with("; Secure"));
  EXPECT_EQ(r.store->kind("0000000000000000"), std::nullopt);
}

TEST(Auth, TokensThatDoNotStand) {
  Rig r;
  const auth::Session s = r.issue(SessionKind::Token);
  const std::string& t = s.token;
  const auto dot1 = t.find('.'), dot2 = t.rfind('.');
  std::string changed_sig = t;
  changed_sig.back() = changed_sig.back() == 'A' ? 'B' : 'A';
  const std::string longer_life = t.substr(0, dot1 + 1) + std::to_string(s.expires_s + 1) + t.substr(dot2);
  const std::string zero_led = t.substr(0, dot1 + 1) + "0" + t.substr(dot1 + 1);
  const std::string other_id = (t[0] == 'f' ? "e" : "f") + t.substr(1);
  struct Case {
    std::string name, token;
    SessionKind kind;
  };
  const std::vector<Case> cases = {
      {"a changed signature", changed_sig, SessionKind::Token},
      {"a longer life", longer_life, SessionKind::Token},
      {"a zero before the expiry", zero_led, SessionKind::Token},
      {"another id", other_id, SessionKind::Token},
      {"another kind", t, SessionKind::RemoteCookie},
      {"no dots", "abc", SessionKind::Token},
      {"empty", "", SessionKind::Token},
      {"cut", t.substr(0, t.size() - 1), SessionKind::Token},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(r.store->verify(c.token, c.kind));
  }
  EXPECT_TRUE(r.store->verify(t, SessionKind::Token));

  // Expired: the second it reaches its expiry.
  r.time.pass(std::chrono::seconds(s.expires_s - kStart / 1000) - 1s);
  EXPECT_TRUE(r.store->verify(t, SessionKind::Token));
  r.time.pass(1s);
  EXPECT_FALSE(r.store->verify(t, SessionKind::Token));
}

TEST(Auth, ANewPasswordEndsEverySession) {
  Rig r;
  const auth::Basis old_basis = r.by_password();
  const auth::Session s = r.issue();
  const std::string before = r.store->password();
  auto pw = r.store->new_password();
  ASSERT_TRUE(pw);
  EXPECT_NE(*pw, before);
  EXPECT_TRUE(auth::generated_form(*pw));
  EXPECT_EQ(r.store->generation(), 1u);
  EXPECT_TRUE(r.store->devices().empty());
  EXPECT_FALSE(r.store->verify(s.token, SessionKind::Token));
  EXPECT_FALSE(r.store->check_password("orvel", before));
  EXPECT_TRUE(r.store->check_password("orvel", *pw));
  // A basis of the earlier generation no longer issues.
  auto stale = r.store->issue_as("x", SessionKind::Token, old_basis, std::nullopt);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().refused);
  EXPECT_EQ(r.on_disk().password, *pw);

  // Not saved: the new password stands in memory and is written later.
  r.break_folder();
  auto unsaved = r.store->new_password();
  EXPECT_FALSE(unsaved);
  EXPECT_EQ(r.store->generation(), 2u);
  EXPECT_TRUE(r.store->unsaved());
  r.mend_folder();
  r.store->save_again();
  EXPECT_EQ(r.on_disk().password, r.store->password());
}

TEST(Auth, VouchedSessions) {
  Rig r;
  const auth::Session voucher = r.issue(SessionKind::LoopbackCookie, std::nullopt, false);
  r.time.pass(1000s);
  const auth::Session child = r.issue(SessionKind::Token, voucher.device.id, false);
  EXPECT_EQ(child.device.by, voucher.device.id);
  EXPECT_EQ(child.expires_s, voucher.expires_s);  // no longer than its voucher
  // A re-keying under the voucher's own id is refused; another id is taken as given.
  auth::Basis b{voucher.device.id, std::nullopt, r.store->generation(), false};
  auto own = r.store->issue_as("x", SessionKind::Token, b, std::pair<std::string, std::string>(voucher.device.id, "K"));
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().refused);
  auto rekeyed =
      r.store->issue_as("x", SessionKind::Token, b, std::pair<std::string, std::string>("00000000000000aa", "K"));
  ASSERT_TRUE(rekeyed);
  EXPECT_EQ(rekeyed->device.id, "00000000000000aa");
  EXPECT_EQ(rekeyed->device.key, "K");
  // An unknown or expired voucher vouches for nothing.
  b.by = "nobody";
  EXPECT_FALSE(r.store->issue_as("x", SessionKind::Token, b, std::nullopt));
  r.time.pass(86400s);
  b.by = voucher.device.id;
  EXPECT_FALSE(r.store->issue_as("x", SessionKind::Token, b, std::nullopt));
}

TEST(Auth, RevokeCascades) {
  Rig r;
  const auto a = r.issue().device.id;
  const auto b = r.issue(SessionKind::Token, a).device.id;
  const auto c = r.issue(SessionKind::Token, b).device.id;
  const auto d = r.issue().device.id;
  const auto e = r.issue(SessionKind::Token, d).device.id;
  auto none = r.store->revoke("unknown");
  EXPECT_TRUE(none.ids.empty());
  const auto revoked = r.store->revoke(a);
  EXPECT_EQ(revoked.ids, (std::vector<std::string>{a, b, c}));
  EXPECT_FALSE(revoked.unsaved);
  EXPECT_EQ(ids_of(r.store->devices()), (std::vector<std::string>{d, e}));
  EXPECT_EQ(ids_of(r.on_disk().devices), (std::vector<std::string>{d, e}));
  // Not saved: the removal stands in memory.
  r.break_folder();
  const auto unsaved = r.store->revoke(e);
  EXPECT_EQ(unsaved.ids, std::vector<std::string>{e});
  EXPECT_TRUE(unsaved.unsaved);
  EXPECT_EQ(ids_of(r.store->devices()), std::vector<std::string>{d});
}

TEST(Auth, MaySignOut) {
  Rig r;
  const auto holder = r.issue(SessionKind::Token, std::nullopt, true).device.id;
  const auto plain = r.issue(SessionKind::Token, std::nullopt, false).device.id;
  EXPECT_TRUE(r.store->may_sign_out(plain, plain));
  EXPECT_TRUE(r.store->may_sign_out(holder, plain));
  EXPECT_FALSE(r.store->may_sign_out(plain, holder));
  EXPECT_FALSE(r.store->may_sign_out("unknown", plain));
}

TEST(Auth, RoomForAHundredRecords) {
  struct Case {
    std::string name;
    // Fills the list with 100 records; gives the basis of the new session.
    std::function<auth::Basis(Rig&, std::vector<std::string>&)> fill;
    std::optional<std::vector<std::size_t>> dropped;  // indexes into the filled ids; none: refused
  };
  auto plain_fill = [](Rig& r, std::vector<std::string>& ids) {
    for (int i = 0; i < 100; ++i) {
      ids.push_back(r.issue().device.id);
      r.time.pass(1s);
    }
  };
  const std::vector<Case> cases = {
      {"the least recently seen goes",
       [&](Rig& r, std::vector<std::string>& ids) {
         plain_fill(r, ids);
         return r.by_password();
       },
       std::vector<std::size_t>{0}},
      // Each expired record is reported with the ones it vouched for, so
      // an expired record vouched for by another comes twice.
      {"expired records go first, with the ones they vouched for",
       [&](Rig& r, std::vector<std::string>& ids) {
         ids.push_back(r.issue(SessionKind::LoopbackCookie).device.id);
         ids.push_back(r.issue(SessionKind::Token, ids[0]).device.id);
         r.time.pass(86400s);
         for (int i = 2; i < 100; ++i) ids.push_back(r.issue().device.id);
         return r.by_password();
       },
       std::vector<std::size_t>{0, 1, 1}},
      {"an evicted record takes the ones it vouched for",
       [&](Rig& r, std::vector<std::string>& ids) {
         ids.push_back(r.issue().device.id);
         r.time.pass(1s);
         ids.push_back(r.issue(SessionKind::Token, ids[0]).device.id);
         for (int i = 2; i < 100; ++i) ids.push_back(r.issue().device.id);
         return r.by_password();
       },
       std::vector<std::size_t>{0, 1}},
      {"the voucher and its chain are kept",
       [&](Rig& r, std::vector<std::string>& ids) {
         ids.push_back(r.issue().device.id);
         r.time.pass(1s);
         ids.push_back(r.issue(SessionKind::Token, ids[0]).device.id);
         for (int i = 2; i < 100; ++i) {
           r.time.pass(1s);
           ids.push_back(r.issue().device.id);
         }
         return auth::Basis{ids[1], std::nullopt, r.store->generation(), false};
       },
       std::vector<std::size_t>{2}},
      {"a voucher without the password displaces only its own",
       [&](Rig& r, std::vector<std::string>& ids) {
         for (int i = 0; i < 98; ++i) ids.push_back(r.issue().device.id);
         r.time.pass(1s);
         ids.push_back(r.issue(SessionKind::Token, std::nullopt, false).device.id);
         r.time.pass(1s);
         ids.push_back(r.issue(SessionKind::Token, ids[98], false).device.id);
         return auth::Basis{ids[98], std::nullopt, r.store->generation(), false};
       },
       std::vector<std::size_t>{99}},
      {"a voucher without the password and nothing of its own",
       [&](Rig& r, std::vector<std::string>& ids) {
         for (int i = 0; i < 99; ++i) ids.push_back(r.issue().device.id);
         r.time.pass(1s);
         ids.push_back(r.issue(SessionKind::Token, std::nullopt, false).device.id);
         return auth::Basis{ids[99], std::nullopt, r.store->generation(), false};
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    std::vector<std::string> ids;
    const auth::Basis basis = c.fill(r, ids);
    ASSERT_EQ(r.store->devices().size(), 100u);
    r.time.pass(1s);
    auto s = r.store->issue_as("new", SessionKind::Token, basis, std::nullopt);
    if (!c.dropped) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().refused);
      EXPECT_EQ(ids_of(r.store->devices()), ids);
      continue;
    }
    ASSERT_TRUE(s);
    std::vector<std::string> want;
    for (std::size_t i : *c.dropped) want.push_back(ids[i]);
    EXPECT_EQ(s->dropped, want);
    EXPECT_EQ(r.store->devices().size(), 101u - std::set<std::string>(want.begin(), want.end()).size());
    EXPECT_EQ(r.store->devices().back().id, s->device.id);
  }
  // A full list refuses a new key session.
  Rig r;
  std::vector<std::string> ids;
  plain_fill(r, ids);
  auto key = r.store->issue_for_key("00000000000000ff", "mesh", "KEY", 86400);
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().refused);
}

TEST(Auth, KeySessions) {
  Rig r;
  const std::uint64_t now_s = kStart / 1000;
  // The mesh vouches for a year; the session lasts at most a day.
  auto s = r.store->issue_for_key("00000000000000ff", "Desk", "KEY", now_s + 365 * 86400);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->device.id, "00000000000000ff");
  EXPECT_EQ(s->device.kind, SessionKind::Token);
  EXPECT_TRUE(s->device.by_key);
  EXPECT_FALSE(s->device.password);
  EXPECT_EQ(s->device.key, "KEY");
  EXPECT_EQ(s->expires_s, now_s + 86400);
  EXPECT_TRUE(r.store->verify(s->token, SessionKind::Token));
  // A latest expiry that is not later than now issues nothing.
  EXPECT_FALSE(r.store->issue_for_key("00000000000000ee", "Desk", "KEY", now_s));
  // The same id with another key is refused.
  EXPECT_FALSE(r.store->issue_for_key("00000000000000ff", "Desk", "OTHER", now_s + 86400));

  // The same id and key refresh the record: it keeps the later expiry, while
  // the token carries the new one.
  r.time.pass(3600s);
  auto again = r.store->issue_for_key("00000000000000ff", "Desk", "KEY", now_s + 7200);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->expires_s, now_s + 7200);
  EXPECT_NE(again->token.find("." + std::to_string(now_s + 7200) + "."), std::string::npos);
  EXPECT_EQ(again->device.expires_s, now_s + 86400);
  EXPECT_EQ(again->device.seen_ms, kStart + 3600000);
  EXPECT_TRUE(again->dropped.empty());
  EXPECT_TRUE(r.store->verify(again->token, SessionKind::Token));
  EXPECT_EQ(r.store->devices().size(), 1u);
  EXPECT_EQ(r.store->by_key(), std::vector<std::string>{"00000000000000ff"});
}

TEST(Auth, KeySessionsOfAVouchedRecordEndWithTheirVoucher) {
  Rig r;
  const std::uint64_t now_s = kStart / 1000;
  auth::Basis b{std::nullopt, std::nullopt, r.store->generation(), true};
  auto voucher = r.store->issue_as("Laptop", SessionKind::LoopbackCookie, b, std::nullopt);
  ASSERT_TRUE(voucher);
  auth::Basis by_voucher{voucher->device.id, std::nullopt, r.store->generation(), false};
  auto keyed = r.store->issue_as("Phone", SessionKind::Token, by_voucher,
                                 std::pair<std::string, std::string>{"00000000000000aa", "PK"});
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->device.key, "PK");
  // The refresh never outlives the voucher's day.
  auto refreshed = r.store->issue_for_key("00000000000000aa", "Phone", "PK", now_s + 30 * 86400);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->expires_s, voucher->device.expires_s);
  EXPECT_TRUE(r.store->outlived().empty());
  // Once the voucher has expired, the keyed record has outlived it and is
  // not refreshed any more.
  r.time.pass(86400s);
  EXPECT_EQ(r.store->outlived(), std::vector<std::string>{"00000000000000aa"});
  EXPECT_FALSE(r.store->issue_for_key("00000000000000aa", "Phone", "PK", now_s + 30 * 86400));
}

TEST(Auth, TakeKey) {
  Rig r;
  const auto old = r.issue().device;
  const auto child = r.issue(SessionKind::Token, old.id).device.id;
  const auto other = r.issue().device.id;
  const auto old_token = r.store->issue_as("again", SessionKind::Token, r.by_password(), std::nullopt);
  ASSERT_TRUE(old_token);

  auto moved = r.store->take_key(old.id, "KEY2", "00000000000000dd");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->device.id, "00000000000000dd");
  EXPECT_EQ(moved->device.key, "KEY2");
  EXPECT_FALSE(moved->device.by_key);
  EXPECT_TRUE(moved->device.password);
  EXPECT_EQ(moved->device.created_ms, old.created_ms);
  EXPECT_EQ(moved->expires_s, old.expires_s);
  EXPECT_TRUE(moved->dropped.empty());
  EXPECT_TRUE(r.store->verify(moved->token, SessionKind::Token));
  // The moved record goes last; what it vouched for follows it.
  auto devices = r.store->devices();
  EXPECT_EQ(ids_of(devices), (std::vector<std::string>{child, other, old_token->device.id, "00000000000000dd"}));
  EXPECT_EQ(devices[0].by, "00000000000000dd");

  // A record that holds another key, an unknown one and a cookie are not moved.
  EXPECT_FALSE(r.store->take_key("00000000000000dd", "KEY3", "00000000000000cc"));
  EXPECT_FALSE(r.store->take_key("unknown", "K", "00000000000000cc"));
  const auto cookie = r.issue(SessionKind::LoopbackCookie).device.id;
  EXPECT_FALSE(r.store->take_key(cookie, "K", "00000000000000cc"));

  // Moving onto an id that exists replaces that record.
  auto onto = r.store->take_key("00000000000000dd", "KEY2", other);
  ASSERT_TRUE(onto);
  devices = r.store->devices();
  EXPECT_EQ(ids_of(devices), (std::vector<std::string>{child, old_token->device.id, cookie, other}));
  EXPECT_EQ(devices[0].by, other);
  EXPECT_FALSE(r.store->verify(moved->token, SessionKind::Token));
}

TEST(Auth, PairingTreeWalks) {
  auto record = [](std::string id, std::optional<std::string> by, std::uint64_t expires_s) {
    auth::Device d;
    d.id = std::move(id);
    d.by = std::move(by);
    d.expires_s = expires_s;
    return d;
  };
  std::vector<auth::Device> ds = {record("a", std::nullopt, 100), record("b", "a", 200), record("c", "b", 50),
                                  record("x", "q", 300), record("e", "a", 200)};
  EXPECT_EQ(auth::with_paired(ds, "a"), (std::vector<std::string>{"a", "b", "e", "c"}));
  EXPECT_EQ(auth::with_paired(ds, "c"), std::vector<std::string>{"c"});
  EXPECT_EQ(auth::with_paired(ds, "zz"), std::vector<std::string>{"zz"});
  // Expired at 100 s: a (with b, e and c) and c again.
  EXPECT_EQ(auth::expired(ds, 100'999), (std::vector<std::string>{"a", "b", "e", "c", "c"}));
  EXPECT_EQ(ids_of(ds), std::vector<std::string>{"x"});
  EXPECT_TRUE(auth::expired(ds, 299'999).empty());
}

TEST(Auth, SetupPassword) {
  Rig r;
  auth::Basis b = r.by_password();
  b.setup = "mark";
  auto s = r.store->issue_as("browser", SessionKind::LoopbackCookie, b, std::nullopt);
  ASSERT_TRUE(s);
  const std::string id = s->device.id;
  // No device qualifies: false, and nothing changes.
  for (const auto& [device, mark] : std::vector<std::pair<std::string, std::string>>{
           {id, "other"}, {"unknown", "mark"}, {id, ""}, {id, "MARK"}}) {
    auto refused = r.store->setup_password(device, mark, "chosen pw");
    ASSERT_TRUE(refused) << device << " " << mark;
    EXPECT_FALSE(*refused) << device << " " << mark;
  }
  EXPECT_EQ(r.store->generation(), 0u);
  // Not saved: the error, and nothing changes.
  r.break_folder();
  EXPECT_FALSE(r.store->setup_password(id, "mark", "chosen pw"));
  EXPECT_EQ(r.store->generation(), 0u);
  EXPECT_EQ(r.store->devices().size(), 1u);
  r.mend_folder();
  auto set = r.store->setup_password(id, "mark", "chosen pw");
  ASSERT_TRUE(set);
  EXPECT_TRUE(*set);
  EXPECT_EQ(r.store->generation(), 1u);
  EXPECT_EQ(r.store->password(), "chosen pw");
  EXPECT_TRUE(r.store->devices().empty());
  EXPECT_FALSE(r.store->unsaved());
  EXPECT_EQ(r.on_disk().password, "chosen pw");
  // Expired set-up sessions choose nothing.
  auth::Basis b2 = r.by_password();
  b2.setup = "mark2";
  auto s2 = r.store->issue_as("browser", SessionKind::LoopbackCookie, b2, std::nullopt);
  ASSERT_TRUE(s2);
  r.time.pass(86400s);
  auto late = r.store->setup_password(s2->device.id, "mark2", "again");
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
}

// A device signed in without a setup code cannot set the password, whatever
// digest is offered.
TEST(Auth, SetupPasswordWantsASetupCode) {
  Rig r;
  auto s = r.store->issue_as("browser", SessionKind::LoopbackCookie, r.by_password(), std::nullopt);
  ASSERT_TRUE(s);
  auto refused = r.store->setup_password(s->device.id, "", "chosen pw");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(r.store->generation(), 0u);
}

TEST(Auth, SeenTimesAreWrittenAtMostOnceAMinute) {
  Rig r;
  const auth::Session s = r.issue();
  r.time.pass(1s);
  ASSERT_TRUE(r.store->verify(s.token, SessionKind::Token));
  EXPECT_EQ(r.on_disk().devices[0].seen_ms, kStart + 1000);
  r.time.pass(30s);
  ASSERT_TRUE(r.store->verify(s.token, SessionKind::Token));
  EXPECT_EQ(r.store->devices()[0].seen_ms, kStart + 31000);
  EXPECT_EQ(r.on_disk().devices[0].seen_ms, kStart + 1000);
  r.time.pass(30s);
  ASSERT_TRUE(r.store->verify(s.token, SessionKind::Token));
  EXPECT_EQ(r.on_disk().devices[0].seen_ms, kStart + 61000);
}

TEST(Auth, DeviceNames) {
  struct Case {
    std::string requested, kept;
  };
  const std::vector<Case> cases = {
      {"Phone", "Phone"},
      {"  \t Phone \n", "Phone"},
      {"Ph\x1bo\xc2\x85ne", "Phone"},
      {"", "Unnamed device"},
      {" \x01\x7f ", "Unnamed device"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {[] {
         std::string s;
         for (int i = 0; i < 81; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 80; ++i) s += "\xc3\xa9";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(auth::clean_name(c.requested), c.kept);
  }
}

TEST(Auth, AFailedIssueChangesNothing) {
  Rig r;
  const auto kept = r.issue().device.id;
  r.break_folder();
  auto s = r.store->issue_as("x", SessionKind::Token, r.by_password(), std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().refused);
  EXPECT_EQ(ids_of(r.store->devices()), std::vector<std::string>{kept});
}

}  // namespace auth_test
