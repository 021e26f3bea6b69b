#include <gtest/gtest.h>

#include "orvel_api/answer/sender.hpp"
#include "orvel_api/followup.hpp"
#include "orvel_store/pages_testing.hpp"
#include "orvel_store/triage/screener.hpp"
#include "orvel_store/triage/triage.hpp"
#include "orvel_store/triage/triage_turns.hpp"

namespace orvel_store::triage_turns_test {
namespace {

using quiet::QuietHit;
using screener::Held;
using testing::kNow;
using testing::kOneDay;
using testing::Mail;
using testing::Pages;

// A message row with its To recipients.
void to(Pages& p, const std::string& entry, const std::vector<std::string>& addresses) {
  for (std::size_t i = 0; i < addresses.size(); ++i)
    p.run("INSERT INTO recipients VALUES('acct','" + entry + "','to'," + std::to_string(i) + ",'','" +
          addresses[i] + "')");
}

TEST(QuietScan, JudgesEachNewMessageOnceByTheMutesAndBlocks) {
  Pages p;
  p.thread("old", kNow - kOneDay);
  p.thread("muted", kNow - kOneDay);
  // Nothing is judged before the first mute or block.
  EXPECT_FALSE(*p.s.triage().quiet_pending());
  ASSERT_TRUE(p.s.triage().mute_set("acct", "muted", true, kNow));
  ASSERT_TRUE(p.s.triage().block_set(" Spam@Example.com ", "Spam", true, std::nullopt, kNow));
  EXPECT_FALSE(*p.s.triage().quiet_pending());
  // Only mail that came after the first mute is judged, and only once.
  p.mail({.id = "muted.0", .conversation = "muted", .date = kNow - 10});
  EXPECT_TRUE(*p.s.triage().quiet_pending());
  EXPECT_EQ(*p.s.triage().quiet_scan(), (std::vector<QuietHit>{{"acct", "muted", {"muted.0"}, false}}));
  EXPECT_TRUE(p.s.triage().quiet_scan()->empty());

  p.conversation("spam", kNow);
  p.mail({.id = "spam.1", .conversation = "spam", .date = kNow, .endpoint = "SPAM@example.com "});
  p.mail({.id = "muted.2", .conversation = "muted", .date = kNow});
  p.mail({.id = "spam.2", .conversation = "spam", .date = kNow + 1, .endpoint = "spam@example.com"});
  // Already in the trash or junk: a block leaves it alone.
  p.mail({.id = "spam.3", .conversation = "spam", .date = kNow + 2, .boxes = {"acct:junk"},
          .endpoint = "spam@example.com"});
  // A muted conversation's mail outside the inbox, or to the person alone, stays.
  p.mail({.id = "muted.3", .conversation = "muted", .date = kNow + 3, .boxes = {"acct:archive"}});
  p.mail({.id = "muted.4", .conversation = "muted", .date = kNow + 4});
  to(p, "muted.4", {" ME@example.com"});
  p.mail({.id = "muted.5", .conversation = "muted", .date = kNow + 5});
  to(p, "muted.5", {"me@example.com", "pal@example.com"});
  p.mail({.id = "old.2", .conversation = "old", .date = kNow + 6});
  // The person's own mail is neither blocked (even with their address
  // blocked) nor muted; a recipient without an address is somebody else.
  ASSERT_TRUE(p.s.triage().block_set("Me@example.com", "", true, std::nullopt, kNow));
  p.mail({.id = "spam.4", .conversation = "spam", .date = kNow + 7, .endpoint = "me@example.com"});
  p.mail({.id = "muted.6", .conversation = "muted", .date = kNow + 8, .endpoint = " ME@example.com"});
  to(p, "muted.6", {"pal@example.com"});
  p.mail({.id = "muted.7", .conversation = "muted", .date = kNow + 9});
  to(p, "muted.7", {"me@example.com"});
  p.run("INSERT INTO recipients VALUES('acct','muted.7','cc',0,'Nobody',NULL)");
  EXPECT_TRUE(*p.s.triage().quiet_pending());

  auto hits = p.s.triage().quiet_scan();
  ASSERT_TRUE(hits);
  EXPECT_EQ(*hits, (std::vector<QuietHit>{{"acct", "spam", {"spam.1", "spam.2"}, true},
                                          {"acct", "muted", {"muted.2", "muted.5", "muted.7"}, false}}));
  EXPECT_FALSE(*p.s.triage().quiet_pending());
  EXPECT_TRUE(p.s.triage().quiet_scan()->empty());
  EXPECT_EQ(p.count("SELECT row_id FROM quiet_seen"), p.count("SELECT max(row_id) FROM entries"));
}

TEST(QuietScan, MailToThePersonAlone) {
  const std::vector<std::string> own = {"me@example.com", "alias@example.com", "éve@example.com"};
  struct Case {
    const char* name;
    std::vector<std::string> recipients;
    bool alone;
  };
  const std::vector<Case> cases = {
      {"no recipients", {}, false},
      {"the person", {" Me@Example.com "}, true},
      {"two of the person's addresses", {"me@example.com", "ALIAS@example.com"}, true},
      {"the person and another", {"me@example.com", "pal@example.com"}, false},
      {"another only", {"pal@example.com"}, false},
      {"capitals beyond ASCII", {"ÉVE@example.com"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quiet::to_person_alone(c.recipients, own), c.alone);
  }
}

// Deleting the newest messages lowers the highest row id below the cursor,
// and the next message takes the row id of the last one deleted: it is new
// mail all the same.
TEST(QuietScan, MailAfterDeletionsIsJudgedThoughItTakesAnOldRowId) {
  Pages p;
  p.thread("old", kNow - kOneDay);
  ASSERT_TRUE(p.s.triage().block_set("spam@example.com", "", true, std::nullopt, kNow));
  p.conversation("spam", kNow);
  p.mail({.id = "spam.1", .conversation = "spam", .date = kNow, .endpoint = "spam@example.com"});
  p.mail({.id = "spam.2", .conversation = "spam", .date = kNow + 1, .endpoint = "spam@example.com"});
  EXPECT_EQ(*p.s.triage().quiet_scan(), (std::vector<QuietHit>{{"acct", "spam", {"spam.1", "spam.2"}, true}}));
  const auto highest = p.count("SELECT max(row_id) FROM entries");
  EXPECT_EQ(p.count("SELECT row_id FROM quiet_seen"), highest);

  p.run("DELETE FROM entries WHERE id IN ('spam.1','spam.2')");
  p.mail({.id = "spam.3", .conversation = "spam", .date = kNow + 2, .endpoint = "spam@example.com"});
  ASSERT_EQ(p.count("SELECT row_id FROM entries WHERE id='spam.3'"), highest - 1);
  EXPECT_TRUE(*p.s.triage().quiet_pending());
  EXPECT_EQ(*p.s.triage().quiet_scan(), (std::vector<QuietHit>{{"acct", "spam", {"spam.3"}, true}}));
  EXPECT_FALSE(*p.s.triage().quiet_pending());
  EXPECT_EQ(p.count("SELECT row_id FROM quiet_seen"), highest - 1);

  // Deletions below the cursor leave it, and so do deletions above it that
  // leave a message at or above it.
  p.mail({.id = "spam.4", .conversation = "spam", .date = kNow + 3, .endpoint = "spam@example.com"});
  p.run("DELETE FROM entries WHERE id='old.1'");
  p.mail({.id = "spam.5", .conversation = "spam", .date = kNow + 4, .endpoint = "spam@example.com"});
  p.run("DELETE FROM entries WHERE id='spam.5'");
  EXPECT_EQ(p.count("SELECT row_id FROM quiet_seen"), highest - 1);
  EXPECT_TRUE(*p.s.triage().quiet_pending());
  EXPECT_EQ(*p.s.triage().quiet_scan(), (std::vector<QuietHit>{{"acct", "spam", {"spam.4"}, true}}));
  EXPECT_EQ(p.count("SELECT row_id FROM quiet_seen"), highest);
}

// A cursor left above every row id (by deletions in a database that did
// not follow them) sees nothing and goes back to the highest row id.
TEST(QuietScan, ACursorAboveEveryRowGoesBackToTheHighest) {
  Pages p;
  p.thread("old", kNow - kOneDay);
  ASSERT_TRUE(p.s.triage().mute_set("acct", "old", true, kNow));
  const auto highest = p.count("SELECT max(row_id) FROM entries");
  p.run("UPDATE quiet_seen SET row_id=" + std::to_string(highest + 5));
  EXPECT_FALSE(*p.s.triage().quiet_pending());
  EXPECT_TRUE(p.s.triage().quiet_scan()->empty());
  EXPECT_EQ(p.count("SELECT row_id FROM quiet_seen"), highest);
  p.mail({.id = "old.2", .conversation = "old", .date = kNow});
  EXPECT_TRUE(*p.s.triage().quiet_pending());
  EXPECT_EQ(*p.s.triage().quiet_scan(), (std::vector<QuietHit>{{"acct", "old", {"old.2"}, false}}));
}

// A blocked sender's mail that already lies in the trash or junk is no
// blocked hit; the mute of its conversation still judges it.
TEST(QuietScan, ABlockedSendersMailAlreadyPutAwayMeetsOnlyTheMute) {
  struct Case {
    const char* name;
    std::vector<std::string> boxes;
    bool muted;
    bool to_me_alone;
    std::vector<QuietHit> hits;
  };
  const std::vector<Case> cases = {
      {"in the trash", {"acct:trash"}, false, false, {}},
      {"in the junk", {"acct:junk"}, false, false, {}},
      {"in the trash, muted", {"acct:trash"}, true, false, {}},
      {"in the junk and the inbox", {"acct:inbox", "acct:junk"}, false, false, {}},
      {"in the junk and the inbox, muted", {"acct:inbox", "acct:junk"}, true, false, {{"acct", "t", {"t.2"}, false}}},
      {"in the trash and the inbox, muted, to the person alone", {"acct:inbox", "acct:trash"}, true, true, {}},
      {"in the archive", {"acct:archive"}, false, false, {{"acct", "t", {"t.2"}, true}}},
      {"in the archive, muted", {"acct:archive"}, true, false, {{"acct", "t", {"t.2"}, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pages p;
    p.thread("t", kNow - kOneDay);
    ASSERT_TRUE(p.s.triage().block_set("spam@example.com", "", true, std::nullopt, kNow));
    if (c.muted) {
      ASSERT_TRUE(p.s.triage().mute_set("acct", "t", true, kNow));
    }
    p.mail({.id = "t.2", .conversation = "t", .date = kNow, .boxes = c.boxes, .endpoint = "Spam@Example.com"});
    if (c.to_me_alone) to(p, "t.2", {"me@example.com"});
    EXPECT_EQ(*p.s.triage().quiet_scan(), c.hits);
  }
}

TEST(FollowUpsDue, DueReturnedAndTheNextTimes) {
  Pages p;
  p.thread("t1", kNow - kOneDay);
  p.thread("t2", kNow - kOneDay);
  p.run("INSERT INTO followups(a,conversation,after_ms,until_ms,at_ms) VALUES('acct','t1',1,5000,1),"
        "('acct','t2',1,3000,1);"
        "INSERT INTO followups(a,draft,after_ms,until_ms,at_ms) VALUES('acct','d1',1,2000,1)");
  EXPECT_EQ(*p.s.triage().next_followup(), 2000);
  EXPECT_EQ(*p.s.triage().next_followup_after(2000), 3000);
  EXPECT_EQ(*p.s.triage().next_followup_after(5000), std::nullopt);
  EXPECT_TRUE(p.s.triage().followups_due(2999)->empty());  // the draft's has no conversation yet
  auto due = p.s.triage().followups_due(5000);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 2u);
  EXPECT_EQ((*due)[0].conversation, "t2");
  EXPECT_EQ((*due)[1].conversation, "t1");

  // t1 is snoozed away: it returns, but its snooze is left as it is.
  ASSERT_TRUE(p.s.triage().snooze_add("acct", "t1", kNow + kOneDay, "acct:archive", kNow));
  ASSERT_TRUE(p.s.triage().followup_returned("acct", "t2", 4000));
  ASSERT_TRUE(p.s.triage().followup_returned("acct", "t1", 4001));
  EXPECT_EQ(p.text("SELECT json_group_array(json_array(conversation,state,returned_ms)) FROM (SELECT * FROM "
                   "followups WHERE conversation IS NOT NULL ORDER BY conversation)"),
            R"([["t1","returned",4001],["t2","returned",4000]])");
  EXPECT_EQ(p.text("SELECT json_group_array(json_array(conversation,state,returned_ms)) FROM (SELECT * FROM "
                   "snoozes ORDER BY conversation)"),
            R"([["t1","away",null],["t2","returned",4000]])");
  EXPECT_TRUE(p.s.triage().followups_due(9000)->empty());
  EXPECT_EQ(*p.s.triage().next_followup(), 2000);
}

// A profile whose IMAP account has a screener on since kNow - 1000 and
// arrivals noted from then on.
struct Screening : Pages {
  static constexpr std::int64_t kSince = kNow - 1000;

  // A conversation filed as `category` with one inbox message from `sender`,
  // and its arrival; the arrival's number.
  std::int64_t arrive(const std::string& conversation_id, const std::string& sender,
                      const std::string& category = "People", std::vector<std::string> boxes = {"acct:inbox"},
                      std::int64_t arrived = kNow) {
    if (count("SELECT count(*) FROM conversations WHERE id='" + conversation_id + "'") == 0) {
      conversation(conversation_id, kNow);
      run("UPDATE conversations SET category='" + category + "' WHERE id='" + conversation_id + "'");
    }
    const auto n = count("SELECT count(*) FROM entries");
    const std::string id = conversation_id + "." + std::to_string(n);
    mail({.id = id, .conversation = conversation_id, .date = kNow + n, .boxes = std::move(boxes), .endpoint = sender});
    return note(conversation_id, id, arrived);
  }
  std::int64_t note(const std::string& conversation_id, const std::string& id, std::int64_t arrived = kNow) {
    run("INSERT INTO arrival(a,entry,conversation,at_ms) VALUES('acct','" + id + "','" + conversation_id + "'," +
        std::to_string(arrived) + ")");
    return count("SELECT max(seq) FROM arrival");
  }
  std::vector<std::string> picked(std::int64_t cursor = 0, std::int64_t limit = 500) {
    auto page = s.screener().to_screen(kSince, cursor, limit);
    EXPECT_TRUE(page) << page.error().message();
    std::vector<std::string> out;
    if (page)
      for (const auto& h : page->held) out.push_back(h.conversation + " " + h.sender + (h.refused ? " no" : ""));
    return out;
  }
};

TEST(Screener, PicksTheNewestArrivalOfNewSendersInThePeopleInbox) {
  Screening p;
  p.arrive("new", " New@Example.com");
  p.arrive("later", "late@example.com");
  p.arrive("later", "late@example.com");
  p.arrive("refused", "no@example.com");
  ASSERT_TRUE(
      p.s.screener().set_sender_choice("acct", "no@example.com", orvel_api::answer::SenderChoiceKind::No, kNow));
  // Each of these is left alone.
  p.arrive("yes", "yes@example.com");
  ASSERT_TRUE(
      p.s.screener().set_sender_choice("acct", "yes@example.com", orvel_api::answer::SenderChoiceKind::Yes, kNow));
  p.arrive("blocked", "blocked@example.com");
  ASSERT_TRUE(p.s.triage().block_set("blocked@example.com", "", true, std::nullopt, kNow));
  p.arrive("written", "pal@example.com");
  p.run("INSERT INTO correspondent(a,address,name,last_ms,written) VALUES('acct','pal@example.com','Pal',1,1)");
  p.arrive("muted", "muted@example.com");
  ASSERT_TRUE(p.s.triage().mute_set("acct", "muted", true, kNow));
  p.arrive("news", "news@example.com", "Updates");
  p.arrive("mine", "someone@example.com");
  p.mail({.id = "mine.me", .conversation = "mine", .date = kNow - 5, .endpoint = "ME@example.com"});
  p.arrive("archived", "gone@example.com", "People", {"acct:archive"});
  p.arrive("junk", "junk@example.com", "People", {"acct:inbox", "acct:junk"});
  p.arrive("early", "early@example.com", "People", {"acct:inbox"}, Screening::kSince - 1);
  p.arrive("nobody", "");

  EXPECT_EQ(p.picked(), (std::vector<std::string>{"new new@example.com", "later late@example.com",
                                                   "refused no@example.com no"}));
  // Pages: full pages end at their last arrival, the last one at the newest.
  auto first = p.s.screener().to_screen(Screening::kSince, 0, 2);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->full);
  EXPECT_EQ(first->next, 3);  // the second arrival of "later"
  auto rest = p.s.screener().to_screen(Screening::kSince, first->next, 2);
  ASSERT_TRUE(rest);
  EXPECT_FALSE(rest->full);
  EXPECT_EQ(rest->next, p.count("SELECT max(seq) FROM arrival"));
  ASSERT_EQ(rest->held.size(), 1u);
  EXPECT_EQ(rest->held[0].conversation, "refused");
}

TEST(Screener, OlderSendersOnlyNewMailAndHeldRows) {
  Screening p;
  p.conversation("x", kNow);
  p.mail({.id = "x.old", .conversation = "x", .date = Screening::kSince - 1, .endpoint = " OLD@example.com"});
  p.conversation("y", kNow);
  p.mail({.id = "y.old", .conversation = "y", .date = Screening::kSince - 5, .endpoint = "other@example.com"});
  auto before = p.s.screener().senders_before(Screening::kSince, 0);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->newest, p.count("SELECT max(row_id) FROM entries"));
  auto pairs = before->pairs;
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"acct", "old@example.com"},
                                                                     {"acct", "other@example.com"}}));
  // From the cursor on: the row at the cursor is read again (its row id may
  // have gone to a new message since).
  EXPECT_EQ(p.s.screener().senders_before(Screening::kSince, before->newest)->pairs,
            (std::vector<std::pair<std::string, std::string>>{{"acct", "other@example.com"}}));
  EXPECT_EQ(*p.s.screener().wrote_before("acct", {"new@example.com", "old@example.com", "old@example.com"},
                                         Screening::kSince),
            std::vector<std::string>{"old@example.com"});

  const auto seen = p.count("SELECT coalesce(max(seq),0) FROM arrival");
  p.arrive("z", "new@example.com");
  p.arrive("z", "New@example.com ");
  const Held held{"acct", "z", "z.3", "new@example.com", false};
  ASSERT_EQ(p.count("SELECT count(*) FROM entries WHERE id IN ('z.2','z.3')"), 2);
  const std::vector<std::string> both = {"z.2", "z.3"};
  EXPECT_TRUE(*p.s.screener().only_new(held, both, seen));
  // A message that arrived before the cursor, one from someone else, or a
  // list without the candidate's message: not only new mail.
  EXPECT_FALSE(*p.s.screener().only_new(held, both, seen + 1));
  EXPECT_FALSE(*p.s.screener().only_new(held, {"z.2"}, seen));
  EXPECT_FALSE(*p.s.screener().only_new(held, {"z.2", "z.3", "z.3"}, seen));
  p.mail({.id = "z.other", .conversation = "z", .date = kNow + 50, .endpoint = "other@example.com"});
  p.note("z", "z.other");
  EXPECT_FALSE(*p.s.screener().only_new(held, {"z.2", "z.3", "z.other"}, seen));

  EXPECT_TRUE(*p.s.screener().screen(held, kNow));
  EXPECT_FALSE(*p.s.screener().screen(held, kNow + 1));
  EXPECT_EQ(p.count("SELECT at_ms FROM screened"), kNow);
  ASSERT_TRUE(p.s.screener().unscreen(held));
  EXPECT_EQ(p.count("SELECT count(*) FROM screened"), 0);

  ASSERT_TRUE(p.s.screener().set_screener(true, Screening::kSince));
  ASSERT_TRUE(p.s.screener().screener_seen(7));
  ASSERT_TRUE(p.s.screener().screener_seen(3));
  EXPECT_EQ(p.s.screener().screening()->value().second, 7);
}

}  // namespace
}  // namespace orvel_store::triage_turns_test
