#include "orvel_engine/worker/mail/invitations.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "orvel_api/reader_files.hpp"
#include "orvel_engine/worker/mail/job_rig.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_mail/base64.hpp"
#include "orvel_mail/calendar.hpp"
#include "orvel_store/facts/invitations.hpp"
#include "orvel_store/reading/reader_reads.hpp"

namespace orvel_engine::worker {
namespace invitations_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
namespace fs = std::filesystem;
namespace invite = orvel_mail::invite;
using drafts_testing::answered_as;
using drafts_testing::fault_of;
using orvel_api::answer::Answer;
using orvel_core::Result;

constexpr std::uint32_t kSeed = 20261223;

std::string calendar_mail(const std::string& me) {
  return "Message-ID: <inv-1@cal.example>\r\n"
         "References: <a@x>\r\n <b@x>\r\n"
         "Subject: Planning\r\n"
         "Content-Type: multipart/mixed; boundary=b1\r\n\r\n"
         "--b1\r\nContent-Type: text/plain\r\n\r\nYou are invited.\r\n"
         "--b1\r\nContent-Type: text/calendar; method=REQUEST\r\n\r\n"
         "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\n"
         "BEGIN:VEVENT\r\nUID:plan-1\r\nSEQUENCE:0\r\nDTSTART:20300305T093000Z\r\nDTEND:20300305T103000Z\r\n"
         "SUMMARY:Planning\r\nLOCATION:Room 1\r\nORGANIZER;CN=Org:mailto:org@cal.example\r\n"
         "ATTENDEE;CN=\"  \":mailto:" + me + "\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:other-1\r\nDTSTART:20300306T093000Z\r\nSUMMARY:Not mine\r\n"
         "ORGANIZER:mailto:org@cal.example\r\nATTENDEE:mailto:someone@else.example\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:plan-1\r\nDTSTART:20300307T093000Z\r\nSUMMARY:Same uid later\r\nEND:VEVENT\r\n"
         "END:VCALENDAR\r\n"
         "--b1--\r\n";
}

// The demonstration source with one calendar mail for every entry.
class CalendarSource : public testing::ForwardingSource {
 public:
  CalendarSource(std::unique_ptr<orvel_source::Source> inner, std::string raw)
      : ForwardingSource(std::move(inner)), raw_(std::move(raw)) {}
  orvel_source::Pending<std::vector<std::byte>> raw_message(std::string_view, std::uint64_t limit) override {
    EXPECT_EQ(limit, 4'194'304u);
    const auto* p = reinterpret_cast<const std::byte*>(raw_.data());
    co_return std::vector<std::byte>(p, p + raw_.size());
  }

 private:
  std::string raw_;
};

class CalendarOpener : public SourceOpener {
 public:
  explicit CalendarOpener(std::string raw) : raw_(std::move(raw)) {}
  asio::awaitable<Result<FreshSource, Fault>> open_source(const Remote& remote, const fs::path& profile) override {
    auto inner = co_await SourceOpener::open_source(remote, profile);
    if (!inner) co_return inner;
    inner->source = std::make_unique<CalendarSource>(std::move(inner->source), raw_);
    co_return inner;
  }

