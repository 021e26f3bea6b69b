#include "orvel_mail/calendar.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace orvel_mail::invite {
namespace calendar_test {

std::string calendar(std::string_view method, std::string_view event) {
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
  if (!method.empty()) out += "METHOD:" + std::string(method) + "\r\n";
  out += "BEGIN:VEVENT\r\n" + std::string(event) + "END:VEVENT\r\nEND:VCALENDAR\r\n";
  return out;
}

constexpr std::string_view kEvent =
    "UID:abc-1@example.org\r\n"
    "SEQUENCE:2\r\n"
    "DTSTART:20240305T093000Z\r\n"
    "DTEND:20240305T103000Z\r\n"
    "SUMMARY:Plan\\, review\\; and more\r\n"
    "LOCATION: Room 4 \r\n"
    "ORGANIZER;CN=\"Ann ^'A^' Org\":mailto:ann@example.org\r\n"
    "ATTENDEE;CN=Bo;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:bo@example.org\r\n"
    "ATTENDEE;ROLE=opt-participant:MAILTO:Cy@Example.org\r\n";

TEST(Calendar, ReadsOneEvent) {
  auto parsed = parse(calendar("REQUEST", kEvent));
  ASSERT_FALSE(parsed.error);
  ASSERT_EQ(parsed.invitations.size(), 1u);
  const auto& inv = parsed.invitations[0];
  EXPECT_EQ(inv.method, Method(Method::Request{}));
  EXPECT_EQ(inv.uid, "abc-1@example.org");
  EXPECT_EQ(inv.sequence, 2);
  EXPECT_EQ(inv.kind, Kind(Kind::Update{}));
  EXPECT_EQ(inv.summary, "Plan, review; and more");
  EXPECT_EQ(inv.location, "Room 4");
  ASSERT_TRUE(inv.start);
  EXPECT_EQ(inv.start->utc_ms, 1'709'631'000'000);
  EXPECT_EQ(inv.start->zone, std::optional<std::string>("UTC"));
  EXPECT_EQ(inv.start->wall, "2024-03-05T09:30");
  ASSERT_TRUE(inv.end);
  EXPECT_EQ(inv.end->utc_ms - inv.start->utc_ms, 3'600'000);
  ASSERT_TRUE(inv.organizer);
  EXPECT_EQ(inv.organizer->name, "Ann \"A\" Org");
  EXPECT_EQ(inv.organizer->address, "ann@example.org");
  ASSERT_EQ(inv.attendees.size(), 2u);
  EXPECT_EQ(inv.attendees[0].partstat, Partstat(Partstat::Accepted{}));
  EXPECT_TRUE(inv.attendees[0].rsvp);
  EXPECT_EQ(inv.attendees[1].address, "Cy@Example.org");
  EXPECT_EQ(inv.attendees[1].role, "OPT-PARTICIPANT");
  EXPECT_EQ(inv.attendees[1].partstat, Partstat(Partstat::NeedsAction{}));
  EXPECT_EQ(local(*inv.start, 3600), "2024-03-05 10:30");
}

TEST(Calendar, TimesAndKinds) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t count;
    std::string start_wall;    // empty: no start
    std::string end_wall;      // empty: no end
    std::string local_start;   // at offset +01:00
    bool all_day;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"date with one-day duration", calendar("REQUEST", "UID:a\r\nDTSTART;VALUE=DATE:20240229\r\nDURATION:P1D\r\n"),
       1, "2024-02-29", "2024-03-01", "2024-02-29", true, Kind::New{}},
      {"date start, day and hours", calendar("REQUEST", "UID:a\r\nDTSTART;VALUE=DATE:20240229\r\nDURATION:P1DT12H\r\n"),
       1, "2024-02-29", "2024-03-01", "2024-02-29", true, Kind::New{}},
      {"floating time", calendar("PUBLISH", "UID:a\r\nDTSTART:20240101T080000\r\nDURATION:PT90M\r\n"), 1,
       "2024-01-01T08:00", "2024-01-01T09:30", "2024-01-01 08:00", false, Kind::Other{}},
      {"database zone", calendar("REQUEST", "UID:a\r\nDTSTART;TZID=Europe/Berlin:20240701T100000\r\n"), 1,
       "2024-07-01T10:00", "", "2024-07-01 09:00", false, Kind::New{}},
      {"unreadable duration leaves no end", calendar("REQUEST", "UID:a\r\nDTSTART:20240101T080000Z\r\nDURATION:PT1D\r\n"),
       1, "2024-01-01T08:00", "", "2024-01-01 09:00", false, Kind::New{}},
      {"cancel without start", calendar("CANCEL", "UID:a\r\n"), 1, "", "", "", false, Kind::Cancellation{}},
      {"request without start is refused", calendar("REQUEST", "UID:a\r\n"), 0, "", "", "", false, Kind::Other{}},
      {"no method", calendar("", "UID:a\r\nDTSTART:20240101T080000Z\r\n"), 1, "2024-01-01T08:00", "",
       "2024-01-01 09:00", false, Kind::Other{}},
      {"folded line", calendar("REQUEST", "UID:a\r\nDTSTART:2024010\r\n 1T080000Z\r\n"), 1, "2024-01-01T08:00", "",
       "2024-01-01 09:00", false, Kind::New{}},
      {"no calendar at all", "hello\r\nworld\r\n", 0, "", "", "", false, Kind::Other{}},
      {"unclosed event", "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240101T080000Z\r\n",
       0, "", "", "", false, Kind::Other{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.text);
    ASSERT_EQ(parsed.invitations.size(), c.count);
    if (c.count == 0) {
      EXPECT_EQ(parsed.error, std::optional<InviteError>(InviteError::NoInvitation));
      continue;
    }
    const auto& inv = parsed.invitations[0];
    EXPECT_EQ(inv.kind, c.kind);
    EXPECT_EQ(inv.all_day, c.all_day);
    EXPECT_EQ(inv.start ? inv.start->wall : std::string(), c.start_wall);
    EXPECT_EQ(inv.end ? inv.end->wall : std::string(), c.end_wall);
    EXPECT_EQ(inv.start ? local(*inv.start, 3600) : std::string(), c.local_start);
  }
}

