// Write batches against a scripted server: the exact commands sent, and
// what Dovecot never says (COPYUID ranges written backwards or cut short,
// read-only folders, Gmail's labels, a MODIFIED answer).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "source_imap/entry_id.hpp"
#include "source_imap/scripted_testing.hpp"
#include "source_imap/write/apply.hpp"
#include "source_imap/write/copyuid.hpp"
#include "source_imap/write/select.hpp"
#include "source_imap/wire/open_testing.hpp"

namespace source_imap::write {
namespace {

namespace os = orvel_source;
using orvel_source::CollectionRole;
using wire::testing::failure_name;

const std::string kInbox = folder_id("acct", "INBOX");
const std::string kArchive = folder_id("acct", "Archive");
const std::string kTrash = folder_id("acct", "Trash");
const std::string kAll = folder_id("acct", "[Gmail]/All Mail");
const std::string kWork = folder_id("acct", "Wo\"rk\\x");

Folders plain_folders() {
  Folders f;
  f[kInbox] = Folder{"INBOX", "INBOX", false, CollectionRole::Inbox};
  f[kArchive] = Folder{"Archive", "Archive", false, CollectionRole::Archive};
  f[kTrash] = Folder{"Trash", "Trash", false, CollectionRole::Trash};
  return f;
}

Folders gmail_folders() {
  Folders f;
  f[kInbox] = Folder{"INBOX", "INBOX", false, CollectionRole::Inbox};
  f[kAll] = Folder{"[Gmail]/All Mail", "All Mail", true, CollectionRole::Archive};
  f[kTrash] = Folder{"[Gmail]/Trash", "Trash", false, CollectionRole::Trash};
  f[kWork] = Folder{"Wo\"rk\\x", "Work", false, CollectionRole::Custom};
  f[folder_id("acct", "Caf\xC3\xA9")] = Folder{"Caf\xC3\xA9", "Cafe", false, CollectionRole::Custom};
  return f;
}

const std::string kFlags = "\\Seen \\Flagged \\Deleted \\*";

std::string select_reply(uint32_t uidvalidity = 7, const std::string& permanent = kFlags,
                         const std::string& access = "READ-WRITE") {
  return "* FLAGS (\\Seen \\Flagged \\Deleted)\r\n* OK [PERMANENTFLAGS (" + permanent +
         ")] ok\r\n* 3 EXISTS\r\n* OK [UIDVALIDITY " + std::to_string(uidvalidity) +
         "] v\r\nG OK [" + access + "] done\r\n";
}
const std::string kOk = "G OK done\r\n";

struct Played {
  std::vector<std::string> sent;  // command lines, tag and CRLF dropped
  SourceResult<os::ApplyReport> report = os::ApplyReport{};
};

// Plays one batch against a server that gives the replies in order, one per
// command line, on a source of account "acct" that may write.
Played play(const std::vector<std::string>& replies, wire::Capabilities caps, Folders folders,
            os::BoundOperation op) {
  Played out;
  imap_testing::ReplyScript script{replies};
  imap_testing::ScriptedImap scripted;
  {
    imap_testing::ScriptedAccount account;
    account.folders = std::move(folders);
    account.caps = std::move(caps);
    account.writable = true;
    auto imap = scripted.make(std::move(account), script.server.port());
    out.report = scripted.run(imap->apply(std::move(op)));
  }
  script.server.finish();
  for (std::size_t i = 0; i < script.seen.size(); ++i) {
    const std::string& line = script.seen[i];
    out.sent.push_back(i < replies.size() ? line.substr(2, line.size() - 4)
                                          : "unanswered: " + line.substr(0, line.size() - 2));
  }
  return out;
}

os::BoundOperation batch(std::vector<std::string> ids, os::Action action,
                         std::vector<os::MembershipChange> changes = {}) {
  os::BoundOperation op;
  op.id = "1";
  for (std::string& i : ids) op.targets.push_back(os::Target{std::move(i), std::nullopt});
  op.changes = std::move(changes);
  op.action = std::move(action);
  return op;
}

std::string inbox(uint32_t uid, uint32_t uidvalidity = 7) { return entry_id(kInbox, uidvalidity, uid); }

// "Applied", "Gone", ... with the replacement after "=", or the error's name.
std::vector<std::string> named(const Played& p) {
  if (!p.report) return {failure_name(p.report.error())};
  std::vector<std::string> out;
  for (const os::TargetResult& r : *p.report) {
    std::string name(boost::describe::enum_to_string(r.outcome, "?"));
    if (r.replacement) name += "=" + *r.replacement;
    out.push_back(name);
  }
  return out;
}

wire::Reply reply_with(std::vector<std::string> codes) {
  wire::Reply r;
  for (std::string& text : codes) {
    wire::Code c;
    c.name = text.substr(0, text.find(' '));
    c.text = std::move(text);
    r.codes.push_back(std::move(c));
  }
  return r;
}

TEST(WriteSelect, WritableAndPermanentReadTheSelectReply) {
  struct Case {
    std::string name;
    std::vector<std::string> codes;
    bool writable;
    std::vector<std::string> kept, not_kept;
  };
  const std::vector<Case> cases = {
      {"read-write", {"UIDVALIDITY 7", "PERMANENTFLAGS (\\Seen \\Flagged $Work \\Ext \\*)", "READ-WRITE"},
       true, {"\\Seen", "\\SEEN", "\\flagged", "$Work", "\\Ext"}, {"\\Deleted", "$work", "\\ext", "\\*", "Work"}},
      {"read-only", {"PERMANENTFLAGS ()", "READ-ONLY"}, false, {}, {"\\Seen", "\\*"}},
      {"both", {"READ-WRITE", "READ-ONLY"}, false, {}, {}},
      {"UIDs not sticky", {"UIDNOTSTICKY", "READ-WRITE"}, false, {}, {}},
      {"no access code", {"PERMANENTFLAGS (\\*)"}, false, {}, {"\\Seen", "\\Flagged", "\\*"}},
      {"no PERMANENTFLAGS", {"READ-WRITE"}, true, {}, {"\\Seen"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const wire::Reply r = reply_with(c.codes);
    EXPECT_EQ(writable(r), c.writable);
    for (const std::string& f : c.kept) EXPECT_TRUE(permanent(r, f)) << f;
    for (const std::string& f : c.not_kept) EXPECT_FALSE(permanent(r, f)) << f;
  }
}

TEST(WriteCopyUid, RangesAreReadAscendingAndPairedByPosition) {
  struct Case {
    std::string text;
    std::optional<CopyUid> want;
  };
  const std::vector<Case> cases = {
      {"COPYUID 9 5:3,8 10:12,20", CopyUid{9, {{3, 5}, {8, 8}}, {{10, 12}, {20, 20}}}},
      {"COPYUID 9 1 4294967295", CopyUid{9, {{1, 1}}, {{4294967295u, 4294967295u}}}},
      {"COPYUID 9 0 1", std::nullopt},
      {"COPYUID 9 1", std::nullopt},
      {"COPYUID 9 1, 2", std::nullopt},
      {"COPYUID 9 1:x 2", std::nullopt},
      {"COPYUID 0 1 2", std::nullopt},
      {"COPYUID 9 1 2 3", std::nullopt},
      {"APPENDUID 9 1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    wire::Code code;
    code.name = c.text.substr(0, c.text.find(' '));
    code.text = c.text;
    EXPECT_EQ(copy_uid(code), c.want);
  }

  // Source 3,4,5,8 against destination 10,11,12: 8 has no partner.
  const CopyUid c = *copy_uid(wire::Code{"COPYUID", "COPYUID 9 5:3,8 10:12", true});
  const UidIndex dest(c.dest);
  std::vector<std::pair<uint32_t, std::optional<uint32_t>>> paired;
  for_each_wanted(c.source, {3, 5, 8, 9}, [&](uint32_t uid, uint64_t at) { paired.emplace_back(uid, dest.at(at)); });
  EXPECT_EQ(paired, (std::vector<std::pair<uint32_t, std::optional<uint32_t>>>{
                        {3, 10}, {5, 12}, {8, std::nullopt}}));

  // A whole-range answer is walked, never expanded.
  const CopyUid wide = *copy_uid(wire::Code{"COPYUID", "COPYUID 9 1:4294967295 4294967295:1", true});
  const UidIndex wide_dest(wide.dest);
  std::vector<std::pair<uint32_t, std::optional<uint32_t>>> far;
  for_each_wanted(wide.source, {4294967295u}, [&](uint32_t uid, uint64_t at) { far.emplace_back(uid, wide_dest.at(at)); });
  EXPECT_EQ(far, (std::vector<std::pair<uint32_t, std::optional<uint32_t>>>{{4294967295u, 4294967295u}}));
}

TEST(WriteOne, ACondstoreServerGetsAnUnchangedSinceStore) {
  struct Case {
    std::string name;
    wire::Capabilities caps;
    std::vector<std::string> replies, sent, want;
  };
  const std::string modseq = "* 1 FETCH (UID 5 MODSEQ (42))\r\n" + kOk;
  const std::vector<Case> cases = {
      {"CONDSTORE", {"IMAP4REV1", "CONDSTORE"}, {select_reply(), modseq, kOk},
       {"SELECT INBOX", "UID FETCH 5 (UID MODSEQ)", "UID STORE 5 (UNCHANGEDSINCE 42) +FLAGS.SILENT (\\Flagged)"},
       {"Applied"}},
      {"without CONDSTORE", {"IMAP4REV1"}, {select_reply(), kOk},
       {"SELECT INBOX", "UID STORE 5 +FLAGS.SILENT (\\Flagged)"}, {"Applied"}},
      {"MODSEQ of another message", {"IMAP4REV1", "CONDSTORE"},
       {select_reply(), "* 1 FETCH (UID 6 MODSEQ (42))\r\n* 2 FETCH (UID 5)\r\n" + kOk},
       {"SELECT INBOX", "UID FETCH 5 (UID MODSEQ)"}, {"Unsupported"}},
      // The server kept the message as it was: it changed since its MODSEQ was read.
      {"modified meanwhile", {"IMAP4REV1", "CONDSTORE"}, {select_reply(), modseq, "G OK [MODIFIED 5] done\r\n"},
       {"SELECT INBOX", "UID FETCH 5 (UID MODSEQ)", "UID STORE 5 (UNCHANGEDSINCE 42) +FLAGS.SILENT (\\Flagged)"},
       {"Conflict"}},
      {"store refused", {"IMAP4REV1"}, {select_reply(), "G NO no\r\n"},
       {"SELECT INBOX", "UID STORE 5 +FLAGS.SILENT (\\Flagged)"}, {"Refused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Played p = play(c.replies, c.caps, plain_folders(), batch({inbox(5)}, os::Action::Star{true}));
    EXPECT_EQ(p.sent, c.sent);
    EXPECT_EQ(named(p), c.want);
  }
}

TEST(WriteOne, TheFolderMustStillBeTheSameAndWritable) {
  struct Case {
    std::string name;
    std::string select;
    os::Action action;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"new UIDVALIDITY", select_reply(8), os::Action::Read{true}, "InvalidCheckpoint"},
      {"read-only", select_reply(7, kFlags, "READ-ONLY"), os::Action::Read{true}, "Unsupported"},
      {"UIDs not sticky", select_reply(7, kFlags, "UIDNOTSTICKY"), os::Action::Read{true}, "Unsupported"},
      {"only \\* kept, read", select_reply(7, "\\*"), os::Action::Read{true}, "Unsupported"},
      {"only \\* kept, star", select_reply(7, "\\*"), os::Action::Star{false}, "Unsupported"},
      {"no UIDVALIDITY", "* 3 EXISTS\r\nG OK [READ-WRITE] done\r\n", os::Action::Read{true}, "Protocol"},
      {"label", select_reply(), os::Action::AddLabel{kArchive}, "Unsupported"},
      {"select refused", "G NO no such mailbox\r\n", os::Action::Read{true}, "Refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Played p = play({c.select}, {"IMAP4REV1"}, plain_folders(), batch({inbox(5)}, c.action));
    EXPECT_EQ(p.sent, (std::vector<std::string>{"SELECT INBOX"}));
    EXPECT_EQ(named(p), (std::vector<std::string>{c.want}));
  }
}

TEST(WriteSet, OnlyMessagesNotYetAsWantedAreStored) {
  struct Case {
    std::string name;
    os::Action action;
    std::string rows;
    std::string permanent;
    std::vector<std::string> sent, want;
  };
  const std::string fetch = "UID FETCH 1,2,3 (UID FLAGS)";
  const std::vector<Case> cases = {
      {"read", os::Action::Read{true}, "* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n* 2 FETCH (UID 3 FLAGS ())\r\n", kFlags,
       {"SELECT INBOX", fetch, "UID STORE 3 +FLAGS.SILENT (\\Seen)"}, {"Satisfied", "Gone", "Applied"}},
      {"all as wanted", os::Action::Star{false},
       "* 1 FETCH (UID 1 FLAGS ())\r\n* 2 FETCH (UID 2 FLAGS (\\Seen))\r\n* 3 FETCH (UID 3 FLAGS ())\r\n", "\\*",
       {"SELECT INBOX", fetch}, {"Satisfied", "Satisfied", "Satisfied"}},
      {"all gone, action not carried out", os::Action::Trash{}, "* 1 FETCH (UID 9 FLAGS ())\r\n* 2 FETCH (FLAGS ())\r\n",
       kFlags, {"SELECT INBOX", fetch}, {"Gone", "Gone", "Gone"}},
      {"action not carried out", os::Action::Archive{}, "* 1 FETCH (UID 2 FLAGS ())\r\n", kFlags,
       {"SELECT INBOX", fetch}, {"Unsupported"}},
      {"flag not kept", os::Action::Star{true}, "* 1 FETCH (UID 2 FLAGS ())\r\n", "\\Seen",
       {"SELECT INBOX", fetch}, {"Unsupported"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Played p = play({select_reply(7, c.permanent), c.rows + kOk, kOk}, {"IMAP4REV1"}, plain_folders(),
                          batch({inbox(1), inbox(2), inbox(3)}, c.action));
    EXPECT_EQ(p.sent, c.sent);
    EXPECT_EQ(named(p), c.want);
  }
}

TEST(WriteSet, TargetsOfTwoFoldersAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"two folders", {inbox(1), entry_id(kArchive, 7, 2)}},
      {"two UIDVALIDITYs", {inbox(1), inbox(2, 8)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Played p = play({}, {"IMAP4REV1"}, plain_folders(), batch(c.ids, os::Action::Read{true}));
    EXPECT_TRUE(p.sent.empty());
    EXPECT_EQ(named(p), (std::vector<std::string>{"Unsupported"}));
  }
}

TEST(WriteMove, TheCommandFollowsTheServerAndTheFolders) {
  const std::string rows = "* 1 FETCH (UID 3 FLAGS ())\r\n* 2 FETCH (UID 4 FLAGS ())\r\n* 3 FETCH (UID 5 FLAGS ())\r\n" + kOk;
  const std::string fetch = "UID FETCH 3,4,5 (UID FLAGS)";
  const Folders gmail = gmail_folders();
  struct Case {
    std::string name;
    wire::Capabilities caps;
    bool from_all_mail;
    std::string to;
    std::vector<std::string> replies, sent, want;
  };
  const std::string archived = "Applied=" + entry_id(kArchive, 20, 12);
  const std::vector<Case> cases = {
      {"move, one UID unconfirmed", {"UIDPLUS", "MOVE"}, false, kArchive,
       {"* OK [COPYUID 20 5:3 12:10] moved\r\n* 1 EXPUNGE\r\n" + kOk},
       {"UID MOVE 3,4,5 Archive"},
       {"Applied=" + entry_id(kArchive, 20, 10), "Applied=" + entry_id(kArchive, 20, 11), archived}},
      {"move, destination set shorter", {"UIDPLUS", "MOVE"}, false, kArchive,
       {"* OK [COPYUID 20 3:5 11:12] moved\r\n" + kOk},
       {"UID MOVE 3,4,5 Archive"},
       {"Applied=" + entry_id(kArchive, 20, 11), "Applied=" + entry_id(kArchive, 20, 12), "Uncertain"}},
      {"copy, then the confirmed copies deleted", {"UIDPLUS"}, false, kArchive,
       {"G OK [COPYUID 20 5,3 12,10] copied\r\n", kOk, kOk},
       {"UID COPY 3,4,5 Archive", "UID STORE 3,5 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 3,5"},
       {"Applied=" + entry_id(kArchive, 20, 10), "CopiedUnconfirmed", archived}},
      {"copy, nothing confirmed", {"UIDPLUS"}, false, kArchive, {kOk},
       {"UID COPY 3,4,5 Archive"}, {"CopiedUnconfirmed", "CopiedUnconfirmed", "CopiedUnconfirmed"}},
      {"copy, expunge refused", {"UIDPLUS"}, false, kArchive,
       {"G OK [COPYUID 20 3 10] copied\r\n", kOk, "G NO no\r\n"},
       {"UID COPY 3,4,5 Archive", "UID STORE 3 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 3"}, {"Refused"}},
      {"out of all mail into a label", {"UIDPLUS", "MOVE"}, true, kWork,
       {"G OK [COPYUID 20 3 10] copied\r\n"},
       {"UID COPY 3,4,5 \"Wo\\\"rk\\\\x\""},
       {"Applied=" + entry_id(kWork, 20, 10), "Uncertain", "Uncertain"}},
      {"out of all mail into the trash", {"UIDPLUS", "MOVE"}, true, kTrash,
       {"* OK [COPYUID 20 3:5 10:12] moved\r\n" + kOk},
       {"UID MOVE 3,4,5 [Gmail]/Trash"},
       {"Applied=" + entry_id(kTrash, 20, 10), "Applied=" + entry_id(kTrash, 20, 11),
        "Applied=" + entry_id(kTrash, 20, 12)}},
      {"out of all mail without MOVE", {"UIDPLUS"}, true, kTrash, {kOk},
       {"UID COPY 3,4,5 [Gmail]/Trash"}, {"Uncertain", "Uncertain", "Uncertain"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A Gmail folder list on a server that does not announce Gmail's
    // extensions: only the all-mail mark decides here.
    const std::string from = c.from_all_mail ? kAll : kInbox;
    const std::string mailbox = c.from_all_mail ? "\"[Gmail]/All Mail\"" : "INBOX";
    std::vector<std::string> replies = {select_reply(), rows};
    replies.insert(replies.end(), c.replies.begin(), c.replies.end());
    Folders folders = c.from_all_mail ? gmail : plain_folders();
    const Played p = play(replies, c.caps, folders,
                          batch({entry_id(from, 7, 3), entry_id(from, 7, 4), entry_id(from, 7, 5)},
                                os::Action::Move{from, c.to}));
    std::vector<std::string> sent = {"SELECT " + mailbox, fetch};
    sent.insert(sent.end(), c.sent.begin(), c.sent.end());
    EXPECT_EQ(p.sent, sent);
    EXPECT_EQ(named(p), c.want);
  }
}

TEST(WriteMove, OneTargetAndNoTargetTakeTheSetRoad) {
  const Played one = play({select_reply(), "* 1 FETCH (UID 3 FLAGS ())\r\n" + kOk,
                           "* OK [COPYUID 20 3 10] moved\r\n" + kOk},
                          {"UIDPLUS", "MOVE"}, plain_folders(), batch({inbox(3)}, os::Action::Move{kInbox, kArchive}));
  EXPECT_EQ(one.sent, (std::vector<std::string>{"SELECT INBOX", "UID FETCH 3 (UID FLAGS)", "UID MOVE 3 Archive"}));
  EXPECT_EQ(named(one), (std::vector<std::string>{"Applied=" + entry_id(kArchive, 20, 10)}));

  const Played none = play({}, {"UIDPLUS", "MOVE"}, plain_folders(), batch({}, os::Action::Move{kInbox, kArchive}));
  EXPECT_TRUE(none.sent.empty());
  EXPECT_TRUE(none.report && none.report->empty());
}

TEST(GmailLabels, LabelsAreNamedByRoleAndQuotedUnlessSystemLabels) {
  struct Name {
    Folder folder;
    std::optional<std::string> want;
  };
  const std::vector<Name> names = {
      {{"[Gmail]/All Mail", "", true, CollectionRole::Archive}, std::nullopt},
      {{"INBOX", "", false, CollectionRole::Inbox}, "\\Inbox"},
      {{"Old", "", false, CollectionRole::Archive}, "Old"},
      {{"Every", "", false, CollectionRole::All}, "Every"},
      {{"[Gmail]/Trash", "", false, CollectionRole::Trash}, "\\Trash"},
      {{"[Gmail]/Drafts", "", false, CollectionRole::Drafts}, "\\Draft"},
      {{"[Gmail]/Starred", "", false, CollectionRole::Flagged}, "\\Starred"},
      {{"[Gmail]/Spam", "", false, CollectionRole::Junk}, "\\Spam"},
      {{"[Gmail]/Sent Mail", "", false, CollectionRole::Sent}, "\\Sent"},
      {{"[Gmail]/Important", "", false, CollectionRole::Important}, "\\Important"},
      {{"Work", "", false, CollectionRole::Custom}, "Work"},
  };
  for (const Name& n : names) {
    SCOPED_TRACE(n.folder.name);
    EXPECT_EQ(gmail_label(n.folder), n.want);
  }

  struct Word {
    std::string label;
    std::optional<std::string> want;
  };
  const std::vector<Word> words = {
      {"\\Trash", "\\Trash"},
      {"\\", "\\"},
      {"Work", "\"Work\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\\Label2", "\"\\\\Label2\""},
      {"\\Two words", "\"\\\\Two words\""},
      {"", "\"\""},
      {"Caf\xC3\xA9", std::nullopt},
      {"tab\there", std::nullopt},
      {"del\x7F", std::nullopt},
  };
  for (const Word& w : words) {
    SCOPED_TRACE(w.label);
    EXPECT_EQ(label_word(w.label), w.want);
  }
}

// What finding a Gmail message in all mail and opening its folder takes.
std::vector<std::string> found(uint32_t uid, const std::string& permanent = kFlags) {
  return {"* 2 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\nG OK [READ-ONLY] done\r\n",
          "* SEARCH " + std::to_string(uid) + "\r\n" + kOk, select_reply(7, permanent)};
}
std::vector<std::string> finding(uint64_t msgid) {
  return {"EXAMINE \"[Gmail]/All Mail\"", "UID SEARCH X-GM-MSGID " + std::to_string(msgid),
          "SELECT \"[Gmail]/All Mail\""};
}
template <class... L>
std::vector<std::string> lines(const L&... parts) {
  std::vector<std::string> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

TEST(GmailWrites, LabelsAndFlagsAreStoredOneMessageAtATime) {
  const wire::Capabilities caps = {"IMAP4REV1", "X-GM-EXT-1", "UIDPLUS", "MOVE"};
  const std::string a = gmail_entry_id("acct", 101), b = gmail_entry_id("acct", 102);
  const std::string cafe = folder_id("acct", "Caf\xC3\xA9");
  const std::vector<std::string> store = {kOk};
  struct Case {
    std::string name;
    os::BoundOperation op;
    std::vector<std::string> replies, sent, want;
  };
  const std::vector<Case> cases = {
      {"labels",
       batch({a, b}, os::Action::AddLabel{kWork},
             {{a, kAll, false, true}, {b, kInbox, false, true}, {b, kWork, false, true}, {b, kTrash, true, false}}),
       lines(found(5), store, found(5), store),
       lines(finding(102), std::vector<std::string>{"UID STORE 5 +X-GM-LABELS (\\Inbox \"Wo\\\"rk\\\\x\")"},
             finding(102), std::vector<std::string>{"UID STORE 5 -X-GM-LABELS (\\Trash)"}),
       {"Applied", "Applied"}},
      {"read, removals store the flag twice",
       batch({a, b}, os::Action::Read{true}, {{b, kInbox, true, false}, {b, kWork, false, true}}),
       lines(found(4), store, found(5), store, found(5), store),
       lines(finding(101), std::vector<std::string>{"UID STORE 4 +FLAGS.SILENT (\\Seen)"}, finding(102),
             std::vector<std::string>{"UID STORE 5 +FLAGS.SILENT (\\Seen)"}, finding(102),
             std::vector<std::string>{"UID STORE 5 +FLAGS.SILENT (\\Seen)"}),
       {"Applied", "Applied"}},
      {"unstar", batch({a}, os::Action::Star{false}), lines(found(4), store),
       lines(finding(101), std::vector<std::string>{"UID STORE 4 -FLAGS.SILENT (\\Flagged)"}), {"Applied"}},
      {"flag not kept", batch({a}, os::Action::Read{true}), found(4, "\\Flagged \\*"), finding(101), {"Unsupported"}},
      {"label not ASCII", batch({a}, os::Action::AddLabel{cafe}, {{a, cafe, false, true}}), found(4), finding(101),
       {"Protocol"}},
      {"second message gone", batch({a, b}, os::Action::Star{true}),
       lines(found(4), store,
             std::vector<std::string>{"* 2 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\nG OK [READ-ONLY] done\r\n",
                                      "* SEARCH\r\n" + kOk, "* 0 EXISTS\r\n* OK [UIDVALIDITY 3] v\r\nG OK done\r\n",
                                      "* SEARCH\r\n" + kOk}),
       lines(finding(101), std::vector<std::string>{"UID STORE 4 +FLAGS.SILENT (\\Flagged)",
                                                   "EXAMINE \"[Gmail]/All Mail\"", "UID SEARCH X-GM-MSGID 102",
                                                   "EXAMINE [Gmail]/Trash", "UID SEARCH X-GM-MSGID 102"}),
       {"Gone"}},
      {"UIDVALIDITY changed since the search",
       batch({a}, os::Action::Star{true}),
       {"* 2 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\nG OK [READ-ONLY] done\r\n", "* SEARCH 4\r\n" + kOk, select_reply(8)},
       finding(101), {"InvalidCheckpoint"}},
      {"empty batch", batch({}, os::Action::Read{true}), {}, {}, {}},
      {"not a Gmail id", batch({inbox(4)}, os::Action::Read{true}), {}, {}, {"Unsupported"}},
      {"collection unknown", batch({a}, os::Action::AddLabel{kWork}, {{a, "acct:box:eA", false, true}}), {}, {},
       {"Gone"}},
      {"move", batch({a}, os::Action::Move{kInbox, kWork}, {{a, kWork, false, true}}), {}, {}, {"Unsupported"}},
      {"trash", batch({a}, os::Action::Trash{}), {}, {}, {"Unsupported"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Played p = play(c.replies, caps, gmail_folders(), c.op);
    EXPECT_EQ(p.sent, c.sent);
    EXPECT_EQ(named(p), c.want);
    if (p.report) {
      for (std::size_t i = 0; i < p.report->size(); ++i) EXPECT_EQ((*p.report)[i].id, c.op.targets[i].id);
    }
  }
}

}  // namespace
}  // namespace source_imap::write
