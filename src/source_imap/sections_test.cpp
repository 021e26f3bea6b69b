// Section reads against a scripted server, for what Dovecot never answers:
// stray or malformed BODY items, refusals, and a connection cut mid-part.

#include "source_imap/sections.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/scripted_testing.hpp"
#include "source_imap/wire/testing.hpp"

namespace source_imap {
namespace section_reads_scripted {

namespace os = orvel_source;
using wire::testing::read_line;
using wire::testing::read_to_end;
using wire::testing::ScriptedServer;
using wire::testing::send_all;

const std::string kInbox = folder_id("acct", "INBOX");
const std::string kArchive = folder_id("acct", "Archive");
const std::string kClose = "<close>";

// Answers each command line with the next reply, keeping the lines; a reply
// ending in kClose drops the connection after what comes before it.
struct Script {
  std::vector<std::string> replies;
  std::vector<std::string> seen;
  ScriptedServer server{[this](int fd) {
    for (const std::string& reply : replies) {
      const std::string line = read_line(fd);
      if (line.empty()) return;
      seen.push_back(line);
      if (reply.ends_with(kClose)) {
        send_all(fd, std::string_view(reply).substr(0, reply.size() - kClose.size()));
        return;
      }
      send_all(fd, reply);
    }
    const std::string rest = read_to_end(fd);
    if (!rest.empty()) seen.push_back(rest);
  }};
};

class KeptSink final : public os::PartSink {
 public:
  os::Pending<void> write(std::span<const std::byte> bytes) override {
    held.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    co_return orvel_core::Result<void, SourceError>();
  }
  std::string held;
};

// The record over a connection to the script, with an inbox and an archive.
struct Fixture : imap_testing::ScriptedImap {
  std::unique_ptr<Imap> make(uint16_t port) {
    imap_testing::ScriptedAccount account;
    account.folders[kInbox] = Folder{"INBOX", "INBOX", false, os::CollectionRole::Inbox};
    account.folders[kArchive] = Folder{"Archive", "Archive", false, os::CollectionRole::Archive};
    return ScriptedImap::make(std::move(account), port);
  }
};

std::string examined(uint32_t uidvalidity) {
  return "* 3 EXISTS\r\n* OK [UIDVALIDITY " + std::to_string(uidvalidity) + "] v\r\nG OK [READ-ONLY] done\r\n";
}

std::string literal(const std::string& bytes) { return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes; }

std::string kind_of(const SourceError& e) {
  if (const auto* p = std::get_if<SourceError::Provider>(&e.v)) return "Provider:" + p->value.reason.str();
  return std::visit([](const auto& k) { return std::string(std::decay_t<decltype(k)>::tag); }, e.v);
}

// The text, or the failure's name after "!".
std::string outcome(const SourceResult<std::string>& got) { return got ? *got : "!" + kind_of(got.error()); }

// What one operation of a fresh record gave against the script: its result,
// what the sink holds, and the lines the server read.
template <class T>
struct Run {
  T got;
  std::string held;
  std::vector<std::string> seen;
};

// `act(imap, sink)` is the operation.
template <class Act>
auto run_against(std::vector<std::string> replies, Act act) {
  Script script;
  script.replies = std::move(replies);
  Fixture f;
  auto imap = f.make(script.server.port());
  KeptSink sink;
  auto got = f.run(act(*imap, sink));
  imap.reset();
  script.server.finish();
  return Run<decltype(got)>{std::move(got), std::move(sink.held), std::move(script.seen)};
}

TEST(SectionText, PathsOfPartIds) {
  std::string deep = "1";
  for (int i = 1; i < 32; ++i) deep += ".9";
  struct Case {
    std::string part;
    std::string want;  // the numbers joined by ".", or "!" and the failure
  };
  const std::vector<Case> cases = {
      {"1.2:text/plain:base64:utf-8", "1.2"}, {"2", "2"},          {"+3.4294967295", "3.4294967295"},
      {"1.0:x", "!Protocol"},                 {":x", "!Protocol"}, {"a.b", "!Protocol"},
      {"1..2", "!Protocol"},                  {"1.", "!Protocol"}, {"4294967296", "!Protocol"},
      {deep, deep},                           {deep + ".1", "!Unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    const auto path = section_path(section_text(c.part));
    std::string got;
    if (!path) {
      got = "!" + kind_of(path.error());
    } else {
      for (const uint32_t n : *path) got += (got.empty() ? "" : ".") + std::to_string(n);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(SectionRange, TheAnswerIsTheItemOfTheSectionAndOffset) {
  const std::string entry = entry_id(kInbox, 9, 7);
  const std::string part = "1.2:text/plain:base64:utf-8";
  struct Case {
    std::string name;
    uint64_t offset, length;
    std::string reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"origin at the offset", 0, kRangeLength, "* 1 FETCH (UID 7 BODY[1.2]<0> " + literal("hello") + ")\r\n",
       "hello"},
      {"origin elsewhere", kRangeLength, kRangeLength, "* 1 FETCH (UID 7 BODY[1.2]<0> " + literal("hello") + ")\r\n",
       "!Gone"},
      {"no origin", 100, kRangeLength, "* 1 FETCH (UID 7 BODY[1.2] " + literal("hello") + ")\r\n", "hello"},
      {"other sections skipped", 0, kRangeLength,
       "* 1 FETCH (UID 7 BODY[1.2.MIME] " + literal("mime") + " BODY[1.2.HEADER] " + literal("head") +
           " BODY[1.3]<0> " + literal("other") + ")\r\n* 1 FETCH (UID 7 BODY[1.2]<0> " + literal("hello") + ")\r\n",
       "hello"},
      {"NIL is empty", 0, kRangeLength, "* 1 FETCH (UID 7 BODY[1.2]<0> NIL)\r\n", ""},
      {"more than asked", 0, 4, "* 1 FETCH (UID 7 BODY[1.2]<0> " + literal("hello") + ")\r\n", "!Protocol"},
      {"nothing at all", 0, kRangeLength, "", "!Gone"},
      {"only damage", 0, kRangeLength, "* 1 FETCH (UID 7 BODY[1.2]<0> ((\r\n", "!Provider:unreadablePart"},
      {"refused", 0, kRangeLength, "G NO no\r\n", "!Refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_against({examined(9), c.reply.starts_with("G ") ? c.reply : c.reply + "G OK done\r\n"},
                               [&](Imap& imap, KeptSink&) { return imap.section_range(entry, part, c.offset, c.length); });
    EXPECT_EQ(outcome(r.got), c.want);
    ASSERT_EQ(r.seen.size(), 2u);
    EXPECT_EQ(r.seen[1], "G UID FETCH 7 (UID BODY.PEEK[1.2]<" + std::to_string(c.offset) + "." +
                                  std::to_string(c.length) + ">)\r\n");
  }
}

TEST(RawMessage, TheLastWholeMessageItemIsTheAnswer) {
  const std::string entry = entry_id(kInbox, 9, 7);
  struct Case {
    std::string name, reply, want;
  };
  const std::vector<Case> cases = {
      {"two items, the later taken",
       "* 1 FETCH (UID 7 BODY[]<0> " + literal("first") + ")\r\n* 1 FETCH (BODY[] " + literal("second") + ")\r\n",
       "second"},
      {"NIL is an empty message", "* 1 FETCH (UID 7 BODY[]<0> NIL)\r\n", ""},
      {"a part is not the message", "* 1 FETCH (UID 7 BODY[1]<0> " + literal("part") + ")\r\n", "!Gone"},
      {"the header is not the message", "* 1 FETCH (UID 7 BODY[HEADER] " + literal("head") + ")\r\n", "!Gone"},
      {"no FETCH", "", "!Gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_against({examined(9), c.reply + "G OK done\r\n"},
                               [&](Imap& imap, KeptSink&) { return imap.raw_message(entry, 100); });
    const std::string text = r.got ? std::string(reinterpret_cast<const char*>(r.got->data()), r.got->size())
                                   : "!" + kind_of(r.got.error());
    EXPECT_EQ(text, c.want);
    ASSERT_EQ(r.seen.size(), 2u);
    EXPECT_EQ(r.seen[1], "G UID FETCH 7 (UID BODY.PEEK[]<0.4194304>)\r\n");
  }
}

TEST(RawMessage, EveryRangeChecksTheFolderIsTheSameOne) {
  const std::string entry = entry_id(kInbox, 9, 7);
  const auto r = run_against(
      {examined(9), "* 1 FETCH (UID 7 BODY[]<0> " + literal(std::string(kRangeLength, 'm')) + ")\r\nG OK done\r\n",
       examined(10)},
      [&](Imap& imap, KeptSink&) { return imap.raw_message(entry, 16 << 20); });
  EXPECT_FALSE(r.got);
  if (!r.got) {
    EXPECT_EQ(kind_of(r.got.error()), "InvalidCheckpoint");
  }
  ASSERT_EQ(r.seen.size(), 3u);
  EXPECT_EQ(r.seen[1], "G UID FETCH 7 (UID BODY.PEEK[]<0.4194304>)\r\n");
}

TEST(PartFetch, APartCutMidStreamIsNeverReportedWhole) {
  const std::string entry = entry_id(kInbox, 9, 7);
  const std::string whole(kRangeLength, 'a');
  // A range announced whole that stops partway, then the connection is gone.
  const std::string cut = "* 1 FETCH (UID 7 BODY[1]<0> {" + std::to_string(kRangeLength) + "}\r\n" +
                          std::string(1000, 'b') + kClose;
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    std::string held;  // what the sink holds when the read fails
  };
  const std::vector<Case> cases = {
      {"cut in the first range", {examined(9), cut}, ""},
      {"cut in the second range",
       {examined(9), "* 1 FETCH (UID 7 BODY[1]<0> " + literal(whole) + ")\r\nG OK done\r\n", examined(9),
        "* 1 FETCH (UID 7 BODY[1]<" + std::to_string(kRangeLength) + "> {10}\r\nbbb" + kClose},
       whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_against(c.replies, [&](Imap& imap, KeptSink& sink) {
      return imap.fetch_part(os::PartRequest{entry, "1:application/pdf:binary:unknown", 16 << 20}, sink);
    });
    EXPECT_FALSE(r.got);
    EXPECT_TRUE(r.held == c.held);
  }
}

TEST(PartFetch, AnAttachedMessageGetsItsHeaderInFront) {
  const std::string entry = entry_id(kInbox, 9, 7);
  const std::string mime = "* 1 FETCH (UID 7 BODY[3.MIME] " +
                           literal("Content-Type: message/rfc822\r\nContent-Transfer-Encoding: 8bit\r\n\r\n") +
                           ")\r\nG OK done\r\n";
  auto header = [](const std::string& bytes) {
    return "* 1 FETCH (UID 7 BODY[3.HEADER] " + literal(bytes) + ")\r\nG OK done\r\n";
  };
  struct Case {
    std::string name;
    std::string header_reply, range_reply;
    uint64_t limit;
    std::string held;
  };
  const std::vector<Case> cases = {
      {"header written first, ended by an empty line", header("Subject: x\r\n"),
       "* 1 FETCH (UID 7 BODY[3]<0> " + literal("body") + ")\r\nG OK done\r\n", 100, "Subject: x\r\n\r\nbody"},
      {"already in the answer", header("Subject: x\r\n\r\n"),
       "* 1 FETCH (UID 7 BODY[3]<0> " + literal("Subject: x\r\n\r\nbody") + ")\r\nG OK done\r\n", 100,
       "Subject: x\r\n\r\nbody"},
      {"a header above the limit is left out", header("Subject: a long subject line\r\n"),
       "* 1 FETCH (UID 7 BODY[3]<0> " + literal("body") + ")\r\nG OK done\r\n", 10, "body"},
      {"no content", header("Subject: x"), "* 1 FETCH (UID 7 BODY[3]<0> NIL)\r\nG OK done\r\n", 100,
       "Subject: x\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_against({examined(9), mime, examined(9), c.header_reply, examined(9), c.range_reply},
                               [&](Imap& imap, KeptSink& sink) {
                                 return imap.fetch_part(os::PartRequest{entry, "3", c.limit}, sink);
                               });
    EXPECT_TRUE(r.got) << kind_of(r.got.error());
    if (r.got) {
      EXPECT_EQ(*r.got, (os::PartWrite{std::nullopt, c.held.size(), false}));
    }
    EXPECT_EQ(r.held, c.held);
    ASSERT_EQ(r.seen.size(), 6u);
    EXPECT_EQ(r.seen[1], "G UID FETCH 7 (UID BODY.PEEK[3.MIME])\r\n");
    EXPECT_EQ(r.seen[3], "G UID FETCH 7 (UID BODY.PEEK[3.HEADER])\r\n");
    EXPECT_EQ(r.seen[5], "G UID FETCH 7 (UID BODY.PEEK[3]<0.4194304>)\r\n");
  }
}

TEST(PartFetch, HeaderReadsTakeOnlyDigitsAndDots) {
  Script script;
  Fixture f;
  auto imap = f.make(script.server.port());
  const std::string entry = entry_id(kInbox, 9, 7);
  for (const std::string& section : std::vector<std::string>{"1]) (UID BODY.PEEK[2", "1 2", "", "1.x"}) {
    SCOPED_TRACE(section);
    const auto header = f.run(imap->part_header(entry, section));
    EXPECT_FALSE(header);
    if (!header) {
      EXPECT_EQ(kind_of(header.error()), "Unsupported");
    }
    const auto attached = f.run(imap->attached_header(entry, section));
    EXPECT_FALSE(attached);
    if (!attached) {
      EXPECT_EQ(kind_of(attached.error()), "Unsupported");
    }
  }
  imap.reset();
  script.server.finish();
  EXPECT_TRUE(script.seen.empty());
}

TEST(Hydrate, ARefusedRangeFallsBackToTheWholeSection) {
  const std::string entry = entry_id(kInbox, 9, 7);
  struct Case {
    std::string name, part;
    std::vector<std::string> replies;
    std::vector<std::string> commands;  // after the EXAMINEs
    std::string want;
  };
  const std::vector<Case> cases = {
      {"section 1 is asked again as the text",
       "1:text/plain:7bit:utf-8",
       {examined(9), "G NO no\r\n", examined(9), "G NO no\r\n",
        "* 1 FETCH (BODY[TEXT]<0> " + literal("hello") + ")\r\nG OK done\r\n"},
       {"G UID FETCH 7 (UID BODY.PEEK[1]<0.262144>)\r\n", "G UID FETCH 7 (UID BODY.PEEK[1])\r\n",
        "G UID FETCH 7 (UID BODY.PEEK[TEXT])\r\n"},
       "hello"},
      {"the whole section",
       "2:text/plain:7bit:utf-8",
       {examined(9), "G NO no\r\n", examined(9),
        "* 1 FETCH (UID 8 BODY[2] " + literal("other") + ")\r\n* 2 FETCH (UID 7 BODY[2]<0> " + literal("partial") +
            ")\r\n* 3 FETCH (UID 7 BODY[2] " + literal("whole") + ")\r\nG OK done\r\n"},
       {"G UID FETCH 7 (UID BODY.PEEK[2]<0.262144>)\r\n", "G UID FETCH 7 (UID BODY.PEEK[2])\r\n"},
       "whole"},
      {"another section is not asked again",
       "2:text/plain:7bit:utf-8",
       {examined(9), "G NO no\r\n", examined(9), "G NO no\r\n"},
       {"G UID FETCH 7 (UID BODY.PEEK[2]<0.262144>)\r\n", "G UID FETCH 7 (UID BODY.PEEK[2])\r\n"},
       "!Refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_against(c.replies, [&](Imap& imap, KeptSink& sink) {
      return imap.hydrate(os::PartRequest{entry, c.part, 1 << 20}, sink);
    });
    EXPECT_EQ(r.got ? r.held : "!" + kind_of(r.got.error()), c.want);
    if (r.got) {
      EXPECT_EQ(*r.got, (os::PartWrite{c.want, c.want.size(), false}));
    }
    std::vector<std::string> commands;
    for (const std::string& line : r.seen)
      if (!line.starts_with("G EXAMINE")) commands.push_back(line);
    EXPECT_EQ(commands, c.commands);
  }
}

TEST(Snippets, OneFetchPerFolderAndSectionThenOneByOne) {
  const std::string body = "Hello  there,\r\n\r\nthe   rest.";
  const std::vector<std::pair<std::string, std::string>> wanted = {
      {entry_id(kInbox, 9, 17), "1:text/plain:7bit:utf-8"},
      {entry_id(kInbox, 9, 4), "1:text/plain:7bit:utf-8"},
      {entry_id(kInbox, 9, 5), "2:text/plain:7bit:utf-8"},
  };
  const auto r = run_against(
      {examined(9),
       "* 1 FETCH (UID 4 BODY[1]<0> " + literal(body) + ")\r\n* 2 FETCH (BODY[1]<0> " + literal("no uid") +
           ")\r\n* 3 FETCH (UID 17 BODY[1]<0> " + literal(std::string(5000, 'x')) + ")\r\nG OK done\r\n",
       examined(9), "* 3 FETCH (UID 17 BODY[1]<0> " + literal("seventeen") + ")\r\nG OK done\r\n", examined(9),
       "* 4 FETCH (UID 5 BODY[2]<0> " + literal("five") + ")\r\nG OK done\r\n"},
      [&](Imap& imap, KeptSink&) { return imap.snippets(wanted); });
  ASSERT_EQ(r.got.size(), 3u);
  EXPECT_EQ(outcome(r.got[0]), "seventeen");
  EXPECT_EQ(outcome(r.got[1]), "Hello there, the rest.");
  EXPECT_EQ(outcome(r.got[2]), "five");
  EXPECT_EQ(r.seen, (std::vector<std::string>{
                             "G EXAMINE INBOX\r\n", "G UID FETCH 17,4 (UID BODY.PEEK[1]<0.4096>)\r\n",
                             "G EXAMINE INBOX\r\n", "G UID FETCH 17 (UID BODY.PEEK[1]<0.4096>)\r\n",
                             "G EXAMINE INBOX\r\n", "G UID FETCH 5 (UID BODY.PEEK[2]<0.4096>)\r\n"}));
}

TEST(Snippets, ALostConnectionAnswersTheRestWithoutAsking) {
  const std::string part = "1:text/plain:7bit:utf-8";
  const std::vector<std::pair<std::string, std::string>> wanted = {
      {entry_id(kArchive, 9, 1), part}, {entry_id(kInbox, 9, 2), part},     {"acct:gm:55", part},
      {entry_id(kArchive, 9, 3), part}, {entry_id(kInbox, 9, 4), part},
  };
  // The archive's group comes first (keys in order), then the inbox's is cut.
  const auto r = run_against({examined(9),
                              "* 1 FETCH (UID 1 BODY[1]<0> " + literal("one") + ")\r\n* 2 FETCH (UID 3 BODY[1]<0> " +
                                  literal("three") + ")\r\nG OK done\r\n",
                              kClose},
                             [&](Imap& imap, KeptSink&) { return imap.snippets(wanted); });
  ASSERT_EQ(r.got.size(), 5u);
  EXPECT_EQ(outcome(r.got[0]), "one");
  EXPECT_EQ(outcome(r.got[3]), "three");
  for (const std::size_t i : std::vector<std::size_t>{1, 2, 4}) EXPECT_EQ(outcome(r.got[i]), "!Offline") << i;
  EXPECT_EQ(r.seen.size(), 3u);
}

TEST(Snippets, AnUnavailableServerStopsTheSingleFetchesButGoneDoesNot) {
  const std::vector<std::pair<std::string, std::string>> wanted = {
      {entry_id(kInbox, 9, 1), "1:text/plain:7bit:utf-8"},
      {entry_id(kInbox, 9, 2), "2:text/plain:7bit:utf-8"},
      {entry_id(kInbox, 9, 3), "3:text/plain:7bit:utf-8"},
      {entry_id(kInbox, 9, 4), "4:text/plain:7bit:utf-8"},
  };
  const auto r = run_against({examined(9), "G OK done\r\n", examined(9),
                              "* 1 FETCH (UID 2 BODY[2]<0> " + literal("bee") + ")\r\nG OK done\r\n", examined(9),
                              "G NO Server busy\r\n"},
                             [&](Imap& imap, KeptSink&) { return imap.snippets(wanted); });
  ASSERT_EQ(r.got.size(), 4u);
  EXPECT_EQ(outcome(r.got[0]), "!Gone");
  EXPECT_EQ(outcome(r.got[1]), "bee");
  EXPECT_EQ(outcome(r.got[2]), "!Provider:serverUnavailable");
  EXPECT_EQ(outcome(r.got[3]), "!Offline");
  EXPECT_EQ(r.seen.size(), 6u);
}

TEST(PartFetch, ABareSectionWithoutAUsableEncodingPassesThrough) {
  const std::string entry = entry_id(kInbox, 9, 7);
  struct Case {
    std::string name, mime_reply;
  };
  const std::vector<Case> cases = {
      {"not a token", "* 1 FETCH (UID 7 BODY[2.MIME] " +
                          literal("Content-Type: text/plain\r\nContent-Transfer-Encoding: x-uu;encode\r\n\r\n") +
                          ")\r\nG OK done\r\n"},
      {"no header field", "* 1 FETCH (UID 7 BODY[2.MIME] " + literal("Content-Type: text/plain\r\n\r\n") +
                              ")\r\nG OK done\r\n"},
      {"no MIME item", "* 1 FETCH (UID 7 BODY[2.MIME] NIL BODY[2] " + literal("x") + ")\r\nG OK done\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_against(
        {examined(9), c.mime_reply, examined(9),
         "* 1 FETCH (UID 7 BODY[2]<0> " + literal("aGVsbG8=") + ")\r\nG OK done\r\n"},
        [&](Imap& imap, KeptSink& sink) { return imap.fetch_part(os::PartRequest{entry, "2", 100}, sink); });
    EXPECT_TRUE(r.got) << kind_of(r.got.error());
    EXPECT_EQ(r.held, "aGVsbG8=");
  }
}

}  // namespace section_reads_scripted
}  // namespace source_imap
