#include "orvel_mail/calendar.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "orvel_testing/servers.hpp"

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
  EXPECT_EQ(inv.location, " Room 4 ");  // as written: only the UID is trimmed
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


Invitation one(const std::string& text) {
  auto parsed = parse(text);
  EXPECT_EQ(parsed.invitations.size(), 1u);
  return parsed.invitations.empty() ? Invitation{} : parsed.invitations[0];
}

TEST(Calendar, ReaderLines) {
  // Exactly 1 MiB is read.
  std::string exact = calendar("REQUEST", "UID:a\r\nDTSTART:20240101T080000Z\r\n");
  exact += std::string(kMaxCalendarBytes - exact.size(), '\n');
  EXPECT_EQ(parse(exact).invitations.size(), 1u);
  EXPECT_EQ(parse(exact + "\n").error, std::optional<InviteError>(InviteError::TooLarge));

  struct Case {
    std::string name;
    std::string lines;  // inside one REQUEST event with a start
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"LF alone", "SUMMARY:lf\n", "lf"},
      {"CR CR LF keeps one CR, which the text drops", "SUMMARY:a\r\r\n", "a"},
      {"lower-case name", "summary:low\r\n", "low"},
      {"folded inside a parameter name", "SUMMARY;LANG\r\n UAGE=en:folded\r\n", "folded"},
      {"folded with a TAB", "SUMMARY:one\r\n\ttwo\r\n", "onetwo"},
      {"name of 128 bytes is read",
       "X" + std::string(127, 'A') + ":x\r\nSUMMARY:kept\r\n", "kept"},
      {"name of 129 bytes is skipped", "SUMMARY" + std::string(122, 'X') + ":skipped\r\n", ""},
      {"underscore in a name", "SUMMARY_X:skipped\r\n", ""},
      {"unclosed quote", "SUMMARY;X=\"open:skipped\r\n", ""},
      {"no colon after the parameters", "SUMMARY;X=a\r\n", ""},
      {"parameter name to the end", "SUMMARY;LANGUAGE\r\n", ""},
      {"line of 65,536 bytes", "SUMMARY:" + std::string(kMaxCalendarLine - 8, 'a') + "\r\n",
       std::string(kMaxCalendarLine - 8, 'a').substr(0, 2048)},
      {"line of 65,537 bytes and its continuation",
       "SUMMARY:" + std::string(kMaxCalendarLine - 7, 'a') + "\r\n more\r\nLOCATION:x\r\n", ""},
      {"an empty line then a continuation", "SUMMARY:a\r\n\r\n b\r\n", "a"},
      {"escapes", "SUMMARY:a\\, b\\; c\\\\ d\\n e\\x\r\n", "a, b; c\\ d\n ex"},
      {"properties of an alarm are not the event's",
       "BEGIN:VALARM\r\nSUMMARY:alarm\r\nEND:VALARM\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto inv = one(calendar("REQUEST", "UID:a\r\nDTSTART:20240101T080000Z\r\n" + c.lines));
    EXPECT_EQ(inv.summary, c.summary);
  }
}

TEST(Calendar, ReaderParameters) {
  const auto inv = one(calendar(
      "REQUEST",
      "UID:a\r\nDTSTART:20240101T080000Z\r\n"
      "ORGANIZER;CN=\"Org, The ^'Boss^' ^^ ^N ^x\";RSVP:mailto:org@example.org\r\n"
      "ATTENDEE;CN=\"Last, First\";RSVP=TRUE;MEMBER=\"mailto:a@x\",\"mailto:b@x\":mailto:First@example.org\r\n"
      "ATTENDEE;CN=Line^nBreak;ROLE= chair ;PARTSTAT= accepted ;RSVP=yes:mailto:two@example.org\r\n"));
  ASSERT_TRUE(inv.organizer);
  EXPECT_EQ(inv.organizer->name, "Org, The \"Boss\" ^ ^N ^x");
  ASSERT_EQ(inv.attendees.size(), 2u);
  EXPECT_EQ(inv.attendees[0].name, "Last, First");
  EXPECT_TRUE(inv.attendees[0].rsvp);
  EXPECT_EQ(inv.attendees[0].address, "First@example.org");
  EXPECT_EQ(inv.attendees[1].name, "Line\nBreak");
  EXPECT_EQ(inv.attendees[1].role, "CHAIR");
  EXPECT_EQ(inv.attendees[1].partstat, Partstat(Partstat::Accepted{}));
  EXPECT_FALSE(inv.attendees[1].rsvp);
}

