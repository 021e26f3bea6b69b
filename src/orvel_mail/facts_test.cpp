#include "orvel_mail/facts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using orvel_mail::facts::CalendarFacts;
using orvel_mail::facts::MessageFacts;
namespace facts = orvel_mail::facts;

std::string fixture(const std::string& name) {
  const char* root = std::getenv("ORVEL_TESTDATA");
  std::ifstream in(std::string(root ? root : "testdata") + "/facts/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AttachedMessage, WrittenByAnotherProgram) {
  // Written by Python's email package: folded UTF-8 words with CR LF, and
  // Latin-1 Q words with bare LF.
  EXPECT_EQ(facts::message(fixture("utf8_words.eml")),
            (MessageFacts{"Réunion trimestrielle — café, thé et 日本語の資料をご覧ください",
                          "Zoë Müller <zoe@example.org>", "Tue, 05 Mar 2024 09:30:00 +0100", 1709627400000}));
  EXPECT_EQ(facts::message(fixture("latin1_words.eml")),
            (MessageFacts{"Grüße aus Köln", "Jürgen <j@example.de>", "Tue, 5 Mar 24 09:30 GMT", 1709631000000}));
}

TEST(AttachedMessage, HeaderEndsAndLines) {
  const std::string big_header = "Subject: late\r\n" + std::string(facts::kFactsWindow, 'x') + "\r\n\r\nbody";
  struct Case {
    const char* name;
    std::string in;
    std::optional<MessageFacts> want;
  };
  const Case cases[] = {
      {"empty header", "\r\n\r\nSubject: x\r\n", std::nullopt},
      {"no separator", "Subject: x\r\n", std::nullopt},
      {"short", "a\n\n", std::nullopt},
      {"separator past the window", big_header, std::nullopt},
      {"subject without value", "Subject:\r\n\r\n", MessageFacts{"", "", "", std::nullopt}},
      {"names in any case", "SUBJECT: a\r\nfrom: b\r\nDaTe: 5 Mar 24 09:30 GMT\r\n\r\n",
       MessageFacts{"a", "b", "5 Mar 24 09:30 GMT", 1709631000000}},
      {"other names", "Resent-Date: 5 Mar 24 09:30\r\nSubject-Extra: x\r\nno colon\r\n: empty name\r\n\r\n",
       std::nullopt},
      {"last date wins", "Date: 5 Mar 24 09:30 GMT\r\nDate: tomorrow\r\n\r\n",
       MessageFacts{"", "", "tomorrow", std::nullopt}},
      {"folded without the blank", "Subject: Hello\r\n World\r\n\r\n", MessageFacts{"HelloWorld", "", "", std::nullopt}},
      {"LF only", "Subject: a\nFrom: b\n\nbody", MessageFacts{"a", "b", "", std::nullopt}},
      {"CR LF CR LF in an LF body cuts there", "Subject: a\n\nbody\r\n\r\nFrom: b\r\n",
       MessageFacts{"a", "", "", std::nullopt}},
      {"raw 8-bit", "Subject: caf\xe9\r\n\r\n", MessageFacts{"caf\xEF\xBF\xBD", "", "", std::nullopt}},
      {"blanks around the name", "  Subject  :  x  \r\n\r\n", MessageFacts{"x", "", "", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(facts::message(c.in), c.want) << c.name;
}

TEST(AttachedMessage, EncodedWords) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"=?UTF-8?Q?Caf=C3=A9?= =?UTF-8?Q?_au_lait?=", "Café au lait"},
      {"=?UTF-8?Q?=C3?= =?UTF-8?Q?=A9?=", "é"},
      {"=?UTF-8?Q?a?= =?ISO-8859-1?Q?=E9?=", "aé"},
      {"=?UTF-8?Q?a?= plain", "a plain"},
      {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
      {"=?UTF-8?Q?=ZZ?=", "=?UTF-8?Q?=ZZ?="},
      {"=?UTF-8?B?w6k==?=", "é"},
      {"=?UTF-8?B?w6 k?=", "=?UTF-8?B?w6 k?="},
      {"=?UTF-8?B?w6l?=", "=?UTF-8?B?w6l?="},
      {"=?UTF-8?Q?=+A?=", "\n"},
      {"=?UTF-8?Q?a=?=", "a="},
      {"=?UTF-8*en?Q?hi?=", "hi"},
      {"x=?UTF-8?Q?hi?=y", "xhiy"},
      {"\"=?UTF-8?Q?hi?=\" <a@b>", "\"hi\" <a@b>"},
      {"=?UTF-8?Q", "=?UTF-8?Q"},
      {"=?iso-8859-1?q?Gr=FC=DFe?=", "Grüße"},
      {"=?bogus?Q?abc?=", "abc"},
      {"=?a?q?x =?b?q?y?=", "=?a?q?x y"},
      {"=?u?b?AAAA=?u?b?QQ==?=", "=?u?b?AAAAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(facts::decode_words(c.in), c.want) << c.in;
}

TEST(AttachedMessage, Dates) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"Tue, 5 Mar 2024 09:30:00 +0100", 1709627400000},
      {"5 Mar 24 09:30 GMT", 1709631000000},
      {"Tue, 5 Mar 2024", std::nullopt},
      {"5 Mar 2024 09:30 +01", 1709631000000},
      {"5 Mar 2024 09:30 +01x0", std::nullopt},
      {"5 Mar 2024 09:30:", std::nullopt},
      {"5 March 2024 09:30 -0130 (comment)", 1709631000000 + 90 * 60000},
      {"5 Marzo 2024 09:30", 1709631000000},
      {"5 Ma 2024 09:30", std::nullopt},
      {"x, 5 Mar 99 09:30", 920626200000},
      {"5 Mar 0 00:00", 11021 * 86400000LL},
      {"0 Mar 2024 00:00", 1709596800000 - 5 * 86400000LL},
      {"5 Mar 2024 09", std::nullopt},
      {"5 Mar 2024 25:99:00 Z", 1709596800000 + 25 * 3600000LL + 99 * 60000LL},
      {"5 Mar 9223372036854775807 09:30", std::nullopt},
      {"99999999999999999999 Mar 2024 09:30", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(facts::rfc5322_date(c.in), c.want) << c.in;
  EXPECT_EQ(facts::days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(facts::days_from_civil(2000, 2, 29), 11016);
  EXPECT_EQ(facts::days_from_civil(2024, 3, 5), 19787);
  EXPECT_EQ(facts::days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(facts::days_from_civil(2024, 3, 0), 19782);
}

TEST(AttachedMessage, Unfold) {
  using V = std::vector<std::string>;
  EXPECT_EQ(facts::unfold(""), V{""});
  EXPECT_EQ(facts::unfold("a\r\n b\n\tc\nd\n"), (V{"abc", "d", ""}));
  EXPECT_EQ(facts::unfold(" a\n\n x"), (V{" a", "x"}));
  EXPECT_EQ(facts::unfold("a\r\r\nb"), (V{"a\r", "b"}));
}

TEST(AttachedCalendar, WrittenByAnotherProgram) {
  // Written by Python's icalendar: folded lines, a VALARM without a summary
  // and a second event.
  EXPECT_EQ(facts::calendar(fixture("invite.ics")),
            (CalendarFacts{"REQUEST", "Planning; budget, and a long title that the writer folds over more than one line",
                           "2024-03-05 09:30 UTC", "2024-03-05 10:45 UTC", 1709631000000, 1709635500000, false,
                           "Room 4, second floor", "Ann Lee", "ann@example.org"}));
}

CalendarFacts event(std::string title) {
  CalendarFacts f;
  f.title = std::move(title);
  return f;
}

TEST(AttachedCalendar, Scan) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<CalendarFacts> want;
  };
  const std::string b = "BEGIN:VCALENDAR\r\n";
  CalendarFacts lower = event("x");
  CalendarFacts methods = event("");
  methods.method = "PUBLISH";
  CalendarFacts request = event("t");
  request.method = "REQUEST";
  const Case cases[] = {
      {"lower-case gate", "begin:vcalendar\nBEGIN:VEVENT\nSUMMARY:x\nEND:VEVENT\n", std::nullopt},
      {"gate in a description", "BEGIN:VEVENT\nDESCRIPTION:BEGIN:VCALENDAR\nSUMMARY:x\n", event("x")},
      {"lower-case names", b + "begin:vevent\nsummary:x\nend:vevent\n", lower},
      {"END with a blank", b + "BEGIN:VEVENT\nEND:VEVENT \nSUMMARY:late\n", event("late")},
      {"second event", b + "BEGIN:VEVENT\nSUMMARY:one\nEND:VEVENT\nBEGIN:VEVENT\nSUMMARY:two\nEND:VEVENT\n",
       event("one")},
      {"alarm summary", b + "BEGIN:VEVENT\nSUMMARY:one\nBEGIN:VALARM\nSUMMARY:ring\nEND:VALARM\nEND:VEVENT\n",
       event("ring")},
      {"zone before the event", b + "BEGIN:VTIMEZONE\nDTSTART:19701025T030000\nEND:VTIMEZONE\nBEGIN:VEVENT\n",
       event("")},
      {"method inside and after",
       b + "BEGIN:VEVENT\nMETHOD:REQUEST\nEND:VEVENT\nMETHOD: publish \n", methods},
      {"method before", b + "METHOD:request\nBEGIN:VEVENT\nSUMMARY:t", request},
      {"only a method", b + "METHOD:REQUEST\n", std::nullopt},
      {"blank in a name", b + "BEGIN:VEVENT\nSUMMARY :x\n;x:y\nnocolon\n", event("")},
      {"text escapes", b + "BEGIN:VEVENT\nSUMMARY:Lunch\\nat noon\\\n", event("Lunch\nat noon")},
      {"escaped separators", b + "BEGIN:VEVENT\nSUMMARY: a\\,b\\;c\\\\d\\x \n", event("a,b;c\\dx")},
  };
  for (const auto& c : cases) EXPECT_EQ(facts::calendar(c.in), c.want) << c.name;
}

TEST(AttachedCalendar, Organizer) {
  struct Case {
    const char* line;
    const char* organizer;
    const char* address;
  };
  const Case cases[] = {
      {"ORGANIZER;CN=\"Ann Lee\":mailto:x", "Ann Lee", "x"},
      {"ORGANIZER:MAILTO:x", "x", "x"},
      {"ORGANIZER;ROLE=CHAIR:x", "x", "x"},
      {"ORGANIZER:Mailto:x", "Mailto:x", "Mailto:x"},
      {"ORGANIZER;ROLE=CHAIR;cn=Bo:  mailto:mailto:x ", "Bo", "x"},
      {"ORGANIZER;Cn=Bo:x", "x", "x"},
  };
  for (const auto& c : cases) {
    const auto f = facts::calendar("BEGIN:VCALENDAR\nBEGIN:VEVENT\n" + std::string(c.line) + "\nEND:VEVENT\n");
    ASSERT_TRUE(f) << c.line;
    EXPECT_EQ(f->organizer, c.organizer) << c.line;
    EXPECT_EQ(f->organizer_address, c.address) << c.line;
  }
}

TEST(AttachedCalendar, Times) {
  struct Case {
    const char* value;
    const char* params;
    facts::IcsTime want;
  };
  const Case cases[] = {
      {"20240305", "VALUE=DATE", {"2024-03-05", 1709596800000, true}},
      {"20240305", "", {"2024-03-05", 1709596800000, true}},
      {"20240305X", "value=date", {"2024-03-05", 1709596800000, true}},
      {"20240305T093000Z", "VALUE=DATE-TIME", {"2024-03-05 09:30 UTC", 1709631000000, false}},
      {"20240305T093000Z", "", {"2024-03-05 09:30 UTC", 1709631000000, false}},
      {"20240305T0930Z", "", {"2024-03-05 09:30 UTC", 1709631000000, false}},
      {"20240305T093000", "TZID=\"America/New_York\"", {"2024-03-05 09:30 (America/New_York)", std::nullopt, false}},
      {"20240305T093000", "X=1;tzid=Europe/Paris", {"2024-03-05 09:30 (Europe/Paris)", std::nullopt, false}},
      {"20240305T093000", "TzId=America/New_York", {"2024-03-05 09:30", std::nullopt, false}},
      {"2024-03-05", "", {"2024-03-05", std::nullopt, false}},
      {"2024030", "", {"2024030", std::nullopt, false}},
      {" 20240305T09 ", "", {"20240305T09", std::nullopt, false}},
      {"20240305Txx30", "", {"20240305Txx30", std::nullopt, false}},
      {"+0241305", "", {"0024-13-05", facts::days_from_civil(24, 13, 5) * 86400000LL, true}},
      {"20249905T990000Z", "", {"2024-99-05 99:00 UTC", (facts::days_from_civil(2024, 99, 5) * 86400LL + 99 * 3600) * 1000, false}},
      {"20240305T0930xxZ", "", {"2024-03-05 09:30 UTC", 1709631000000, false}},
      {"abc", "", {"abc", std::nullopt, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(facts::ics_time(c.value, c.params), c.want) << c.value;
  // The example of a whole event: a UTC start and a local end.
  const auto f = facts::calendar(
      "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nSUMMARY:Team sync\r\nDTSTART:20240305T093000Z\r\n"
      "DTEND;TZID=Europe/Paris:20240305T113000\r\nLOCATION:Room 4\\, second floor\r\nEND:VEVENT\r\n");
  EXPECT_EQ(f, (CalendarFacts{"REQUEST", "Team sync", "2024-03-05 09:30 UTC", "2024-03-05 11:30 (Europe/Paris)",
                              1709631000000, std::nullopt, false, "Room 4, second floor", "", ""}));
  // An all-day event's end is its own date; its flag comes from the start.
  const auto day = facts::calendar("BEGIN:VCALENDAR\nBEGIN:VEVENT\nDTSTART;VALUE=DATE:20240305\nDTEND;VALUE=DATE:20240306\n");
  ASSERT_TRUE(day);
  EXPECT_EQ(day->end, "2024-03-06");
  EXPECT_EQ(day->end_ms, 1709683200000);
  EXPECT_TRUE(day->all_day);
}

}  // namespace