 private:
  std::string raw_;
};

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

struct Rig : job_rig::JobRig {
  Rig() : JobRig(kSeed) {
    if (!rt) return;
    auto own = w().store.reader_reads().own_addresses(account);
    EXPECT_TRUE(own && !own->empty());
    if (own && !own->empty()) me = own->front();
    // The attendee is written in other letter case than the account's address.
    w().sync().runs().set_opener(std::make_shared<CalendarOpener>(calendar_mail(upper(me))));
    run("INSERT INTO conversations VALUES('" + account + "','c-cal','Planning',1,'p',0);"
        "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) VALUES('" +
        account + "','cal-1','c-cal','Org','org@cal.example',1,'p',0,0);");
    run("INSERT OR IGNORE INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
        "VALUES('" + account + "','imap.work.example',993,'tls','me',NULL,'ci',0,'IMAP4rev1')");
    run("INSERT OR IGNORE INTO smtp_settings VALUES('" + account + "','smtp.work.example',465,0,'me','cs','Sent',0)");
  }
  cmd::Command list(const std::string& message = "cal-1") {
    return cmd::Command(cmd::Invitation{{account, "c-cal"}, message});
  }
  cmd::Command respond(const std::string& uid, invite::Partstat answer) {
    return cmd::Command(cmd::RespondInvitation{{account, "c-cal"}, "cal-1", uid, std::move(answer)});
  }
  std::string me;
};

TEST(Invitations, ListsTheInvitationsOfAMessage) {
  Rig r;
  ASSERT_TRUE(r.rt);
  EXPECT_EQ(answered_as(r.ask(r.list("no-such-message"))), fault_of(Fault(Fault::Stale{})));
  auto got = r.ask(r.list());
  ASSERT_EQ(answered_as(got), "Invitations");
  const auto& facts = std::get<Answer::Invitations>(got->v).value;
  ASSERT_EQ(facts.size(), 3u);
  EXPECT_EQ(facts[0].invitation.uid, "plan-1");
  EXPECT_EQ(facts[0].invitation.summary, "Planning");
  EXPECT_TRUE(facts[0].local_start);
  EXPECT_TRUE(facts[0].local_end);
  EXPECT_FALSE(facts[0].answer);
  EXPECT_FALSE(facts[1].local_end);
}

// An invitation may come as an attached .ics file of any type, base64 encoded.
TEST(Invitations, ReadsAnAttachedCalendarFile) {
  Rig r;
  ASSERT_TRUE(r.rt);
  const std::string calendar =
      "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:attached-1\r\nDTSTART:20300305T093000Z\r\n"
      "SUMMARY:Review\r\nORGANIZER:mailto:org@cal.example\r\nATTENDEE:mailto:" + r.me +
      "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string mail =
      "Message-ID: <inv-2@cal.example>\r\nSubject: Review\r\n"
      "Content-Type: multipart/mixed; boundary=b1\r\n\r\n"
      "--b1\r\nContent-Type: text/plain\r\n\r\nSee the attached invitation.\r\n"
      "--b1\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"Review.ICS\"\r\n\r\n" +
      orvel_mail::base64::encode(calendar) + "\r\n--b1--\r\n";
  r.w().sync().runs().set_opener(std::make_shared<CalendarOpener>(mail));
  auto got = r.ask(r.list());
  ASSERT_EQ(answered_as(got), "Invitations");
  const auto& facts = std::get<Answer::Invitations>(got->v).value;
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].invitation.uid, "attached-1");
  EXPECT_EQ(facts[0].invitation.summary, "Review");
}

TEST(Invitations, AnsweringSendsAReplyToTheOrganizer) {
  Rig r;
  ASSERT_TRUE(r.rt);
  const std::string invalid = fault_of(Fault(Fault::Invalid{}));
  struct Refused {
    const char* name;
    std::string uid;
    invite::Partstat answer;
    std::string want;
  } refused[] = {
      {"unknown uid", "nope", invite::Partstat::Accepted{}, fault_of(Fault(Fault::Stale{}))},
      {"not among the attendees", "other-1", invite::Partstat::Accepted{}, "fault notInvited"},
      {"needs action", "plan-1", invite::Partstat::NeedsAction{}, invalid},
      {"delegated", "plan-1", invite::Partstat::Delegated{}, invalid},
      {"other", "plan-1", invite::Partstat::Other{"X"}, invalid},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answered_as(r.ask(r.respond(c.uid, c.answer))), c.want);
  }
  EXPECT_EQ(r.count("SELECT count(*) FROM submission"), 0);

  auto got = r.ask(r.respond("plan-1", invite::Partstat::Tentative{}));
  ASSERT_EQ(answered_as(got), "Submission");
  const auto first = std::get<Answer::Submission>(got->v).value;
  EXPECT_EQ(first.state, "held");
  const auto& d = first.draft.draft;
  EXPECT_EQ(d.fields.to, std::vector<std::string>{"org@cal.example"});
  EXPECT_EQ(d.fields.subject, "Maybe: Planning");
  // A blank attendee name: the address names the person.
  EXPECT_EQ(d.fields.body, upper(r.me) + " might attend.\n");
  EXPECT_EQ(d.thread, std::optional<std::string>("c-cal"));
  EXPECT_EQ(d.parent_id, std::optional<std::string>("inv-1@cal.example"));
  EXPECT_EQ(d.refs, (std::vector<std::string>{"a@x", "b@x", "inv-1@cal.example"}));
  ASSERT_EQ(d.attachments.size(), 1u);
  EXPECT_EQ(d.attachments[0].name, "reply.ics");
  EXPECT_EQ(d.attachments[0].mime, "text/calendar; method=REPLY; charset=UTF-8");

  // The listing shows the kept answer with its held reply.
  auto listed = r.ask(r.list());
  ASSERT_EQ(answered_as(listed), "Invitations");
  const auto& kept = std::get<Answer::Invitations>(listed->v).value.at(0).answer;
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->answer, invite::Partstat(invite::Partstat::Tentative{}));
  EXPECT_EQ(kept->held, std::optional<std::int64_t>(first.id));
  EXPECT_TRUE(kept->stands);

  // Answering again while the first reply is held withdraws it.
  auto again = r.ask(r.respond("plan-1", invite::Partstat::Declined{}));
  ASSERT_EQ(answered_as(again), "Submission");
  EXPECT_EQ(std::get<Answer::Submission>(again->v).value.draft.draft.fields.subject, "Declined: Planning");
  EXPECT_EQ(r.count("SELECT count(*) FROM submission WHERE state IN('held','scheduled')"), 1);
  EXPECT_EQ(r.count("SELECT count(*) FROM submission WHERE id=" + std::to_string(first.id) +
                    " AND state IN('held','scheduled')"),
            0);
}