TEST(Calendar, ReaderComponents) {
  // END:VCALENDAR closes an event and its alarm still open.
  auto closed = parse("BEGIN:VCALENDAR\nMETHOD:REQUEST\nBEGIN:VEVENT\nUID:a\nDTSTART:20240101T080000Z\n"
                      "BEGIN:VALARM\nEND:VCALENDAR\n");
  ASSERT_EQ(closed.invitations.size(), 1u);
  EXPECT_EQ(closed.invitations[0].kind, Kind(Kind::New{}));
  // An event outside any calendar has no method.
  EXPECT_FALSE(one("BEGIN:VEVENT\nUID:a\nDTSTART:20240101T080000Z\nEND:VEVENT\n").method);
  // A byte-order mark spoils the first line only: the events are read at top level.
  const auto marked = one("\xEF\xBB\xBF" "BEGIN:VCALENDAR\nMETHOD:REQUEST\nBEGIN:VEVENT\nUID:a\n"
                          "DTSTART:20240101T080000Z\nEND:VEVENT\nEND:VCALENDAR\n");
  EXPECT_FALSE(marked.method);
  // Invitations come in the order their events ended.
  auto order = parse("BEGIN:VCALENDAR\nMETHOD:REQUEST\nBEGIN:VEVENT\nUID:outer\nDTSTART:20240101T080000Z\n"
                     "BEGIN:VEVENT\nUID:inner\nEND:VEVENT\nEND:VEVENT\n"
                     "BEGIN:VEVENT\nUID:second\nDTSTART:20240101T080000Z\nEND:VEVENT\nEND:VCALENDAR\n");
  ASSERT_EQ(order.invitations.size(), 2u);
  EXPECT_EQ(order.invitations[0].uid, "outer");
  EXPECT_EQ(order.invitations[1].uid, "second");
  // The second TZID line of a zone is neither read nor kept.
  const auto zoned = one(
      "BEGIN:VCALENDAR\nMETHOD:REQUEST\nBEGIN:VTIMEZONE\nTZID:First\nTZID:Second\nBEGIN:STANDARD\n"
      "DTSTART:19700101T000000\nTZOFFSETFROM:+0300\nTZOFFSETTO:+0300\nEND:STANDARD\nEND:VTIMEZONE\n"
      "BEGIN:VEVENT\nUID:a\nDTSTART;TZID=first:20240101T080000\nEND:VEVENT\nEND:VCALENDAR\n");
  ASSERT_EQ(zoned.vtimezones.size(), 1u);
  EXPECT_EQ(zoned.vtimezones[0],
            "BEGIN:VTIMEZONE\nTZID:First\nBEGIN:STANDARD\nDTSTART:19700101T000000\nTZOFFSETFROM:+0300\n"
            "TZOFFSETTO:+0300\nEND:STANDARD\nEND:VTIMEZONE");
  EXPECT_EQ(zoned.start->utc_ms, 1'704'096'000'000 - 3 * 3'600'000);
}

TEST(Calendar, MethodsAndStatuses) {
  EXPECT_EQ(parse_method(" request\t"), Method(Method::Request{}));
  EXPECT_EQ(parse_method("decline-counter"), Method(Method::Other{"DECLINE-COUNTER"}));
  EXPECT_EQ(parse_method(""), Method(Method::Other{""}));
  EXPECT_EQ(parse_method(std::string(100, 'x')), Method(Method::Other{std::string(64, 'X')}));
  EXPECT_EQ(parse_method(std::string(63, 'x') + "\xC3\xA9"), Method(Method::Other{std::string(63, 'X')}));
  EXPECT_EQ(parse_method("pub\x01lish"), Method(Method::Other{"PUBLISH"}));
  EXPECT_EQ(Partstat::parse(""), Partstat(Partstat::NeedsAction{}));
  EXPECT_EQ(Partstat::parse("  "), Partstat(Partstat::NeedsAction{}));
  EXPECT_EQ(Partstat::parse("needs-action"), Partstat(Partstat::NeedsAction{}));
  EXPECT_EQ(Partstat::parse(" Accepted "), Partstat(Partstat::Accepted{}));
  EXPECT_EQ(Partstat::parse("NEEDS ACTION"), Partstat(Partstat::Other{"NEEDS ACTION"}));
  EXPECT_EQ(Partstat::parse("x-busy"), Partstat(Partstat::Other{"X-BUSY"}));
}

