#include "orvel_mail/calendar_parts.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "orvel_mail/base64.hpp"

namespace orvel_mail {
namespace {

std::vector<std::string> parts_of(std::string_view raw) {
  return calendar_parts(std::as_bytes(std::span(raw.data(), raw.size())));
}

const std::string kHead = "From: a@example.com\r\nTo: b@example.com\r\nSubject: Invitation\r\nMIME-Version: 1.0\r\n";

// A multipart/mixed message of the given parts (each its headers and body).
std::string mixed(const std::vector<std::string>& parts) {
  std::string m = kHead + "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  for (const auto& p : parts) m += "--b\r\n" + p + "\r\n";
  return m + "--b--\r\n";
}

std::string attachment(std::string_view type, std::string_view name, std::string_view body) {
  return "Content-Type: " + std::string(type) + "\r\nContent-Disposition: attachment; filename=\"" + std::string(name) +
         "\"\r\n\r\n" + std::string(body);
}

TEST(MimeCalendar, FindsCalendarParts) {
  const std::string invite = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nEND:VCALENDAR";
  const std::string alternative =
      "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
      "--alt\r\nContent-Type: text/plain\r\n\r\nYou are invited\r\n"
      "--alt\r\nContent-Type: text/calendar; method=REQUEST; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      orvel_mail::base64::encode("BEGIN:VCALENDAR\r\nSUMMARY:caf\xC3\xA9\r\nEND:VCALENDAR") + "\r\n--alt--";
  const std::string forwarded = "Content-Type: message/rfc822\r\n\r\n" + kHead +
                                "Content-Type: application/ICS\r\n\r\nBEGIN:VCALENDAR\r\nUID:inner\r\nEND:VCALENDAR";
  struct Case {
    const char* name;
    std::string raw;
    std::vector<std::string> want;
  } cases[] = {
      {"alternative then attachment, in part order",
       mixed({alternative, attachment("application/octet-stream", "invite.ics", invite)}),
       {"BEGIN:VCALENDAR\r\nSUMMARY:caf\xC3\xA9\r\nEND:VCALENDAR", invite}},
      {"name in upper case", mixed({attachment("application/octet-stream", "MEETING.ICS", invite)}), {invite}},
      {"name only ending in .ics.txt", mixed({attachment("text/plain", "x.ics.txt", invite)}), {}},
      {"name in the type's parameters",
       mixed({"Content-Type: application/octet-stream; name=\"cal.ics\"\r\n\r\n" + invite}), {invite}},
      {"quoted-printable, charset left alone",
       mixed({"Content-Type: text/calendar; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
              "SUMMARY:caf=E9=\r\n!"}),
       {"SUMMARY:caf\xE9!"}},
      {"malformed base64 read leniently",
       mixed({"Content-Type: text/calendar\r\nContent-Transfer-Encoding: base64\r\n\r\nQU*JD"}), {"ABC"}},
      {"a whole message of one calendar", kHead + "Content-Type: TEXT/Calendar\r\n\r\n" + invite, {invite}},
      {"inside an attached message", mixed({forwarded}), {"BEGIN:VCALENDAR\r\nUID:inner\r\nEND:VCALENDAR"}},
      {"empty body left out",
       mixed({"Content-Type: text/calendar\r\n\r\n", attachment("text/calendar", "b.ics", invite)}), {invite}},
      {"no calendar", mixed({"Content-Type: text/plain\r\n\r\nhello", attachment("image/png", "ics", "x")}), {}},
      {"not a message", std::string("\0\x01\x02", 3), {}},
      {"nothing", "", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parts_of(c.raw), c.want);
  }
}

TEST(MimeCalendar, BoundsItsAnswer) {
  // An oversized body is left out and does not count toward the sixteen.
  std::vector<std::string> parts{"Content-Type: text/calendar\r\n\r\n" + std::string(kCalendarBodyMost + 1, 'x'),
                                 "Content-Type: text/calendar\r\n\r\n" + std::string(kCalendarBodyMost, 'y')};
  for (int i = 0; i < 20; ++i) parts.push_back("Content-Type: text/calendar\r\n\r\nUID:" + std::to_string(i));
  const auto got = parts_of(mixed(parts));
  ASSERT_EQ(got.size(), kCalendarBodiesMost);
  EXPECT_EQ(got[0], std::string(kCalendarBodyMost, 'y'));
  EXPECT_EQ(got[1], "UID:0");
  EXPECT_EQ(got.back(), "UID:14");

  // The visit stops after 4096 parts, before a calendar that comes later.
  std::vector<std::string> many(kCalendarPartsVisited, "Content-Type: text/plain\r\n\r\nx");
  many.push_back("Content-Type: text/calendar\r\n\r\nUID:late");
  EXPECT_TRUE(parts_of(mixed(many)).empty());
  many.erase(many.begin(), many.begin() + 2);  // the root and 4094 plain parts come first
  EXPECT_EQ(parts_of(mixed(many)), std::vector<std::string>{"UID:late"});
}

}  // namespace
}  // namespace orvel_mail
