// Moves looked for together: every answer of a batch is the one the move
// gets looked for alone, against a scripted server that answers searches
// and fetches from its folders' contents as a real one does; and a batch
// sends one search and one fetch for every UIDNEXT its witnesses name.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "source_imap/scripted_testing.hpp"

namespace source_imap {
namespace moves_batch {

namespace asio = boost::asio;
namespace os = orvel_source;
using imap_testing::folder;
using imap_testing::folders_of;
using imap_testing::Played;
using orvel_source::CollectionRole;

const std::string kAllMail = "[Gmail]/All Mail";
constexpr uint32_t kDate = 1709636400;  // 05-Mar-2024 12:00:00 +0100

struct Message {
  uint32_t uid = 0;
  uint32_t size = 120;
  std::string mid;
};

struct Box {
  uint32_t uidvalidity = 7;
  std::vector<Message> messages;  // in UID order
};

// A server over `boxes`: EXAMINE and SELECT, UID FETCH of a set (each UID
// once, in UID order), UID SEARCH UID n:* (with the highest UID when all are
// below n) and UID SEARCH HEADER Message-ID.
struct Server {
  std::map<std::string, Box> boxes;
  const Box* current = nullptr;

  static std::string fetched(const Message& m) {
    return "* 1 FETCH (UID " + std::to_string(m.uid) + " RFC822.SIZE " + std::to_string(m.size) +
           " INTERNALDATE \"05-Mar-2024 12:00:00 +0100\" ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL \"" + m.mid +
           "\"))\r\n";
  }