TEST(Calendar, ZoneOfTheTextAndMethodPerCalendar) {
  const std::string text =
      "BEGIN:VCALENDAR\nMETHOD:REQUEST\nBEGIN:VTIMEZONE\nTZID:Office Time\nBEGIN:STANDARD\n"
      "DTSTART:19700101T000000\nTZOFFSETFROM:+0000\nTZOFFSETTO:+0200\nEND:STANDARD\nEND:VTIMEZONE\n"
      "BEGIN:VEVENT\nUID:one\nDTSTART;TZID=Office Time:20240101T120000\nBEGIN:VALARM\nUID:alarm\nEND:VALARM\n"
      "END:VEVENT\nEND:VCALENDAR\n"
      "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:two\nDTSTART:20240101T120000Z\nEND:VEVENT\nMETHOD:CANCEL\nEND:VCALENDAR\n";
  auto parsed = parse(text);
  ASSERT_EQ(parsed.invitations.size(), 2u);
  const auto& one = parsed.invitations[0];
  EXPECT_EQ(one.uid, "one");
  EXPECT_EQ(one.start->utc_ms, 1'704'110'400'000 - 7'200'000);
  ASSERT_EQ(one.vtimezones.size(), 1u);
  EXPECT_NE(one.vtimezones[0].find("TZOFFSETTO:+0200"), std::string::npos);
  // A METHOD after the events still applies to them.
  EXPECT_EQ(parsed.invitations[1].method, Method(Method::Cancel{}));
  EXPECT_EQ(parsed.invitations[1].kind, Kind(Kind::Cancellation{}));
}

TEST(Calendar, Limits) {
  EXPECT_EQ(parse(std::string(kMaxCalendarBytes + 1, 'x')).error, std::optional<InviteError>(InviteError::TooLarge));
  // An overlong line is dropped with its continuations; the rest still reads.
  const std::string overlong = "SUMMARY:" + std::string(kMaxCalendarLine, 'a') + "\r\n b\r\n";
  auto parsed = parse(calendar("REQUEST", "UID:a\r\nDTSTART:20240101T080000Z\r\n" + overlong));
  ASSERT_EQ(parsed.invitations.size(), 1u);
  EXPECT_EQ(parsed.invitations[0].summary, "");
  // Events past the bound are not kept.
  std::string many;
  for (int i = 0; i < 70; ++i) many += "BEGIN:VEVENT\nUID:e\nDTSTART:20240101T080000Z\nEND:VEVENT\n";
  EXPECT_EQ(parse("BEGIN:VCALENDAR\nMETHOD:REQUEST\n" + many + "END:VCALENDAR\n").invitations.size(),
            kMaxCalendarEvents);
  // Nesting beyond the bound opens nothing.
  std::string deep = "BEGIN:VCALENDAR\n";
  for (int i = 0; i < 8; ++i) deep += "BEGIN:X-DEEP\n";
  deep += "BEGIN:VEVENT\nUID:x\nDTSTART:20240101T080000Z\nEND:VEVENT\nEND:VCALENDAR\n";
  EXPECT_TRUE(parse(deep).invitations.empty());
}

TEST(Calendar, Reply) {
  auto inv = parse(calendar("REQUEST", kEvent)).invitations.at(0);
  inv.summary = std::string(200, 's');
  const auto text = reply(inv, "MAILTO:cy@example.ORG", Partstat::Tentative{}, 1'709'000'000'123, "-//Test//EN");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("METHOD:REPLY\r\n"), std::string::npos);
  EXPECT_NE(text->find("ATTENDEE;PARTSTAT=TENTATIVE:mailto:Cy@Example.org\r\n"), std::string::npos);
  EXPECT_NE(text->find("ORGANIZER;CN=\"Ann ^'A^' Org\":mailto:ann@example.org\r\n"), std::string::npos);
  EXPECT_NE(text->find("DTSTAMP:20240227T021320Z\r\n"), std::string::npos);
  EXPECT_NE(text->find("SEQUENCE:2\r\n"), std::string::npos);
  EXPECT_EQ(text->find("LOCATION"), std::string::npos);
  // Folding: no physical line beyond 75 bytes, and reading it back restores the summary.
  std::size_t at = 0;
  while (at < text->size()) {
    const auto end = text->find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - at, 75u);
    at = end + 2;
  }
  const auto back = parse(*text);
  ASSERT_EQ(back.invitations.size(), 1u);
  EXPECT_EQ(back.invitations[0].summary, inv.summary);
  EXPECT_EQ(back.invitations[0].attendees.at(0).partstat, Partstat(Partstat::Tentative{}));

  struct Refused {
    std::string name;
    std::string attendee;
    Partstat answer;
  };
  const std::vector<Refused> refused = {
      {"not invited", "dee@example.org", Partstat::Accepted{}},
      {"needs action", "bo@example.org", Partstat::NeedsAction{}},
      {"delegated", "bo@example.org", Partstat::Delegated{}},
      {"other", "bo@example.org", Partstat::Other{"X"}},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(reply(inv, r.attendee, r.answer, 0, "p"));
  }
  auto cancelled = inv;
  cancelled.method = Method::Cancel{};
  EXPECT_FALSE(reply(cancelled, "bo@example.org", Partstat::Accepted{}, 0, "p"));
}

}  // namespace calendar_test
}  // namespace orvel_mail::invite
