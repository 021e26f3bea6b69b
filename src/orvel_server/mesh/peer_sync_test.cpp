// The pure parts of the sync routes: the account test, the fault answers,
// the readers of queries and bodies, the checks of handed jobs and relayed
// sends, and the admission of held requests.

#include "orvel_server/mesh/peer_sync.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_mesh/identity_testing.hpp"
#include "orvel_server/http/helpers.hpp"

namespace orvel_server::mesh::routes {
namespace peer_sync_test {

using orvel_api::fault::Fault;
using orvel_store::repl::HandedJob;
using orvel_store::repl::RelayedSend;

TEST(PeerSync, AnIdentifierBelongsToTheLongestKnownAccountItContinues) {
  // Ascending, as the engine's accounts are known.
  const std::vector<std::string> known = {"acc", "acc:work", "other"};
  struct Case {
    const char* name;
    std::string account, identifier;
    bool belongs;
  };
  const std::vector<Case> cases = {
      {"an entry of the account", "acc", "acc:42", true},
      {"the longer id wins", "acc:work", "acc:work:7", true},
      {"so the shorter one loses it", "acc", "acc:work:7", false},
      {"the shorter id with a bare colon", "acc", "acc:", false},
      {"the longer id with a bare colon belongs to the shorter", "acc", "acc:work:", true},
      {"the id alone", "acc", "acc", false},
      {"another account's entry", "acc", "other:1", false},
      {"an id of no known account", "acc", "accx:1", false},
      {"1024 bytes", "acc", "acc:" + std::string(1020, 'x'), true},
      {"1025 bytes", "acc", "acc:" + std::string(1021, 'x'), false},
      {"a tab", "acc", "acc:a\tb", false},
      {"DEL", "acc", "acc:a\x7f", false},
      {"a C1 control", "acc", "acc:a\xc2\x85", false},
      {"a letter beyond ASCII", "acc", "acc:\xc3\xa9t\xc3\xa9", true},
      {"an unknown account", "nobody", "nobody:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(belongs(known, c.account, c.identifier), c.belongs);
  }
}

TEST(PeerSync, EngineFaultsAreAnswered) {
  struct Case {
    Fault fault;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {Fault::Stale{}, 409, R"({"error":"behind"})"},
      {Fault::Invalid{}, 400, ""},
      {Fault::Busy{}, 503, ""},
      {Fault::Closed{}, 503, ""},
      {Fault::RateLimited{5}, 503, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const auto answer = faulted(c.fault);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST(PeerSync, ChangeQueriesAreReadByTheirRules) {
  const http::Query base = {{"account", "acc"}, {"after", "12"}, {"wait", "3600"}};
  const auto with = [&](std::string key, std::optional<std::string> value) {
    auto q = base;
    if (value) q[key] = *value;
    else q.erase(key);
    return q;
  };
  struct Case {
    const char* name;
    http::Query query;
    std::variant<ChangesQuery, unsigned> read;
  };
  const std::string seed256(256, '~');
  const std::vector<Case> cases = {
      {"all there; the wait as asked", base, ChangesQuery{"acc", 12, 3600, std::nullopt}},
      {"other keys are ignored", with("x", "y"), ChangesQuery{"acc", 12, 3600, std::nullopt}},
      {"a plus sign", with("after", "+5"), ChangesQuery{"acc", 5, 3600, std::nullopt}},
      {"the largest after", with("after", "18446744073709551615"),
       ChangesQuery{"acc", 18446744073709551615u, 3600, std::nullopt}},
      {"one past it", with("after", "18446744073709551616"), 400u},
      {"a negative after", with("after", "-1"), 400u},
      {"an empty after", with("after", ""), 400u},
      {"a lone sign", with("after", "+"), 400u},
      {"two signs", with("after", "++1"), 400u},
      {"a space", with("after", " 1"), 400u},
      {"no after", with("after", std::nullopt), 400u},
      {"no wait", with("wait", std::nullopt), 400u},
      {"a wait of no number", with("wait", "soon"), 400u},
      {"no account", with("account", std::nullopt), 400u},
      {"a seed of 256 printable bytes", with("seed", seed256), ChangesQuery{"acc", 12, 3600, seed256}},
      {"a seed of 257", with("seed", seed256 + "~"), 400u},
      {"a seed with a space", with("seed", "a b"), 400u},
      {"an empty seed", with("seed", ""), 400u},
      {"a seed beyond ASCII", with("seed", "\xc3\xa9"), 400u},
      {"an account of every allowed byte", with("account", "aZ09-:_"), ChangesQuery{"aZ09-:_", 12, 3600, {}}},
      {"an account of 64 bytes", with("account", std::string(64, 'a')),
       ChangesQuery{std::string(64, 'a'), 12, 3600, {}}},
      {"an account of 65 bytes", with("account", std::string(65, 'a')), 404u},
      {"an account with a dot", with("account", "a.b"), 404u},
      {"an empty account", with("account", ""), 404u},
      {"a bad seed before a bad account", [&] {
         auto q = with("seed", "a b");
         q["account"] = "a.b";
         return q;
       }(), 400u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(changes_query(c.query), c.read);
  }
}

TEST(PeerSync, BodyQueriesAndTheirAccounts) {
  const std::vector<std::string> known = {"acc", "acc:work"};
  const http::Query base = {{"account", "acc"}, {"entry", "acc:9"}, {"part", "1.2"}};
  struct Case {
    const char* name;
    http::Query query;
    std::optional<BodyQuery> read;
    bool fits;
  };
  const auto with = [&](std::string key, std::optional<std::string> value) {
    auto q = base;
    if (value) q[key] = *value;
    else q.erase(key);
    return q;
  };
  const std::vector<Case> cases = {
      {"without opened", base, BodyQuery{"acc", "acc:9", "1.2", 0}, true},
      {"opened 1", with("opened", "1"), BodyQuery{"acc", "acc:9", "1.2", 1}, true},
      {"opened true", with("opened", "true"), BodyQuery{"acc", "acc:9", "1.2", 0}, true},
      {"opened 01", with("opened", "01"), BodyQuery{"acc", "acc:9", "1.2", 0}, true},
      {"no part", with("part", std::nullopt), std::nullopt, false},
      {"no entry", with("entry", std::nullopt), std::nullopt, false},
      {"no account", with("account", std::nullopt), std::nullopt, false},
      {"an entry of the other account", with("entry", "acc:work:1"), BodyQuery{"acc", "acc:work:1", "1.2", 0},
       false},
      {"an unknown account", with("account", "zzz"), BodyQuery{"zzz", "acc:9", "1.2", 0}, false},
      {"a part of 1024 bytes", with("part", std::string(1024, '1')),
       BodyQuery{"acc", "acc:9", std::string(1024, '1'), 0}, true},
      {"a part of 1025 bytes", with("part", std::string(1025, '1')),
       BodyQuery{"acc", "acc:9", std::string(1025, '1'), 0}, false},
      {"a part with a line break", with("part", "1\n"), BodyQuery{"acc", "acc:9", "1\n", 0}, false},
      {"an empty part", with("part", ""), BodyQuery{"acc", "acc:9", "", 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = body_query(c.query);
    EXPECT_EQ(read, c.read);
    if (read) {
      EXPECT_EQ(body_fits(known, *read), c.fits);
    }
  }
}

HandedJob job() {
  HandedJob j;
  j.j = 7;
  j.group = 3;
  j.entry = "acc:m1";
  j.thread = "acc:t1";
  j.verb = "flag";
  j.patches = {{"unread", true, false}};
  j.created_ms = 1'700'000'000'000;
  j.term = 4;
  return j;
}

TEST(PeerSync, AJobFitsOnlyWithinItsAccountAndRules) {
  const std::vector<std::string> known = {"acc", "other"};
  struct Case {
    const char* name;
    std::function<void(HandedJob&)> change;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"as made", [](HandedJob&) {}, true},
      {"j 0", [](HandedJob& j) { j.j = 0; }, false},
      {"group -1", [](HandedJob& j) { j.group = -1; }, false},
      {"an entry of another account", [](HandedJob& j) { j.entry = "other:m1"; }, false},
      {"a thread of another account", [](HandedJob& j) { j.thread = "other:t1"; }, false},
      {"an entry of no form", [](HandedJob& j) { j.entry = "m1"; }, false},
      {"verb move", [](HandedJob& j) { j.verb = "move"; }, true},
      {"verb trash", [](HandedJob& j) { j.verb = "trash"; }, true},
      {"verb labels", [](HandedJob& j) { j.verb = "labels"; }, true},
      {"verb untrash", [](HandedJob& j) { j.verb = "untrash"; }, true},
      {"verb Flag", [](HandedJob& j) { j.verb = "Flag"; }, false},
      {"verb delete", [](HandedJob& j) { j.verb = "delete"; }, false},
      {"a destination of the account", [](HandedJob& j) { j.dest = "acc:INBOX"; }, true},
      {"a destination of another", [](HandedJob& j) { j.dest = "other:INBOX"; }, false},
      {"starred, whatever its values", [](HandedJob& j) { j.patches = {{"starred", false, false}}; }, true},
      {"a box of the account", [](HandedJob& j) { j.patches = {{"box:acc:Label", false, true}}; }, true},
      {"a box of another account", [](HandedJob& j) { j.patches = {{"box:other:Label", false, true}}; }, false},
      {"a bare box", [](HandedJob& j) { j.patches = {{"box:", false, true}}; }, false},
      {"a field read", [](HandedJob& j) { j.patches = {{"read", false, true}}; }, false},
      {"64 patches", [](HandedJob& j) { j.patches.assign(64, {"unread", true, false}); }, true},
      {"65 patches", [](HandedJob& j) { j.patches.assign(65, {"unread", true, false}); }, false},
      {"an inverse", [](HandedJob& j) { j.inverse = 6; }, true},
      {"inverse 0", [](HandedJob& j) { j.inverse = 0; }, false},
      {"wait_for -1", [](HandedJob& j) { j.wait_for = -1; }, false},
      {"a term of 2^53", [](HandedJob& j) { j.term = 9'007'199'254'740'992u; }, true},
      {"a term of 2^53 + 1", [](HandedJob& j) { j.term = 9'007'199'254'740'993u; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = job();
    c.change(j);
    EXPECT_EQ(job_fits(known, "acc", j), c.fits);
  }
}

TEST(PeerSync, AJobsBodyIsOneObjectOfItsTwoMembers) {
  const std::string one = orvel_core::json::to_text(job());
  struct Case {
    const char* name;
    std::string body;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"as written", R"({"account":"acc","jobs":[)" + one + "]}", true},
      {"white space after it", R"( {"account":"acc","jobs":[]} )" "\n", true},
      {"an extra member", R"({"account":"acc","jobs":[],"x":1})", false},
      {"the account twice", R"({"account":"acc","account":"acc","jobs":[]})", false},
      {"the jobs twice", R"({"account":"acc","jobs":[],"jobs":[]})", false},
      {"no jobs", R"({"account":"acc"})", false},
      {"jobs null", R"({"account":"acc","jobs":null})", false},
      {"another value after it", R"({"account":"acc","jobs":[]} {})", false},
      {"an array", R"(["acc",[]])", false},
      {"an extra member inside a job", R"({"account":"acc","jobs":[)" + one.substr(0, one.size() - 1) +
                                           R"(,"later":true}]})", true},
      {"a job without its number", R"({"account":"acc","jobs":[{"group":1}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_jobs(c.body).has_value(), c.reads);
  }
  // A job without "inverse" and "wait_for" reads as none of either, and fits.
  auto bare = read_jobs(
      R"({"account":"acc","jobs":[{"j":1,"group":1,"entry":"acc:m","thread":"acc:t","verb":"trash","dest":"",)"
      R"("patches":[],"created_ms":5,"term":1}]})");
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->jobs.size(), 1u);
  EXPECT_FALSE(bare->jobs[0].inverse);
  EXPECT_FALSE(bare->jobs[0].wait_for);
  EXPECT_TRUE(job_fits({"acc"}, "acc", bare->jobs[0]));
}

RelayedSend send() {
  RelayedSend s;
  s.mid = "abc.123@host.example";
  s.account = "acc";
  s.raw = orvel_api::bytes::Bytes{'h', 'i'};
  s.envelope = {"to@example.com"};
  s.from = "me@example.com";
  s.name = "Me";
  s.draft.account = "acc";
  orvel_mail::DraftAttachment file;
  file.id = "f1";
  file.name = "a.txt";
  file.blob = "blob-1";
  file.sha256 = "00";
  file.source = std::pair<std::string, std::string>{"acc:m1", "2"};
  s.draft.attachments = {file, file};
  return s;
}

TEST(PeerSync, ASendFitsOnlyByItsRulesAndLosesItsBlobs) {
  struct Case {
    const char* name;
    std::function<void(RelayedSend&)> change;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"as made", [](RelayedSend&) {}, true},
      {"a mid in angle brackets", [](RelayedSend& s) { s.mid = "<" + s.mid + ">"; }, false},
      {"a mid of 512 bytes", [](RelayedSend& s) { s.mid = std::string(500, 'a') + "@host.exampl"; }, true},
      {"a mid of 513 bytes", [](RelayedSend& s) { s.mid = std::string(501, 'a') + "@host.exampl"; }, false},
      {"a mid with a space", [](RelayedSend& s) { s.mid = "a b@host"; }, false},
      {"a mid with a letter beyond ASCII", [](RelayedSend& s) { s.mid = "\xc3\xa9@host"; }, false},
      {"an empty mid", [](RelayedSend& s) { s.mid.clear(); }, false},
      {"no envelope", [](RelayedSend& s) { s.envelope.clear(); }, false},
      {"1000 recipients of 320 bytes",
       [](RelayedSend& s) { s.envelope.assign(1000, std::string(300, 'a') + "@" + std::string(19, 'b')); }, true},
      {"1001 recipients", [](RelayedSend& s) { s.envelope.assign(1001, "a@b"); }, false},
      {"a recipient of 321 bytes",
       [](RelayedSend& s) { s.envelope = {std::string(301, 'a') + "@" + std::string(19, 'b')}; }, false},
      {"a recipient without @", [](RelayedSend& s) { s.envelope = {"a@b", "nobody"}; }, false},
      {"an empty recipient", [](RelayedSend& s) { s.envelope = {""}; }, false},
      {"a recipient with a line break", [](RelayedSend& s) { s.envelope = {"a@b\r\nBcc: c@d"}; }, false},
      {"an empty from", [](RelayedSend& s) { s.from.clear(); }, false},
      {"a from of 321 bytes", [](RelayedSend& s) { s.from = std::string(321, 'a'); }, false},
      {"an empty name", [](RelayedSend& s) { s.name.clear(); }, true},
      {"a name of 998 bytes", [](RelayedSend& s) { s.name = std::string(998, 'n'); }, true},
      {"a name of 999 bytes", [](RelayedSend& s) { s.name = std::string(999, 'n'); }, false},
      {"a name with a tab", [](RelayedSend& s) { s.name = "a\tb"; }, false},
      {"an empty raw message", [](RelayedSend& s) { s.raw = {}; }, false},
      {"a draft of another account", [](RelayedSend& s) { s.draft.account = "other"; }, false},
      {"256 attachments", [](RelayedSend& s) { s.draft.attachments.resize(256); }, true},
      {"257 attachments", [](RelayedSend& s) { s.draft.attachments.resize(257); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = send();
    c.change(s);
    EXPECT_EQ(send_fits(std::move(s)).has_value(), c.fits);
  }

  // What the engine gets: the attachments without blob and source, the rest
  // as it came.
  auto ready = send_fits(send());
  ASSERT_TRUE(ready);
  auto expected = send();
  for (auto& a : expected.draft.attachments) {
    a.blob.clear();
    a.source.reset();
  }
  EXPECT_EQ(*ready, expected);
  EXPECT_EQ(ready->draft.attachments[0].sha256, "00");
}

TEST(PeerSync, ASendBodyIsOneObject) {
  const std::string written = orvel_core::json::to_text(send());
  EXPECT_EQ(read_send(written), send());
  EXPECT_EQ(read_send(" " + written + "\n"), send());
  EXPECT_FALSE(read_send(written + "{}"));
  EXPECT_FALSE(read_send("[]"));
  EXPECT_FALSE(read_send(""));
  EXPECT_FALSE(read_send(R"({"mid":"a@b"})"));
}

TEST(PeerSync, EachCallerHoldsAtMost32Requests) {
  Waiting table;
  const orvel_mesh::identity::testing::Signer one, two;
  const Member first{"s_1", one.public_key()};
  const Member second{"s_2", two.public_key()};

  std::vector<Slot> held;
  for (std::size_t i = 0; i < kHeldPerCaller; ++i) {
    auto taken = table.take(first);
    ASSERT_TRUE(std::holds_alternative<Slot>(taken)) << i;
    held.push_back(std::get<Slot>(std::move(taken)));
  }
  EXPECT_EQ(table.held(first.key), 32u);
  auto refused = table.take(first);
  ASSERT_TRUE(std::holds_alternative<http::Answer>(refused));
  EXPECT_EQ(std::get<http::Answer>(refused).status, 503u);
  EXPECT_EQ(std::get<http::Answer>(refused).body, "");
  EXPECT_EQ(table.held(first.key), 32u);

  // Another caller is admitted meanwhile.
  auto other = table.take(second);
  EXPECT_TRUE(std::holds_alternative<Slot>(other));
  EXPECT_EQ(table.held(second.key), 1u);

  // One ends, and the next is admitted; a slot released twice, or moved
  // from, gives nothing back twice.
  held.back().release();
  held.back().release();
  EXPECT_EQ(table.held(first.key), 31u);
  auto again = table.take(first);
  ASSERT_TRUE(std::holds_alternative<Slot>(again));
  Slot moved = std::get<Slot>(std::move(again));
  EXPECT_EQ(table.held(first.key), 32u);
  held.clear();
  EXPECT_EQ(table.held(first.key), 1u);
  { Slot gone = std::move(moved); }
  EXPECT_EQ(table.held(first.key), 0u);
  other = http::empty(200);
  EXPECT_EQ(table.held(second.key), 0u);
}

}  // namespace peer_sync_test
}  // namespace orvel_server::mesh::routes
