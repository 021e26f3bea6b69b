// Write batches against a real Dovecot; every change is read back through
// imaplib, never through the code under test.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "source_imap/dovecot_testing.hpp"
#include "source_imap/entry_id.hpp"

namespace source_imap::write {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;
using imap_testing::kind_of;
using Outcomes = std::vector<os::Outcome>;

class DovecotWrites : public imap_testing::DovecotImap {
 protected:
  // Runs `check` on a source over a new connection, with the write switch
  // as given and the capabilities in `without` taken out of its list.
  void with_source(bool may_write, std::vector<std::string> without,
                   std::function<asio::awaitable<void>(Imap&)> check) {
    asio::io_context io;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          Config c = settings();
          c.writable = may_write;
          const orvel_core::SecretText secret("secret");
          auto opened = co_await wire::Wire::connect(c, secret, false);
          EXPECT_TRUE(opened) << kind_of(opened.error());
          if (!opened) co_return;
          auto folders = co_await Imap::list_folders(c.account, opened->capabilities, opened->wire);
          EXPECT_TRUE(folders);
          if (!folders) co_return;
          const auto enabled = co_await enable_condstore(opened->wire, opened->capabilities);
          EXPECT_TRUE(enabled);
          wire::Capabilities caps;
          for (const std::string& cap : opened->capabilities) {
            if (std::find(without.begin(), without.end(), cap) == without.end()) caps.push_back(cap);
          }
          auto imap = Imap::assemble(Imap::Opened{c, orvel_core::SecretText("secret"), std::move(caps),
                                                  std::move(*folders), std::move(opened->wire),
                                                  enabled && *enabled, false},
                                     {});
          co_await check(*imap);
          done = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run();
    EXPECT_TRUE(done);
  }

  // UID to its flags, as imaplib reads them.
  std::map<uint32_t, std::string> flags(const std::string& folder) {
    std::map<uint32_t, std::string> out;
    std::istringstream in(put_tool("flags", {folder}));
    for (std::string line; std::getline(in, line);) {
      const std::size_t tab = line.find('\t');
      out[static_cast<uint32_t>(std::stoul(line.substr(0, tab)))] = line.substr(tab + 1);
    }
    return out;
  }
  // UID to Subject.
  std::map<uint32_t, std::string> subjects(const std::string& folder) {
    std::map<uint32_t, std::string> out;
    std::istringstream in(put_tool("list", {folder}));
    for (std::string line; std::getline(in, line);) {
      const std::size_t tab = line.find('\t');
      out[static_cast<uint32_t>(std::stoul(line.substr(0, tab)))] = line.substr(tab + 1);
    }
    return out;
  }
  std::string id(const std::string& folder, uint32_t uid) {
    return entry_id(folder_id("acct", folder), static_cast<uint32_t>(status(folder).at("UIDVALIDITY")), uid);
  }