TEST(Invitations, ThreadIds) {
  std::string many = "References:";
  for (int i = 0; i < 40; ++i) many += " <r" + std::to_string(i) + "@x>";
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::string> mid;
    std::size_t refs;
  } cases[] = {
      {"folded and any case", "message-id:\r\n <m@x>\r\nREFERENCES: <a@x>\r\n\t<b@x> <no-at>\r\n\r\nbody", "m@x", 2},
      {"LF only", "Message-ID: <m@x>\n\nMessage-ID: <later@x>", "m@x", 0},
      {"no blank line", "Message-ID: <m@x>\r\n", "m@x", 0},
      {"no id", "Message-ID: nothing\r\n\r\n", std::nullopt, 0},
      {"at most 32 references", many + "\r\n\r\n", std::nullopt, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [mid, refs] = invites::thread_ids(std::as_bytes(std::span(c.raw.data(), c.raw.size())));
    EXPECT_EQ(mid, c.mid);
    EXPECT_EQ(refs.size(), c.refs);
  }
}

std::int64_t plus_one_hour(std::int64_t) { return 3600; }

TEST(Invitations, KeptAnswerStandsOrNamesWhatChanged) {
  invite::Invitation inv;
  inv.uid = "u";
  inv.sequence = 3;
  inv.start = invite::When{1000, "UTC", "1970-01-01T00:00", false, false};
  inv.end = invite::When{2000, "UTC", "1970-01-01T00:00", false, false};
  inv.location = "Room";
  orvel_store::identity::InviteAnswer base{"ACCEPTED", 5, 2, 1000, 2000, " Room ", std::nullopt};
  struct Case {
    const char* name;
    std::function<void(orvel_store::identity::InviteAnswer&)> change;
    std::vector<std::string> changed;
  } cases[] = {
      {"same, newer sequence", [](auto&) {}, {}},
      {"place only", [](auto& a) { a.location = "Hall"; }, {"place"}},
      {"moved and new place", [](auto& a) { a.start_ms = 0, a.location = "Hall"; }, {"time", "place"}},
      {"end moved", [](auto& a) { a.end_ms = 9; }, {"time"}},
      {"kept without end", [](auto& a) { a.end_ms = std::nullopt; }, {"time"}},
      {"same sequence, other time", [](auto& a) { a.sequence = 3, a.start_ms = 0; }, {}},
      {"later sequence kept", [](auto& a) { a.sequence = 4, a.location = "Hall"; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = base;
    c.change(kept);
    const auto facts = invites::facts(inv, kept, plus_one_hour);
    ASSERT_TRUE(facts.answer);
    std::vector<std::string> changed;
    for (const auto& k : facts.answer->changed) changed.push_back(k.str());
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(facts.answer->stands, c.changed.empty());
  }
  EXPECT_EQ(invites::facts(inv, std::nullopt, plus_one_hour).local_start, std::optional<std::string>("1970-01-01 01:00"));
  EXPECT_FALSE(invites::facts(inv, std::nullopt, plus_one_hour).answer);
  struct Status {
    std::string stored;
    invite::Partstat want;
  } statuses[] = {{"ACCEPTED", invite::Partstat::Accepted{}},
                  {"TENTATIVE", invite::Partstat::Tentative{}},
                  {"DECLINED", invite::Partstat::Declined{}},
                  {"", invite::Partstat::Other{""}},
                  {"accepted", invite::Partstat::Other{"accepted"}}};
  for (const auto& s : statuses) {
    auto kept = base;
    kept.answer = s.stored;
    EXPECT_EQ(invites::facts(inv, kept, plus_one_hour).answer->answer, s.want) << s.stored;
  }
  invite::Invitation occurrence = inv;
  EXPECT_EQ(invites::instance(occurrence), "");
  occurrence.recurrence_id = invite::When{-1500, "UTC", "", false, false};
  EXPECT_EQ(invites::instance(occurrence), "-1500");
}

}  // namespace invitations_test
}  // namespace orvel_engine::worker