  std::optional<std::string> operator()(const std::string& command) {
    if (command.starts_with("EXAMINE ") || command.starts_with("SELECT ")) {
      const auto found = boxes.find(imap_testing::mailbox_of(command));
      current = found == boxes.end() ? nullptr : &found->second;
      if (!current) return "G NO no such mailbox\r\n";
      return "* 3 EXISTS\r\n* OK [UIDVALIDITY " + std::to_string(current->uidvalidity) + "] ok\r\nG OK [READ-ONLY] done\r\n";
    }
    if (!current) return "G BAD unexpected\r\n";
    if (command.starts_with("UID FETCH ")) {
      std::vector<uint32_t> wanted;
      std::istringstream set(command.substr(10, command.find(' ', 10) - 10));
      for (std::string uid; std::getline(set, uid, ',');) wanted.push_back(static_cast<uint32_t>(std::stoul(uid)));
      std::string out;
      for (const Message& m : current->messages)
        if (std::find(wanted.begin(), wanted.end(), m.uid) != wanted.end()) out += fetched(m);
      return out + "G OK done\r\n";
    }
    const std::string by_uid = "UID SEARCH UID ";
    const std::string by_mid = "UID SEARCH HEADER Message-ID \"";
    std::string out = "* SEARCH";
    if (command.starts_with(by_uid)) {
      const uint32_t from = static_cast<uint32_t>(std::stoul(command.substr(by_uid.size())));
      for (const Message& m : current->messages)
        if (m.uid >= from) out += " " + std::to_string(m.uid);
      if (out == "* SEARCH" && !current->messages.empty())
        out += " " + std::to_string(current->messages.back().uid);
    } else if (command.starts_with(by_mid)) {
      const std::string mid = command.substr(by_mid.size(), command.size() - by_mid.size() - 1);
      for (const Message& m : current->messages)
        if (m.mid == mid) out += " " + std::to_string(m.uid);
    } else {
      return "G BAD unexpected\r\n";
    }
    return out + "\r\nG OK done\r\n";
  }
};

std::string identity(const std::string& mid, uint32_t size = 120) {
  return std::to_string(size) + ":" + std::to_string(kDate) + ":" + b64(mid);
}

std::string witness(uint32_t uidvalidity, uint32_t uidnext, const std::string& mid, uint32_t size = 120) {
  return std::to_string(uidvalidity) + ":" + std::to_string(uidnext) + ":" + identity(mid, size);
}

std::string id_of(const std::string& box, uint32_t uidvalidity, uint32_t uid) {
  return entry_id(folder_id("acct", box), uidvalidity, uid);
}

std::string fate_text(const SourceResult<os::MoveFate>& fate) {
  if (!fate) return imap_testing::failure_of(fate.error());
  if (const auto* moved = std::get_if<os::MoveFate::Moved>(&fate->v)) return "Moved " + moved->value;
  return std::visit([](const auto& k) { return std::string(std::decay_t<decltype(k)>::tag); }, fate->v);
}

std::size_t count_starting(const Played& p, const std::string& start) {
  return static_cast<std::size_t>(
      std::count_if(p.sent.begin(), p.sent.end(), [&](const std::string& s) { return s.starts_with(start); }));
}

struct Move {
  std::string name;
  os::WitnessedMove move;
  std::string fate;  // looked for alone and in the batch
};

struct World {
  std::string name;
  Folders folders;
  wire::Capabilities caps;
  std::map<std::string, Box> boxes;
  std::string dest;
  std::vector<Move> moves;
  std::size_t searches;  // the batch's UID SEARCH commands
  std::size_t fetches;   // the batch's UID FETCH commands
};

// The answers one line each, "name: fate".
std::string answers_of(const std::vector<Move>& moves, const std::vector<std::string>& fates) {
  std::string out;
  for (std::size_t i = 0; i < moves.size(); ++i)
    out += moves[i].name + ": " + (i < fates.size() ? fates[i] : std::string("none")) + "\n";
  return out;
}

std::vector<World> worlds() {
  const Folders plain = folders_of({folder("INBOX", CollectionRole::Inbox), folder("Archive")});
  const Folders gmail = folders_of({folder("INBOX", CollectionRole::Inbox),
                                    folder(kAllMail, CollectionRole::Archive, true)});
  const std::string archive = folder_id("acct", "Archive");
  std::vector<World> out;

  out.push_back(World{
      "two batches' witnesses into one folder",
      plain,
      {"IMAP4REV1"},
      {{"INBOX", {1, {{6, 120, "<b@x>"}, {9, 120, "<e@x>"}, {12, 125, "<h@x>"}}}},
       {"Archive",
        {7,
         {{50, 120, "<f@x>"},
          {100, 120, "<a@x>"},
          {101, 120, "<c@x>"},
          {102, 120, "<c@x>"},
          {103, 120, "<e@x>"},
          {104, 120, "<g@x>"}}}}},
      archive,
      {
          {"moved", {id_of("INBOX", 1, 5), witness(7, 100, "<a@x>")}, "Moved " + id_of("Archive", 7, 100)},
          {"not moved", {id_of("INBOX", 1, 6), witness(7, 100, "<b@x>")}, "Unmoved"},
          {"two copies arrived", {id_of("INBOX", 1, 7), witness(7, 100, "<c@x>")}, "Undetermined"},
          {"missing everywhere", {id_of("INBOX", 1, 8), witness(7, 100, "<d@x>")}, "Undetermined"},
          {"copied by someone else, still in its source", {id_of("INBOX", 1, 9), witness(7, 100, "<e@x>")},
           "Undetermined"},
          {"moved before the witness was taken", {id_of("INBOX", 1, 10), witness(7, 100, "<f@x>")}, "Undetermined"},
          {"a later batch's witness", {id_of("INBOX", 1, 11), witness(7, 102, "<g@x>")},
           "Moved " + id_of("Archive", 7, 104)},
          {"a later witness sees only the later copy", {id_of("INBOX", 1, 7), witness(7, 102, "<c@x>")},
           "Moved " + id_of("Archive", 7, 102)},
          {"the same move twice", {id_of("INBOX", 1, 5), witness(7, 100, "<a@x>")},
           "Moved " + id_of("Archive", 7, 100)},
          {"changed in its source", {id_of("INBOX", 1, 12), witness(7, 100, "<h@x>")}, "Undetermined"},
          {"not moved, the witness names no arrival", {id_of("INBOX", 1, 6), witness(7, 105, "<b@x>")}, "Unmoved"},
          {"a witness that does not read", {id_of("INBOX", 1, 6), "7:x:" + identity("<b@x>")}, "Protocol"},
          {"no identity", {id_of("INBOX", 1, 6), "7:100:"}, "Undetermined"},
          {"an unknown folder", {"acct:box:nowhere:1:1", witness(7, 100, "<a@x>")}, "Gone"},
          {"the destination made anew", {id_of("INBOX", 1, 5), witness(6, 100, "<a@x>")}, "Undetermined"},
          {"the source made anew", {id_of("INBOX", 2, 5), witness(7, 100, "<a@x>")}, "Undetermined"},
      },
      // UIDNEXT 100, 102 and 105; the source read once, 100 and 102 with arrivals to read.
      3,
      3,
  });

  // 2049 arrivals since one witness, two since the other: only the first
  // has too many to look at.
  Box crowded{7, {}};
  for (uint32_t uid = 100; uid < 100 + 2047; ++uid) crowded.messages.push_back({uid, 120, "<n" + std::to_string(uid) + "@x>"});
  crowded.messages.push_back({2200, 120, "<a@x>"});
  crowded.messages.push_back({2201, 120, "<b@x>"});
  out.push_back(World{
      "too many arrivals for one witness",
      plain,
      {"IMAP4REV1"},
      {{"INBOX", {1, {}}}, {"Archive", crowded}},
      archive,
      {
          {"older witness", {id_of("INBOX", 1, 5), witness(7, 100, "<a@x>")}, "Undetermined"},
          {"newer witness", {id_of("INBOX", 1, 6), witness(7, 2200, "<b@x>")}, "Moved " + id_of("Archive", 7, 2201)},
      },
      2,
      2,
  });

  out.push_back(World{
      "into all mail",
      gmail,
      {"IMAP4REV1", "UIDPLUS", "MOVE", "X-GM-EXT-1"},
      {{"INBOX", {1, {{5, 120, "<a@x>"}}}}, {kAllMail, {7, {{40, 120, "<a@x>"}, {41, 120, "<b@x>"}}}}},
      folder_id("acct", kAllMail),
      {
          {"still in its source", {id_of("INBOX", 1, 5), witness(7, 100, "<a@x>")}, "Unmoved"},
          {"gone from its source, an older UID counts", {id_of("INBOX", 1, 6), witness(7, 100, "<b@x>")},
           "Moved " + id_of(kAllMail, 7, 41)},
          {"the same Message-ID again", {id_of("INBOX", 1, 6), witness(7, 100, "<b@x>")},
           "Moved " + id_of(kAllMail, 7, 41)},
          {"a Message-ID that cannot be quoted", {id_of("INBOX", 1, 7), witness(7, 100, "<a\"b>")}, "Undetermined"},
      },
      2,
      3,
  });
  return out;
}

TEST(BatchedMoves, EachAnswerIsTheOneItGetsAlone) {
  for (const World& w : worlds()) {
    SCOPED_TRACE(w.name);
    std::vector<std::string> alone;
    Server singles{w.boxes};
    imap_testing::play({w.folders, w.caps, true, std::ref(singles)}, [&](Imap& imap) -> asio::awaitable<std::string> {
      for (const Move& m : w.moves)
        alone.push_back(fate_text(co_await imap.locate_move(m.move.entry, w.dest, m.move.witness)));
      co_return std::string();
    });
    std::vector<std::string> together;
    std::vector<os::WitnessedMove> batch;
    for (const Move& m : w.moves) batch.push_back(m.move);
    Server server{w.boxes};
    const Played p = imap_testing::play(
        {w.folders, w.caps, true, std::ref(server)}, [&](Imap& imap) -> asio::awaitable<std::string> {
          auto got = co_await imap.locate_moves(batch, w.dest);
          if (!got) co_return imap_testing::failure_of(got.error());
          for (const auto& one : *got) together.push_back(fate_text(one));
          co_return std::string();
        });
    EXPECT_EQ(p.outcome, "");
    std::vector<std::string> want;
    for (const Move& m : w.moves) want.push_back(m.fate);
    EXPECT_EQ(answers_of(w.moves, alone), answers_of(w.moves, want));
    EXPECT_EQ(answers_of(w.moves, together), answers_of(w.moves, want));
    EXPECT_EQ(count_starting(p, "UID SEARCH "), w.searches);
    EXPECT_EQ(count_starting(p, "UID FETCH "), w.fetches);
  }
}

TEST(BatchedMoves, TheServersFailureEndsTheBatchAndNothingIsSentForNothing) {
  const Folders plain = folders_of({folder("INBOX", CollectionRole::Inbox), folder("Archive")});
  const std::string archive = folder_id("acct", "Archive");
  // The destination cannot be examined: the batch fails as each move alone does.
  Server missing{{{"INBOX", {1, {}}}}};
  const std::vector<os::WitnessedMove> batch = {{id_of("INBOX", 1, 5), witness(7, 100, "<a@x>")},
                                                {id_of("INBOX", 1, 6), witness(7, 100, "<b@x>")}};
  const Played failed = imap_testing::play(
      {plain, {"IMAP4REV1"}, true, std::ref(missing)}, [&](Imap& imap) -> asio::awaitable<std::string> {
        auto alone = co_await imap.locate_move(batch[0].entry, archive, batch[0].witness);
        auto got = co_await imap.locate_moves(batch, archive);
        co_return fate_text(alone) + " / " + (got ? std::string("answers") : imap_testing::failure_of(got.error()));
      });
  EXPECT_EQ(failed.outcome, "Refused / Refused");

  // An unknown destination, an empty batch, and a batch that no witness can
  // decide send nothing.
  Server idle;
  const std::vector<os::WitnessedMove> undecidable = {{id_of("INBOX", 1, 5), "7:100:"},
                                                      {"acct:box:nowhere:1:1", witness(7, 100, "<a@x>")}};
  const Played p = imap_testing::play(
      {plain, {"IMAP4REV1"}, true, std::ref(idle)}, [&](Imap& imap) -> asio::awaitable<std::string> {
        auto nowhere = co_await imap.locate_moves(batch, "acct:box:nowhere");
        auto none = co_await imap.locate_moves({}, archive);
        auto open = co_await imap.locate_moves(undecidable, archive);
        std::string out = nowhere ? std::string("answers") : imap_testing::failure_of(nowhere.error());
        out += none && none->empty() ? " / empty" : " / not empty";
        if (open)
          for (const auto& one : *open) out += " / " + fate_text(one);
        co_return out;
      });
  EXPECT_EQ(p.outcome, "Gone / empty / Undetermined / Gone");
  EXPECT_TRUE(p.sent.empty());
}

}  // namespace moves_batch
}  // namespace source_imap