  static os::BoundOperation batch(std::vector<std::string> ids, os::Action action) {
    os::BoundOperation op;
    op.id = "1";
    for (std::string& i : ids) op.targets.push_back(os::Target{std::move(i), std::nullopt});
    op.action = std::move(action);
    return op;
  }
  static Outcomes outcomes(const os::ApplyReport& report) {
    Outcomes out;
    for (const os::TargetResult& r : report) out.push_back(r.outcome);
    return out;
  }
};

TEST_F(DovecotWrites, AFlagBatchAnswersEachMessageAndStoresOnlyWhatIsNeeded) {
  struct Case {
    std::string name;
    os::Action action;
    std::vector<std::string> first, last;  // flags put on the kept messages
    std::string first_after, last_after;
  };
  const std::vector<Case> cases = {
      {"read", os::Action::Read{true}, {"\\Seen"}, {}, "\\Seen", "\\Seen"},
      {"unread", os::Action::Read{false}, {}, {"\\Seen", "\\Flagged"}, "", "\\Flagged"},
      {"star", os::Action::Star{true}, {"\\Flagged"}, {"\\Seen"}, "\\Flagged", "\\Flagged \\Seen"},
      {"unstar", os::Action::Star{false}, {"\\Seen"}, {"\\Flagged"}, "\\Seen", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t first = put("INBOX", c.name + "-a", "a", c.first);
    const uint32_t gone = put("INBOX", c.name + "-b", "b", {"\\Seen"});
    const uint32_t last = put("INBOX", c.name + "-c", "c", c.last);
    put_tool("expunge", {"INBOX", std::to_string(gone)});
    const std::vector<std::string> ids = {id("INBOX", first), id("INBOX", gone), id("INBOX", last)};
    const os::BoundOperation op = batch(ids, c.action);
    const Outcomes want = {os::Outcome::Satisfied, os::Outcome::Gone, os::Outcome::Applied};
    with_source(true, {}, [&](Imap& imap) -> asio::awaitable<void> {
      const auto report = co_await imap.apply(op);
      EXPECT_TRUE(report) << kind_of(report.error());
      if (!report) co_return;
      EXPECT_EQ(outcomes(*report), want);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ((*report)[i].id, ids[i]);
        EXPECT_FALSE((*report)[i].replacement);
      }
    });
    const auto now = flags("INBOX");
    EXPECT_EQ(now.at(first), c.first_after);
    EXPECT_FALSE(now.contains(gone));
    EXPECT_EQ(now.at(last), c.last_after);
  }
}

TEST_F(DovecotWrites, OneMessageIsStoredWithAndWithoutCondstore) {
  struct Case {
    std::string name;
    std::vector<std::string> without;
  };
  for (const Case& c : std::vector<Case>{{"condstore", {}}, {"plain", {"CONDSTORE"}}}) {
    SCOPED_TRACE(c.name);
    const uint32_t uid = put("INBOX", "one-" + c.name, "a", {"\\Seen"});
    const std::string target = id("INBOX", uid);
    struct Step {
      os::Action action;
      std::string after;
    };
    for (const Step& s : std::vector<Step>{{os::Action::Star{true}, "\\Flagged \\Seen"},
                                           {os::Action::Read{false}, "\\Flagged"}}) {
      const os::BoundOperation op = batch({target}, s.action);
      const os::ApplyReport want = {{target, std::nullopt, os::Outcome::Applied}};
      with_source(true, c.without, [&](Imap& imap) -> asio::awaitable<void> {
        const bool condstore = std::count(imap.capabilities.begin(), imap.capabilities.end(), "CONDSTORE") == 1;
        EXPECT_EQ(condstore, c.without.empty());
        const auto report = co_await imap.apply(op);
        EXPECT_TRUE(report) << kind_of(report.error());
        if (report) {
          EXPECT_EQ(*report, want);
        }
      });
      EXPECT_EQ(flags("INBOX").at(uid), s.after);
    }
  }
}

TEST_F(DovecotWrites, AMoveNamesEachMessageWhereItLanded) {
  struct Case {
    std::string name;
    std::vector<std::string> without;
  };
  for (const Case& c : std::vector<Case>{{"move", {}}, {"copy and delete", {"MOVE"}}}) {
    SCOPED_TRACE(c.name);
    const uint32_t a = put("INBOX", "move-a-" + std::to_string(c.without.size()), "a");
    const uint32_t b = put("INBOX", "move-b-" + std::to_string(c.without.size()), "b", {"\\Seen"});
    const auto before = subjects("Archive");
    const std::vector<std::string> ids = {id("INBOX", a), id("INBOX", b)};
    const os::BoundOperation op =
        batch(ids, os::Action::Move{folder_id("acct", "INBOX"), folder_id("acct", "Archive")});
    os::ApplyReport got;
    with_source(true, c.without, [&](Imap& imap) -> asio::awaitable<void> {
      const bool move = std::count(imap.capabilities.begin(), imap.capabilities.end(), "MOVE") == 1;
      EXPECT_EQ(move, c.without.empty());
      auto report = co_await imap.apply(op);
      EXPECT_TRUE(report) << kind_of(report.error());
      if (report) got = std::move(*report);
    });
    ASSERT_EQ(got.size(), 2u);
    const auto inbox = subjects("INBOX");
    EXPECT_FALSE(inbox.contains(a));
    EXPECT_FALSE(inbox.contains(b));
    auto archive = subjects("Archive");
    for (const auto& [uid, subject] : before) archive.erase(uid);
    ASSERT_EQ(archive.size(), 2u);
    // New UIDs are given in the order of the source UIDs.
    const uint32_t landed_a = archive.begin()->first, landed_b = archive.rbegin()->first;
    EXPECT_EQ(archive.at(landed_a), "move-a-" + std::to_string(c.without.size()));
    EXPECT_EQ(got[0], (os::TargetResult{ids[0], id("Archive", landed_a), os::Outcome::Applied}));
    EXPECT_EQ(got[1], (os::TargetResult{ids[1], id("Archive", landed_b), os::Outcome::Applied}));
    EXPECT_EQ(flags("Archive").at(landed_b), "\\Seen");
  }
}

TEST_F(DovecotWrites, RefusedBatchesChangeNothing) {
  const uint32_t a = put("INBOX", "keep-a", "a");
  const uint32_t s = put("Sent", "keep-s", "s");
  const std::string inbox = folder_id("acct", "INBOX"), archive = folder_id("acct", "Archive");
  struct Case {
    std::string name;
    bool may_write;
    std::vector<std::string> without;
    os::BoundOperation op;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"read-only account", false, {}, batch({id("INBOX", a)}, os::Action::Read{true}), "Unsupported"},
      {"read-only account, move", false, {}, batch({id("INBOX", a)}, os::Action::Move{inbox, archive}),
       "Unsupported"},
      {"two folders", true, {}, batch({id("INBOX", a), id("Sent", s)}, os::Action::Read{true}), "Unsupported"},
      {"unknown folder", true, {}, batch({id("INBOX", a), "acct:box:bm93aGVyZQ:1:1"}, os::Action::Read{true}),
       "Gone"},
      {"not an entry id", true, {}, batch({"acct:nothing"}, os::Action::Star{true}), "Gone"},
      {"label on a plain server", true, {}, batch({id("INBOX", a)}, os::Action::AddLabel{archive}), "Unsupported"},
      {"trash on a plain server", true, {}, batch({id("INBOX", a), id("INBOX", a)}, os::Action::Trash{}),
       "Unsupported"},
      {"move without UIDPLUS", true, {"UIDPLUS"}, batch({id("INBOX", a)}, os::Action::Move{inbox, archive}),
       "Unsupported"},
      {"move from elsewhere", true, {}, batch({id("INBOX", a)}, os::Action::Move{archive, inbox}), "Unsupported"},
      {"move to nowhere", true, {}, batch({id("INBOX", a)}, os::Action::Move{inbox, "acct:box:bm93aGVyZQ"}),
       "Gone"},
      {"no target", true, {}, batch({}, os::Action::Read{true}), "Unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_source(c.may_write, c.without, [&](Imap& imap) -> asio::awaitable<void> {
      const auto report = co_await imap.apply(c.op);
      EXPECT_FALSE(report);
      if (!report) {
        EXPECT_EQ(kind_of(report.error()), c.error);
      }
    });
  }
  EXPECT_EQ(flags("INBOX"), (std::map<uint32_t, std::string>{{a, ""}}));
  EXPECT_EQ(flags("Sent"), (std::map<uint32_t, std::string>{{s, ""}}));
  EXPECT_TRUE(subjects("Archive").empty());
}

TEST_F(DovecotWrites, AFolderMadeAgainAnswersInvalidCheckpoint) {
  put_tool("create", {"Projects"});
  const uint32_t a = put("Projects", "old-a", "a");
  const uint32_t b = put("Projects", "old-b", "b");
  const std::vector<std::string> ids = {id("Projects", a), id("Projects", b)};
  put_tool("recreate", {"Projects"});
  const uint32_t again = put("Projects", "new-a", "a");
  ASSERT_EQ(again, a);
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(n);
    const os::BoundOperation op =
        batch(std::vector<std::string>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n)),
              os::Action::Read{true});
    with_source(true, {}, [&](Imap& imap) -> asio::awaitable<void> {
      const auto report = co_await imap.apply(op);
      EXPECT_FALSE(report);
      if (!report) {
        EXPECT_EQ(kind_of(report.error()), "InvalidCheckpoint");
      }
    });
  }
  EXPECT_EQ(flags("Projects"), (std::map<uint32_t, std::string>{{again, ""}}));
}

}  // namespace
}  // namespace source_imap::write