TEST(Calendar, EventFields) {
  std::string attendees;
  for (int i = 0; i < 600; ++i) attendees += "ATTENDEE:mailto:p" + std::to_string(i) + "@example.org\r\n";
  const auto many = one(calendar("REQUEST", "UID:a\r\nDTSTART:20240101T080000Z\r\n" + attendees));
  ASSERT_EQ(many.attendees.size(), kMaxAttendees);
  EXPECT_EQ(many.attendees.back().address, "p499@example.org");
  EXPECT_EQ(many.attendees.back().role, "REQ-PARTICIPANT");

  struct Case {
    std::string name;
    std::string method;
    std::string lines;
    Kind kind;
    std::int64_t sequence;
  };
  const std::vector<Case> kinds = {
      {"request", "REQUEST", "SEQUENCE:0\r\n", Kind::New{}, 0},
      {"revised request", "REQUEST", "SEQUENCE: 2 \r\n", Kind::Update{}, 2},
      {"one changed occurrence", "REQUEST", "RECURRENCE-ID:20240108T080000Z\r\n", Kind::Update{}, 0},
      {"negative sequence", "REQUEST", "SEQUENCE:-3\r\n", Kind::New{}, 0},
      {"large sequence", "REQUEST", "SEQUENCE:+9223372036854775807\r\n", Kind::Update{}, 9'223'372'036'854'775'807},
      {"sequence past 64 bits", "REQUEST", "SEQUENCE:9223372036854775808\r\n", Kind::New{}, 0},
      {"add", "ADD", "", Kind::Update{}, 0},
      {"reply", "REPLY", "", Kind::Reply{}, 0},
      {"counter", "COUNTER", "", Kind::Other{}, 0},
      {"unknown method", "X-FOO", "", Kind::Other{}, 0},
  };
  for (const auto& c : kinds) {
    SCOPED_TRACE(c.name);
    const auto inv = one(calendar(c.method, "UID:a\r\nDTSTART:20240101T080000Z\r\n" + c.lines));
    EXPECT_EQ(inv.kind, c.kind);
    EXPECT_EQ(inv.sequence, c.sequence);
  }

  const auto fields = one(calendar(
      "REQUEST",
      "UID: id\\,1 \r\nDTSTART:20240101T080000Z\r\n"
      "ORGANIZER;EMAIL=real@example.org:org-id\r\n"
      "ATTENDEE;EMAIL=other@example.org:mailto:me@example.org\r\n"
      "ATTENDEE;EMAIL=noat;CN= Name :x-id\r\n"
      "EXDATE:20240108T080000Z,20240115T080000Z\r\nEXDATE:20240122T080000Z,,20240129T080000Z, ,20240205T080000Z\r\n"
      "RRULE:FREQ=WEEKLY;BYDAY=MO\r\n"
      "DESCRIPTION:Agenda\\n\\nJoin below\\n  -::~:~::~:~::~\\nconference text\\n\r\n"
      "STATUS: confirmed \r\n"
      "URL:mailto:someone@example.org\r\n"
      "X-MICROSOFT-SKYPETEAMSMEETINGURL:https://teams.example.org/meet/1\r\n"));
  EXPECT_EQ(fields.uid, "id,1");
  ASSERT_TRUE(fields.organizer);
  EXPECT_EQ(fields.organizer->address, "real@example.org");
  EXPECT_EQ(fields.attendees[0].address, "me@example.org");
  EXPECT_EQ(fields.attendees[1].address, "x-id");
  EXPECT_EQ(fields.attendees[1].name, "Name");
  ASSERT_TRUE(fields.recurrence);
  EXPECT_EQ(fields.recurrence->exceptions, 5u);
  EXPECT_EQ(fields.recurrence->words, std::optional<std::string>("Every week on Monday"));
  EXPECT_EQ(fields.description, "Agenda\n\nJoin below");
  EXPECT_EQ(fields.status, std::optional<std::string>("CONFIRMED"));
  EXPECT_EQ(fields.url, std::optional<std::string>("https://teams.example.org/meet/1"));

  struct Link {
    std::string lines;
    std::optional<std::string> url;
  };
  const std::vector<Link> links = {
      {"URL:https://example.org/a\r\nX-GOOGLE-CONFERENCE:https://meet.example.org/x\r\n",
       "https://meet.example.org/x"},
      {"URL:HTTP://example.org/a b\r\n", std::nullopt},
      {"URL: HTTP://example.org/a \r\n", "HTTP://example.org/a"},
      {"URL:ftp://example.org/\r\n", std::nullopt},
      {"X-GOOGLE-CONFERENCE:nope\r\nURL:http://example.org/\r\n", "http://example.org/"},
      {"URL:https://example.org/" + std::string(2048, 'a') + "\r\n", std::nullopt},
  };
  for (const auto& l : links) {
    SCOPED_TRACE(l.lines.substr(0, 60));
    EXPECT_EQ(one(calendar("REQUEST", "UID:a\r\nDTSTART:20240101T080000Z\r\n" + l.lines)).url, l.url);
  }
  // The marker cuts only where it begins its line.
  const auto inline_marker =
      one(calendar("REQUEST", "UID:a\r\nDTSTART:20240101T080000Z\r\nDESCRIPTION:see -::~:~::~ here\\nmore\r\n"));
  EXPECT_EQ(inline_marker.description, "see -::~:~::~ here\nmore");
  // A STATUS that is no single word is left out.
  EXPECT_FALSE(one(calendar("REQUEST", "UID:a\r\nDTSTART:20240101T080000Z\r\nSTATUS:NOT OK\r\n")).status);
}

