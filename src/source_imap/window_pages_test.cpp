// The pages of one folder pass against a scripted server: the folder is
// examined once for the whole pass, and each page's messages are asked for
// while the page before is being stored.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "orvel_source/reasons.hpp"
#include "source_imap/common.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/scripted_testing.hpp"
#include "source_imap/window.hpp"

namespace source_imap {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;
using wire::testing::failure_name;

const std::string kBatch = " (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER]<0.262145>)";
const std::string kDone = "G OK done\r\n";

std::string row(uint32_t uid) {
  const std::string subject = "s" + std::to_string(uid);
  const std::string header = "Subject: " + subject + "\r\nMessage-ID: <" + subject + "@x>\r\n\r\n";
  return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
         " FLAGS (\\Seen) INTERNALDATE \"05-Mar-2024 12:00:00 +0000\" RFC822.SIZE 100"
         " BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 4 1)"
         " BODY[HEADER]<0> {" +
         std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
}

std::string batch(uint32_t first, uint32_t last) {
  std::string set;
  for (uint32_t u = first; u <= last; ++u) set += (set.empty() ? "" : ",") + std::to_string(u);
  return "UID FETCH " + set + kBatch;
}

// A folder of 40 messages, UIDs 1 to 40, none stored.
std::map<std::string, std::string> folder_of_forty() {
  std::map<std::string, std::string> answers;
  answers["EXAMINE INBOX"] = "* 40 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n" + kDone;
  std::string all = "* SEARCH";
  for (uint32_t u = 1; u <= 40; ++u) all += " " + std::to_string(u);
  answers["UID SEARCH ALL"] = all + "\r\n" + kDone;
  answers["STATUS INBOX (UNSEEN)"] = "* STATUS INBOX (UNSEEN 0)\r\n" + kDone;
  for (uint32_t first = 1; first <= 40; first += 8) {
    std::string rows;
    for (uint32_t u = first; u < first + 8; ++u) rows += row(u);
    answers[batch(first, first + 7)] = rows + kDone;
  }
  return answers;
}

// "entries:end" of a page.
std::string page_text(const SourceResult<os::ChangePage>& page) {
  if (!page) return failure_name(page.error());
  std::size_t entries = 0;
  for (const os::Change& c : page->changes) entries += std::holds_alternative<os::Change::Entry>(c.v) ? 1 : 0;
  std::string end = "?";
  if (const auto* partial = std::get_if<os::PageEnd::Partial>(&page->end.v)) end = "partial " + partial->value;
  if (const auto* done = std::get_if<os::PageEnd::Done>(&page->end.v)) end = "done " + done->value;
  return std::to_string(entries) + ":" + end;
}

// Pulls INBOX's pages of 16, three at most: with `state`, straight through
// the window pull with the session held and another command on the
// connection before each page `between` names; without, through the pull
// entry. "entries:end" of each page, joined; their changes go to `pages`.
asio::awaitable<std::string> three_pages(Imap& imap, State* state, std::function<bool(int)> between,
                                         std::vector<std::vector<os::Change>>* pages) {
  const std::string folder = folder_id("acct", "INBOX");
  const Folder& record = imap.folders.at(folder);
  std::string out;
  std::optional<std::string> continuation;
  for (int page = 0; page < 3; ++page) {
    if (state != nullptr && between(page)) {
      auto other = co_await state->wire.query_inner("UID SEARCH ALL", wire::ReplyMode::Inventory);
      if (!other) co_return "between: " + failure_name(other.error());
    }
    os::PullRequest request{folder, std::nullopt, continuation, 16, false};
    std::optional<SourceResult<os::ChangePage>> got;
    if (state != nullptr) {
      auto pulling = pull_window(imap, *state, request, record);
      got.emplace(co_await std::move(pulling));
    } else {
      auto pulling = imap.pull(std::move(request));
      got.emplace(co_await std::move(pulling));
    }
    out += (out.empty() ? "" : " | ") + page_text(*got);
    if (!*got) break;
    if (pages != nullptr) pages->push_back((*got)->changes);
    const auto* partial = std::get_if<os::PageEnd::Partial>(&(*got)->end.v);
    if (!partial) break;
    continuation = partial->value;
  }
  co_return out;
}

TEST(FolderPages, LaterPagesKeepTheExamineAndFindTheirMessagesAskedForAhead) {
  struct Case {
    std::string name;
    bool command_between;  // another command runs on the connection between the pages
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"pages one after another",
       false,
       {"EXAMINE INBOX", "UID SEARCH ALL", "STATUS INBOX (UNSEEN)", batch(1, 8), batch(9, 16), batch(17, 24),
        batch(25, 32), batch(33, 40)}},
      {"a command between the pages drops what was asked for ahead",
       true,
       {"EXAMINE INBOX", "UID SEARCH ALL", "STATUS INBOX (UNSEEN)", batch(1, 8), batch(9, 16), batch(17, 24),
        batch(25, 32), "UID SEARCH ALL", batch(17, 24), batch(25, 32), batch(33, 40)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imap_testing::Scene scene;
    scene.answers = folder_of_forty();
    scene.folders = imap_testing::folders_of({imap_testing::folder("INBOX", os::CollectionRole::Inbox)});
    const bool between = c.command_between;
    const imap_testing::Played played = imap_testing::play(scene, [between](Imap& imap, State& state) {
      return three_pages(imap, &state, [between](int page) { return between && page == 1; }, nullptr);
    });
    EXPECT_EQ(played.sent, c.sent);
    EXPECT_EQ(played.outcome, "16:partial 7:40:17 | 16:partial 7:40:33 | 8:done 7:40");
  }
}

TEST(FolderPages, PagesReadAheadBringTheSameChangesAsPagesAskedForWhenPulled) {
  // Without another command the next page's replies are read while the
  // page before is stored; with one between every two pages they are
  // dropped and the page asks for its messages again.
  const auto pass = [](bool between) {
    imap_testing::Scene scene;
    scene.answers = folder_of_forty();
    scene.folders = imap_testing::folders_of({imap_testing::folder("INBOX", os::CollectionRole::Inbox)});
    std::vector<std::vector<os::Change>> pages;
    const imap_testing::Played played = imap_testing::play(scene, [between, &pages](Imap& imap, State& state) {
      return three_pages(imap, &state, [between](int page) { return between && page > 0; }, &pages);
    });
    EXPECT_EQ(played.outcome, "16:partial 7:40:17 | 16:partial 7:40:33 | 8:done 7:40");
    return pages;
  };
  const std::vector<std::vector<os::Change>> ahead = pass(false);
  const std::vector<std::vector<os::Change>> asked = pass(true);
  ASSERT_EQ(ahead.size(), 3u);
  EXPECT_EQ(ahead, asked);
}

TEST(FolderPages, AConnectionLostWhileTheNextPageIsReadAheadFailsThatPage) {
  // The server answers the first of the second page's batches and hangs
  // up instead of answering the second; the replacement connection finds
  // nobody.
  imap_testing::Scene scene;
  const std::map<std::string, std::string> answers = folder_of_forty();
  scene.answer = [answers](const std::string& command) -> std::optional<std::string> {
    if (command == batch(25, 32)) return std::nullopt;
    const auto found = answers.find(command);
    return found == answers.end() ? "G BAD unexpected\r\n" : found->second;
  };
  scene.folders = imap_testing::folders_of({imap_testing::folder("INBOX", os::CollectionRole::Inbox)});
  const imap_testing::Played played = imap_testing::play(
      scene, [](Imap& imap) { return three_pages(imap, nullptr, [](int) { return false; }, nullptr); });
  EXPECT_EQ(played.sent, (std::vector<std::string>{"EXAMINE INBOX", "UID SEARCH ALL", "STATUS INBOX (UNSEEN)",
                                                   batch(1, 8), batch(9, 16), batch(17, 24), batch(25, 32)}));
  EXPECT_EQ(played.outcome, "16:partial 7:40:17 | Offline");
}

TEST(FolderPages, AFolderThatWillNotOpenFailsAsThatFolderAlone) {
  // What Dovecot never says: an EXAMINE answered NO, an EXAMINE answer
  // without its UIDVALIDITY, and a name the client cannot send.
  struct Case {
    std::string name;
    std::string folder;
    std::string answer;
    std::vector<std::string> sent;
    std::string place;
  };
  const std::vector<Case> cases = {
      {"refused",
       "Locked",
       "G NO [NOPERM] not for you\r\n",
       {"EXAMINE Locked"},
       "IMAP EXAMINE: mailbox"},
      // A proxy whose backend cannot serve this folder now.
      {"a server bug",
       "Broken",
       "G NO [SERVERBUG] internal error\r\n",
       {"EXAMINE Broken"},
       "IMAP EXAMINE: mailbox"},
      {"unavailable",
       "Broken",
       "G NO [UNAVAILABLE] backend down\r\n",
       {"EXAMINE Broken"},
       "IMAP EXAMINE: mailbox"},
      {"unavailable in an untagged NO",
       "Broken",
       "* NO [UNAVAILABLE] backend down\r\nG NO failed\r\n",
       {"EXAMINE Broken"},
       "IMAP EXAMINE: mailbox"},
      {"no UIDVALIDITY",
       "Odd",
       "* 3 EXISTS\r\n" + kDone,
       {"EXAMINE Odd"},
       "IMAP EXAMINE: UIDVALIDITY"},
      {"a name with CR LF", "Two\r\nLines", "", {}, "IMAP EXAMINE: mailbox state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    imap_testing::Scene scene;
    scene.answers["EXAMINE " + c.folder] = c.answer;
    scene.folders = imap_testing::folders_of({imap_testing::folder(c.folder)});
    std::optional<SourceError> failed;
    const imap_testing::Played played = imap_testing::play(scene, [&](Imap& imap, State& state) -> asio::awaitable<std::string> {
      const std::string id = folder_id("acct", c.folder);
      os::PullRequest request{id, std::nullopt, std::nullopt, 16, false};
      auto page = co_await pull_window(imap, state, request, imap.folders.at(id));
      if (page) co_return page_text(page);
      failed = page.error();
      co_return failure_name(page.error());
    });
    EXPECT_EQ(played.sent, c.sent);
    ASSERT_TRUE(failed) << played.outcome;
    EXPECT_TRUE(folder_unopened(*failed)) << *failed;
    const auto* provider = std::get_if<SourceError::Provider>(&failed->v);
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->value.at(), c.place);
  }
  // A failure at any other step, or of the connection, is not the folder's.
  for (const SourceError& other :
       {reply_problem("IMAP FETCH", "UID"), SourceError(SourceError::Offline{}),
        SourceError(SourceError::Refused{}),
        SourceError(SourceError::Provider{
            os::client_failure(os::FailureKind::Unavailable, "serverUnavailable")}),
        SourceError(SourceError::Provider{os::client_failure_at(
            os::FailureKind::Unavailable, "serverUnavailable", "IMAP inventory: command")})}) {
    SCOPED_TRACE(::testing::PrintToString(other));
    EXPECT_FALSE(folder_unopened(other));
  }
}

TEST(FolderPages, AnEXAMINEAnsweredByAHangUpOrASlowDownIsNotTheFoldersAlone) {
  struct Case {
    std::string name;
    std::string answer;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"a BYE with the words of an unavailable server", "* BYE [UNAVAILABLE] going down\r\n",
       "Offline"},
      {"a lost connection", "", "Offline"},
      {"asked to slow down", "G NO [THROTTLED] slow down\r\n", "Provider:rateLimited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    imap_testing::Scene scene;
    const std::string name = "Broken";
    scene.answer = [&](const std::string& command) -> std::optional<std::string> {
      if (command != "EXAMINE " + name || c.answer.empty()) return std::nullopt;
      return c.answer;
    };
    scene.folders = imap_testing::folders_of({imap_testing::folder(name)});
    std::optional<SourceError> failed;
    const imap_testing::Played played =
        imap_testing::play(scene, [&](Imap& imap, State& state) -> asio::awaitable<std::string> {
          const std::string id = folder_id("acct", name);
          os::PullRequest request{id, std::nullopt, std::nullopt, 16, false};
          auto page = co_await pull_window(imap, state, request, imap.folders.at(id));
          if (page) co_return page_text(page);
          failed = page.error();
          co_return failure_name(page.error());
        });
    ASSERT_TRUE(failed) << played.outcome;
    EXPECT_EQ(played.outcome, c.outcome);
    EXPECT_FALSE(folder_unopened(*failed)) << *failed;
  }
}

}  // namespace
}  // namespace source_imap
