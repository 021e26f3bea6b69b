// The facts a saved attachment gives of itself: kept by the kind of file,
// and shown with the message's files.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "orvel_store/intake/attachment_cache.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/pages_testing.hpp"
#include "orvel_store/reading/reader_reads.hpp"

namespace orvel_store {
namespace file_facts_test {

using orvel_mail::facts::CalendarFacts;
using orvel_mail::facts::MessageFacts;
using testing::kNow;
using testing::Pages;

constexpr std::string_view kMessage =
    "Subject: =?UTF-8?Q?Caf=C3=A9?=\r\nFrom: Ann <ann@example.org>\r\nDate: Tue, 5 Mar 2024 09:30:00 +0100\r\n\r\nHi";
constexpr std::string_view kCalendar =
    "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nSUMMARY:Team sync\r\nDTSTART:20240305T093000Z\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

struct Files : Pages {
  Files() {
    thread("c", kNow);
    run("INSERT INTO parts(a,entry,id,mime,filename,size,downloadable) VALUES"
        "('acct','c.1','2','message/rfc822','fwd',10,1),"
        "('acct','c.1','3','application/octet-stream','Note.EML',10,1),"
        "('acct','c.1','4','application/octet-stream','invite.ics',10,1),"
        "('acct','c.1','5','application/pdf','a.pdf',10,1),"
        "('acct','c.1','6','text/calendar','empty.ics',10,1),"
        "('acct','c.1','7','text/plain','notes.txt',10,1)");
  }
  std::filesystem::path file(const std::string& name, std::string_view bytes) {
    const auto path = tmp.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  void remember(const std::string& part, std::string_view type, const std::filesystem::path& path) {
    auto r = s.intake().remember_file_facts("acct", "c.1", part, type, path);
    ASSERT_TRUE(r) << part << ": " << r.error().message();
  }
};

TEST(FileFacts, KeptByTheKindOfFileAndShownWithTheFiles) {
  Files f;
  const auto message = f.file("m.bin", kMessage);
  const auto calendar = f.file("c.bin", kCalendar);
  f.remember("2", "message/rfc822", message);           // by its type
  f.remember("3", "application/octet-stream", message);  // by its name
  f.remember("4", "application/octet-stream", calendar);
  f.remember("5", "application/pdf", calendar);  // neither: nothing kept
  f.remember("6", "text/calendar", f.file("e.bin", "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\n"));  // says nothing
  f.remember("7", "Text/Calendar; charset=utf-8", calendar);  // the detected type counts
  EXPECT_EQ(f.count("SELECT count(*) FROM file_facts"), 4);
  EXPECT_EQ(f.text("SELECT facts FROM file_facts WHERE part='2'"),
            R"({"subject":"Café","from":"Ann <ann@example.org>","date":"Tue, 5 Mar 2024 09:30:00 +0100",)"
            R"("date_ms":1709627400000})");

  auto files = f.s.reader_reads().part_facts("acct", "c.1");
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 6u);
  const MessageFacts m{"Café", "Ann <ann@example.org>", "Tue, 5 Mar 2024 09:30:00 +0100", 1709627400000};
  CalendarFacts c;
  c.method = "REQUEST";
  c.title = "Team sync";
  c.start = "2024-03-05 09:30 UTC";
  c.start_ms = 1709631000000;
  const std::optional<MessageFacts> no_message;
  const std::optional<CalendarFacts> no_calendar;
  const std::vector<std::pair<std::optional<MessageFacts>, std::optional<CalendarFacts>>> want = {
      {m, no_calendar}, {m, no_calendar}, {no_message, c}, {no_message, no_calendar}, {no_message, no_calendar},
      {no_message, c}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*files)[i].second.message, want[i].first) << (*files)[i].first;
    EXPECT_EQ((*files)[i].second.calendar, want[i].second) << (*files)[i].first;
  }

  // Facts that no longer read as their record show as none; a message that
  // goes takes its facts with it.
  f.run("UPDATE file_facts SET facts='{}' WHERE part='2'");
  auto damaged = f.s.reader_reads().part_facts("acct", "c.1");
  ASSERT_TRUE(damaged);
  EXPECT_EQ((*damaged)[0].second.message, std::nullopt);
  EXPECT_EQ((*damaged)[1].second.message, m);
  f.run("DELETE FROM entries WHERE id='c.1'");
  EXPECT_EQ(f.count("SELECT count(*) FROM file_facts"), 0);
}

TEST(FileFacts, AMissingFileIsAStorageError) {
  Files f;
  auto r = f.s.intake().remember_file_facts("acct", "c.1", "2", "message/rfc822", f.tmp.path() / "gone.bin");
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<Error::Io>(r.error().v));
  // Other files are not read at all.
  EXPECT_TRUE(f.s.intake().remember_file_facts("acct", "c.1", "5", "application/pdf", f.tmp.path() / "gone.bin"));
}

}  // namespace file_facts_test
}  // namespace orvel_store