TEST(Calendar, RecurrenceWords) {
  struct Case {
    std::string rule;
    std::optional<std::string> words;
  };
  const std::vector<Case> cases = {
      {"FREQ=DAILY", "Every day"},
      {"FREQ=DAILY;INTERVAL=3;COUNT=1", "Every 3 days, once"},
      {"FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR", "Every weekday"},
      {"FREQ=DAILY;INTERVAL=2;BYDAY=MO,TU,WE,TH,FR", std::nullopt},
      {"FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR", "Every weekday"},
      {"FREQ=WEEKLY;INTERVAL=2;BYDAY=FR,MO,TU,WE,TH",
       "Every 2 weeks on Monday, Tuesday, Wednesday, Thursday and Friday"},
      {"FREQ=WEEKLY;BYDAY=FR,MO", "Every week on Monday and Friday"},
      {"FREQ=WEEKLY", "Every week on Wednesday"},  // the start's weekday
      {"FREQ=WEEKLY;WKST=SU;COUNT=10", "Every week on Wednesday, 10 times"},
      {"FREQ=MONTHLY", "Every month on day 3"},
      {"FREQ=MONTHLY;BYMONTHDAY=15;UNTIL=20241231T235959Z", "Every month on day 15, until 2024-12-31"},
      {"FREQ=MONTHLY;BYMONTHDAY=-1", "Every month on the last day"},
      {"FREQ=MONTHLY;BYMONTHDAY=-2", std::nullopt},
      {"FREQ=MONTHLY;BYDAY=-1FR", "Every month on the last Friday"},
      {"FREQ=MONTHLY;BYDAY=FR;BYSETPOS=2", "Every month on the second Friday"},
      {"FREQ=MONTHLY;BYDAY=2MO;BYSETPOS=2", std::nullopt},
      {"FREQ=MONTHLY;BYDAY=-2MO", std::nullopt},
      {"FREQ=YEARLY;BYDAY=1SU;BYMONTH=4", "Every year on the first Sunday of April"},
      {"FREQ=YEARLY;BYDAY=1SU", std::nullopt},
      {"FREQ=YEARLY;BYMONTH=12;BYMONTHDAY=25", "Every year"},
      {"freq=yearly; interval=4 ;", "Every 4 years"},
      {"FREQ=HOURLY", std::nullopt},
      {"FREQ=DAILY;X-NAME=1", std::nullopt},
      {"FREQ=DAILY;FREQ=DAILY", std::nullopt},
      {"FREQ=DAILY;COUNT=2;UNTIL=20250101", std::nullopt},
      {"FREQ=DAILY;COUNT=0", std::nullopt},
      {"FREQ=DAILY;INTERVAL=0", std::nullopt},
      {"FREQ=DAILY;INTERVAL=+2", std::nullopt},
      {"FREQ=DAILY;UNTIL=2025", std::nullopt},
      {"FREQ=DAILY;BYMONTH=x", std::nullopt},
      {"FREQ=DAILY;NOEQUALS", std::nullopt},
      {"INTERVAL=2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // 2024-01-03 is a Wednesday.
    const auto inv = one(calendar("REQUEST", "UID:a\r\nDTSTART:20240103T080000Z\r\nRRULE:" + c.rule + "\r\n"));
    ASSERT_TRUE(inv.recurrence);
    EXPECT_EQ(inv.recurrence->rule, c.rule);
    EXPECT_EQ(inv.recurrence->words, c.words);
  }
}

constexpr std::string_view kBerlinZone =
    "BEGIN:VTIMEZONE\r\nTZID:Berlin Time\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nDTSTART:19700329T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

std::string zoned(std::string_view event) {
  return "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\n" + std::string(kBerlinZone) + "BEGIN:VEVENT\r\nUID:z\r\n" +
         std::string(event) + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

TEST(Calendar, EndsFromDurations) {
  struct Case {
    std::string name;
    std::string lines;
    std::string end_wall;  // empty: no end
    std::int64_t end_s;
  };
  // 2025-03-29T12:00 +0100 is 11:00Z; the clocks go forward that night.
  const std::vector<Case> cases = {
      {"a day later on the wall clock", "DTSTART;TZID=Berlin Time:20250329T120000\r\nDURATION:P1D\r\n",
       "2025-03-30T12:00", 1'743'328'800},
      {"24 hours later in exact time", "DTSTART;TZID=Berlin Time:20250329T120000\r\nDURATION:PT24H\r\n",
       "2025-03-30T13:00", 1'743'332'400},
      {"lower-case designators", "DTSTART;TZID=Berlin Time:20250329T120000\r\nDURATION:p1dt1h30m15s\r\n",
       "2025-03-30T13:30:15", 1'743'334'215},
      {"a week back", "DTSTART:20250329T120000Z\r\nDURATION:-P1W\r\n", "2025-03-22T12:00", 1'742'644'800},
      {"date start", "DTSTART;VALUE=DATE:20240228\r\nDURATION:P2DT23H\r\n", "2024-03-01", 1'709'251'200},
      {"unreadable DTEND wins over DURATION", "DTSTART:20250329T120000Z\r\nDTEND:bad\r\nDURATION:PT1H\r\n", "",
       0},
      {"P alone", "DTSTART:20250329T120000Z\r\nDURATION:P\r\n", "", 0},
      {"PT alone", "DTSTART:20250329T120000Z\r\nDURATION:PT\r\n", "", 0},
      {"hours before T", "DTSTART:20250329T120000Z\r\nDURATION:P1H\r\n", "", 0},
      {"days after T", "DTSTART:20250329T120000Z\r\nDURATION:PT1D\r\n", "", 0},
      {"ten digits", "DTSTART:20250329T120000Z\r\nDURATION:PT1234567890S\r\n", "", 0},
      {"past the year 9999", "DTSTART:99991231T120000Z\r\nDURATION:P1D\r\n", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto inv = one(zoned(c.lines));
    ASSERT_TRUE(inv.start);
    EXPECT_EQ(inv.end ? inv.end->wall : std::string(), c.end_wall);
    if (inv.end) {
      EXPECT_EQ(inv.end->utc_ms, c.end_s * 1000);
      EXPECT_EQ(inv.end->zone, inv.start->zone);
    }
  }
}

TEST(Calendar, ZoneTextsTravelOnce) {
  const auto inv = one(zoned(
      "DTSTART;TZID=Berlin Time:20250329T120000\r\nRECURRENCE-ID;TZID=berlin time:20250329T120000\r\n"
      "DTEND;TZID=Berlin Time:20250329T130000\r\n"));
  ASSERT_EQ(inv.vtimezones.size(), 1u);
  EXPECT_EQ(inv.vtimezones[0].find('\r'), std::string::npos);
  EXPECT_EQ(inv.vtimezones[0].substr(0, 29), "BEGIN:VTIMEZONE\nTZID:Berlin T");
  // Only the end names the zone: nothing travels.
  EXPECT_TRUE(one(zoned("DTSTART:20250329T120000Z\r\nDTEND;TZID=Berlin Time:20250329T130000\r\n")).vtimezones.empty());
}

TEST(Calendar, LocalTexts) {
  const When date{0, std::nullopt, "2025-03-10", false, true};
  EXPECT_EQ(local(date, 36'000), "2025-03-10");
  const When utc{1'741'595'400'000, "UTC", "2025-03-10T08:30", false, false};
  EXPECT_EQ(local(utc, 3600), "2025-03-10 09:30");
  EXPECT_EQ(local(utc, -36'000), "2025-03-09 22:30");
  EXPECT_EQ(local(When{-1, "UTC", "1969-12-31T23:59:59", false, false}, 0), "1969-12-31 23:59");
  EXPECT_EQ(local(When{0, std::nullopt, "2025-03-10T09:30:15", true, false}, 7200), "2025-03-10 09:30");
  // Out of the years 1 to 9999 the wall text stands in.
  EXPECT_EQ(local(When{std::numeric_limits<std::int64_t>::max(), "UTC", "9999-12-31T23:59", false, false}, 0),
            "9999-12-31 23:59");
  EXPECT_EQ(join_and({}), "");
  EXPECT_EQ(join_and({"Monday"}), "Monday");
  EXPECT_EQ(join_and({"Monday", "Friday"}), "Monday and Friday");
  EXPECT_EQ(join_and({"Monday", "Tuesday", "Friday"}), "Monday, Tuesday and Friday");
  EXPECT_EQ(every_phrase(1, "week"), "Every week");
  EXPECT_EQ(every_phrase(2, "week"), "Every 2 weeks");
  EXPECT_EQ(every_phrase(0, "day"), "Every 0 days");
  EXPECT_EQ(weekday_name(0), "Monday");
  EXPECT_EQ(weekday_name(6), "Sunday");
  EXPECT_EQ(weekday_name(7), "day");
}

TEST(Calendar, ReplyRefusals) {
  auto inv = parse(calendar("REQUEST", kEvent)).invitations.at(0);
  struct Case {
    std::string name;
    Invitation inv;
    std::string attendee;
    Partstat answer;
    std::int64_t now_ms;
    InviteError error;
  };
  auto with = [&](auto change) {
    Invitation copy = inv;
    change(copy);
    return copy;
  };
  const std::vector<Case> cases = {
      {"publish", with([](Invitation& i) { i.method = Method::Publish{}; }), "bo@example.org", Partstat::Accepted{}, 0,
       InviteError::NotRequest},
      {"needs action first", with([](Invitation& i) { i.method = Method::Cancel{}; }), "bo@example.org",
       Partstat::NeedsAction{}, 0, InviteError::NotRequest},
      {"delegated", inv, "bo@example.org", Partstat::Delegated{}, 0, InviteError::Unanswerable},
      {"no organizer", with([](Invitation& i) { i.organizer.reset(); }), "bo@example.org", Partstat::Accepted{}, 0,
       InviteError::NoOrganizer},
      {"organizer without address", with([](Invitation& i) { i.organizer->address.clear(); }), "bo@example.org",
       Partstat::Accepted{}, 0, InviteError::NoOrganizer},
      {"not invited", inv, "dee@example.org", Partstat::Accepted{}, 0, InviteError::NotInvited},
      {"empty address", inv, "mailto: ", Partstat::Accepted{}, 0, InviteError::NotInvited},
      {"blank uid", with([](Invitation& i) { i.uid = " "; }), "bo@example.org", Partstat::Accepted{}, 0,
       InviteError::Malformed},
      {"clock past 9999", inv, "bo@example.org", Partstat::Accepted{}, (kLastSecond + 1) * 1000,
       InviteError::Malformed},
      {"no start", with([](Invitation& i) { i.start.reset(); }), "bo@example.org", Partstat::Accepted{}, 0,
       InviteError::Malformed},
      {"zone text with CR LF", with([](Invitation& i) { i.vtimezones = {"BEGIN:VTIMEZONE\r\nEND:VTIMEZONE"}; }),
       "bo@example.org", Partstat::Accepted{}, 0, InviteError::Malformed},
      {"unwritable recurrence id",
       with([](Invitation& i) { i.recurrence_id = When{0, "Bad\"Zone", "2024-03-05T09:30", false, false}; }),
       "bo@example.org", Partstat::Accepted{}, 0, InviteError::Malformed},
      {"organizer address with a line break", with([](Invitation& i) { i.organizer->address = "a\nb"; }),
       "bo@example.org", Partstat::Accepted{}, 0, InviteError::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = reply(c.inv, c.attendee, c.answer, c.now_ms, "p");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), c.error);
  }
}

TEST(Calendar, ReplyLines) {
  auto inv = parse(calendar("REQUEST", kEvent)).invitations.at(0);
  inv.sequence = -3;
  inv.summary = "a,b;c\\d\ne\tf";
  inv.organizer->name = "  ";
  inv.attendees.push_back(inv.attendees[0]);
  inv.attendees.back().name = "Second Bo";
  inv.vtimezones = {"BEGIN:VTIMEZONE\nTZID:X\n\nEND:VTIMEZONE\n"};
  const auto text = reply(inv, "bo@example.org", Partstat::Declined{}, 0, "-//A, B//EN");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "BEGIN:VCALENDAR\r\nPRODID:-//A\\, B//EN\r\nVERSION:2.0\r\nCALSCALE:GREGORIAN\r\nMETHOD:REPLY\r\n"
            "BEGIN:VTIMEZONE\r\nTZID:X\r\nEND:VTIMEZONE\r\n"
            "BEGIN:VEVENT\r\nUID:abc-1@example.org\r\nSEQUENCE:0\r\nDTSTAMP:19700101T000000Z\r\n"
            "DTSTART:20240305T093000Z\r\nSUMMARY:a\\,b\\;c\\\\d\\nef\r\nORGANIZER:mailto:ann@example.org\r\n"
            "ATTENDEE;PARTSTAT=DECLINED;CN=\"Bo\":mailto:bo@example.org\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");

  // Folding: 75 bytes, then a space and 74.
  struct Fold {
    std::string summary;
    std::vector<std::size_t> lengths;  // of the SUMMARY line's physical lines
  };
  const std::vector<Fold> folds = {
      {std::string(192, 's'), {75, 75, 52}},
      {std::string(67, 's'), {75}},
      {std::string(66, 's') + "\xC3\xA9", {74, 3}},
  };
  for (const auto& f : folds) {
    SCOPED_TRACE(f.summary.size());
    inv.summary = f.summary;
    const auto folded = reply(inv, "bo@example.org", Partstat::Accepted{}, 0, "p");
    ASSERT_TRUE(folded);
    auto at = folded->find("SUMMARY:");
    std::vector<std::size_t> lengths;
    while (true) {
      const auto end = folded->find("\r\n", at);
      lengths.push_back(end - at);
      at = end + 2;
      if ((*folded)[at] != ' ') break;
    }
    EXPECT_EQ(lengths, f.lengths);
  }
}

// An independent reader: Python's icalendar, where the system has it.
TEST(Calendar, ReplyReadByAnotherProgram) {
  if (std::system("/usr/bin/python3 -c 'import icalendar' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-icalendar is not installed for /usr/bin/python3";
  // After RFC 5546's first REQUEST, with the eastern zone of RFC 5545's examples.
  const std::string request =
      "BEGIN:VCALENDAR\r\nPRODID:-//Example/ExampleCalendarClient//EN\r\nMETHOD:REQUEST\r\nVERSION:2.0\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\nLAST-MODIFIED:20050809T050000Z\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:20070311T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\n"
      "TZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nTZNAME:EDT\r\nEND:DAYLIGHT\r\n"
      "BEGIN:STANDARD\r\nDTSTART:20071104T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\n"
      "TZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nTZNAME:EST\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nORGANIZER;CN=\"A, the chair\":mailto:a@example.com\r\n"
      "ATTENDEE;ROLE=CHAIR;PARTSTAT=ACCEPTED:mailto:a@example.com\r\n"
      "ATTENDEE;RSVP=TRUE;CUTYPE=INDIVIDUAL;CN=B:mailto:b@example.com\r\n"
      "ATTENDEE;RSVP=TRUE;CUTYPE=INDIVIDUAL:mailto:c@example.com\r\n"
      "DTSTAMP:19970611T190000Z\r\nDTSTART;TZID=America/New_York:20250701T160000\r\n"
      "DTEND;TZID=America/New_York:20250701T170000\r\n"
      "RECURRENCE-ID;TZID=America/New_York:20250701T160000\r\n"
      "SUMMARY:Conference\\, with a summary long enough that its line is folded when written back\r\n"
      "UID:calsrv.example.com-873970198738777@example.com\r\nSEQUENCE:1\r\nSTATUS:CONFIRMED\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  const auto inv = one(request);
  ASSERT_TRUE(inv.start);
  EXPECT_EQ(inv.start->utc_ms, 1'751'400'000'000);  // 20:00 UTC, on summer time
  const auto text = reply(inv, "B@EXAMPLE.COM", Partstat::Accepted{}, 1'751'000'000'000, "-//Test//EN");
  ASSERT_TRUE(text);
  static constexpr std::string_view kScript = R"(
import sys
import icalendar
cal = icalendar.Calendar.from_ical(sys.stdin.buffer.read())
print(cal['METHOD'])
for part in cal.walk():
    if part.name == 'VTIMEZONE':
        print('zone', part['TZID'], len(part.subcomponents))
    if part.name == 'VEVENT':
        print('uid', part['UID'])
        print('sequence', part['SEQUENCE'])
        print('start', part.decoded('DTSTART').isoformat())
        print('recurrence', part.decoded('RECURRENCE-ID').isoformat())
        print('stamp', part.decoded('DTSTAMP').isoformat())
        print('summary', part['SUMMARY'])
        print('organizer', part['ORGANIZER'], part['ORGANIZER'].params['CN'])
        a = part['ATTENDEE']
        print('attendee', a, a.params['PARTSTAT'], a.params['CN'])
)";
  const auto ran = orvel_testing::run_program({"/usr/bin/python3", "-c", std::string(kScript)}, *text);
  ASSERT_EQ(ran.status, 0) << *text;
  EXPECT_EQ(ran.out,
            "REPLY\n"
            "zone America/New_York 2\n"
            "uid calsrv.example.com-873970198738777@example.com\n"
            "sequence 1\n"
            "start 2025-07-01T16:00:00-04:00\n"
            "recurrence 2025-07-01T16:00:00-04:00\n"
            "stamp 2025-06-27T04:53:20+00:00\n"
            "summary Conference, with a summary long enough that its line is folded when written back\n"
            "organizer mailto:a@example.com A, the chair\n"
            "attendee mailto:b@example.com ACCEPTED B\n");
}

// Calendars written after RFC 5545's own examples.
TEST(Calendar, ExamplesOfTheStandard) {
  // The eastern zone with the rules that changed in 2007, and an all-day
  // yearly event and a timed event in it.
  const std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//RDU Software//NONSGML HandCal//EN\r\nMETHOD:PUBLISH\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\nLAST-MODIFIED:20050809T050000Z\r\n"
      "BEGIN:STANDARD\r\nDTSTART:19671029T020000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;UNTIL=20061029T060000Z\r\n"
      "TZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nTZNAME:EST\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:19870405T020000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU;UNTIL=20060402T070000Z\r\n"
      "TZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nTZNAME:EDT\r\nEND:DAYLIGHT\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:20070311T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\n"
      "TZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nTZNAME:EDT\r\nEND:DAYLIGHT\r\n"
      "BEGIN:STANDARD\r\nDTSTART:20071104T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\n"
      "TZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nTZNAME:EST\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nDTSTAMP:19980309T231000Z\r\nUID:guid-1.example.com\r\n"
      "ORGANIZER:mailto:mrbig@example.com\r\n"
      "ATTENDEE;RSVP=TRUE;ROLE=REQ-PARTICIPANT;CUTYPE=GROUP:\r\n mailto:employee-A@example.com\r\n"
      "DESCRIPTION:Project XYZ Review Meeting\r\nCATEGORIES:MEETING\r\nCLASS:PUBLIC\r\n"
      "CREATED:19980309T130000Z\r\nSUMMARY:XYZ Project Review\r\n"
      "DTSTART;TZID=America/New_York:19980312T083000\r\nDTEND;TZID=America/New_York:19980312T093000\r\n"
      "LOCATION:1CP Conference Room 4350\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:19970901T130000Z-123403@example.com\r\nDTSTAMP:19970901T130000Z\r\n"
      "DTSTART;VALUE=DATE:19971102\r\nSUMMARY:Our Blissful Anniversary\r\nTRANSP:TRANSPARENT\r\n"
      "CLASS:CONFIDENTIAL\r\nCATEGORIES:ANNIVERSARY,PERSONAL,SPECIAL OCCASION\r\nRRULE:FREQ=YEARLY\r\n"
      "END:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:19970901T130000Z-123401@example.com\r\nDTSTAMP:19970901T130000Z\r\n"
      "DTSTART;TZID=America/New_York:20071104T013000\r\nDURATION:PT1H\r\nSUMMARY:Twice at half past one\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  auto parsed = parse(text);
  ASSERT_EQ(parsed.invitations.size(), 3u);
  const auto& review = parsed.invitations[0];
  EXPECT_EQ(review.method, Method(Method::Publish{}));
  EXPECT_EQ(review.kind, Kind(Kind::Other{}));
  EXPECT_EQ(review.start->utc_ms, 889'709'400'000);  // 13:30 UTC, on winter time
  EXPECT_EQ(review.end->utc_ms - review.start->utc_ms, 3'600'000);
  EXPECT_EQ(review.attendees.at(0).address, "employee-A@example.com");
  EXPECT_EQ(local(*review.start, -5 * 3600), "1998-03-12 08:30");
  ASSERT_EQ(review.vtimezones.size(), 1u);
  const auto& anniversary = parsed.invitations[1];
  EXPECT_TRUE(anniversary.all_day);
  EXPECT_EQ(anniversary.start->wall, "1997-11-02");
  EXPECT_EQ(anniversary.recurrence->words, std::optional<std::string>("Every year"));
  EXPECT_TRUE(anniversary.vtimezones.empty());
  // 01:30 happens twice that night: the first, on summer time, is taken; an
  // hour of exact time later the clock shows 01:30 again.
  const auto& twice = parsed.invitations[2];
  EXPECT_EQ(twice.start->utc_ms, 1'194'154'200'000);
  EXPECT_EQ(twice.end->utc_ms, 1'194'157'800'000);
  EXPECT_EQ(twice.end->wall, "2007-11-04T01:30");
}

}  // namespace calendar_test
}  // namespace orvel_mail::invite
