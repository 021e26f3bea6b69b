// Draft copies on a real Dovecot, every write read back through imaplib.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "source_imap/dovecot_testing.hpp"
#include "source_imap/entry_id.hpp"

namespace source_imap {
namespace drafts_dovecot {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace os = orvel_source;
using imap_testing::kind_of;

std::string draft(const std::string& mid, const std::string& revision, const std::string& body = "draft text") {
  return "From: alice@example.com\r\nTo: bob@example.com\r\nSubject: plan\r\nMessage-ID: <" + mid +
         ">\r\nX-Orvel-Draft-Revision: " + revision + "\r\n\r\n" + body + "\r\n";
}

std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s)); }

std::string check_name(const SourceResult<os::DraftCheck>& check) {
  if (!check) return kind_of(check.error());
  return std::visit([](const auto& k) { return std::string(std::decay_t<decltype(k)>::tag); }, check->v);
}

class DovecotDrafts : public imap_testing::DovecotImap {
 protected:
  Config settings() const override {
    Config c = DovecotImap::settings();
    c.writable = writes;
    return c;
  }
  std::string drafts_id() const { return folder_id("acct", "Drafts"); }
  std::string copy_at(uint32_t uid) {
    return entry_id(drafts_id(), static_cast<uint32_t>(status("Drafts").at("UIDVALIDITY")), uid);
  }
  uint32_t put_draft(const std::string& folder, const std::string& mid, const std::string& revision) {
    return static_cast<uint32_t>(std::stoul(put_tool("put", {folder}, draft(mid, revision))));
  }
  std::vector<uint32_t> drafts_now() { return numbers(put_tool("search", {"Drafts", "ALL"})); }

  bool writes = true;
};

TEST_F(DovecotDrafts, ASavedCopyReplacesTheOneBefore) {
  const std::string first = draft("d1@example.com", "r-1");
  const std::string second = draft("d1@example.com", "r-2", "better text");
  os::DraftCopy saved;
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    auto one = co_await imap.save_draft(bytes_of(first), std::nullopt, nullptr);
    EXPECT_TRUE(one) << kind_of(one.error());
    if (!one) co_return;
    EXPECT_EQ(one->server, one->entry);
    const std::vector<uint32_t> after_one = drafts_now();
    EXPECT_EQ(after_one.size(), 1u);
    if (after_one.size() == 1) {
      EXPECT_EQ(one->server, copy_at(after_one[0]));
    }
    // Kept as a seen draft, byte for byte.
    EXPECT_EQ(numbers(put_tool("search", {"Drafts", "SEEN", "DRAFT"})), after_one);
    EXPECT_EQ(put_tool("raw", {"Drafts"}), std::to_string(first.size()) + "\n" + first);

    auto two = co_await imap.save_draft(bytes_of(second), std::nullopt, &*one);
    EXPECT_TRUE(two) << kind_of(two.error());
    if (!two) co_return;
    EXPECT_NE(two->server, one->server);
    EXPECT_EQ(put_tool("raw", {"Drafts"}), std::to_string(second.size()) + "\n" + second);
    saved = *two;
  });

  struct Case {
    std::string name;
    std::function<std::string()> replaced;  // the identity of the previous copy handed to the save
  };
  const auto next = [&] { return static_cast<uint32_t>(status("Drafts").at("UIDNEXT")); };
  const std::vector<Case> cases = {
      {"the previous copy is already gone", [&] { return copy_at(next() - 1) + "0"; }},
      {"the previous copy is in no folder", [] { return std::string("acct:box:nowhere:1:1"); }},
      // Names the copy about to be saved, which stays.
      {"the same identity", [&] { return copy_at(next()); }},
  };
  std::size_t kept = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const os::DraftCopy replaced{c.replaced(), c.replaced()};
    open({}, [&](Imap& imap) -> asio::awaitable<void> {
      const std::string message = draft("d2@example.com", "r-2");
      auto saved_again = co_await imap.save_draft(bytes_of(message), std::nullopt, &replaced);
      EXPECT_TRUE(saved_again) << kind_of(saved_again.error());
      if (saved_again) {
        EXPECT_EQ(saved_again->server, copy_at(next() - 1));
      }
    });
    EXPECT_EQ(drafts_now().size(), ++kept);
  }
  EXPECT_EQ(drafts_now().front(), split_entry_id(saved.server)->uid);
}

TEST_F(DovecotDrafts, WithWritesOffNothingIsSavedOrDeleted) {
  writes = false;
  const uint32_t uid = put_draft("Drafts", "d1@example.com", "r-1");
  const std::string message = draft("d2@example.com", "r-2");
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    auto saved = co_await imap.save_draft(bytes_of(message), std::nullopt, nullptr);
    EXPECT_EQ(saved ? "saved" : kind_of(saved.error()), "Unsupported");
    auto removed = co_await imap.delete_draft(copy_at(uid));
    EXPECT_EQ(removed ? "removed" : kind_of(removed.error()), "Unsupported");
  });
  EXPECT_EQ(drafts_now(), std::vector<uint32_t>{uid});
}

TEST_F(DovecotDrafts, ACopyIsFoundAgainByRevisionOrMessageId) {
  put_draft("Drafts", "d1@example.com", "r-1");
  const uint32_t newer = put_draft("Drafts", "d1@example.com", "r-1");
  const uint32_t other = put_draft("Drafts", "d2@example.com", "r.2");
  put_draft("INBOX", "d3@example.com", "r-3");
  struct Case {
    std::string name;
    std::string mid;
    std::optional<std::string> revision;
    std::optional<uint32_t> found;
  };
  const std::vector<Case> cases = {
      {"two copies of one revision: the newer", "nothing@example.com", "r-1", newer},
      {"a marker with a dot goes by Message-ID", "<d2@example.com>", "r.2", other},
      {"Message-ID without brackets", "d2@example.com", std::nullopt, other},
      {"Message-ID with brackets", "<d2@example.com>", std::nullopt, other},
      {"a Message-ID with a quote", "<d\"2@example.com>", std::nullopt, std::nullopt},
      {"not in the Drafts folder", "<d3@example.com>", "r-3", std::nullopt},
  };
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto found = co_await imap.find_draft(c.mid, c.revision);
      EXPECT_TRUE(found) << kind_of(found.error());
      if (!found) continue;
      EXPECT_EQ(found->has_value(), c.found.has_value());
      if (*found && c.found) {
        EXPECT_EQ(**found, (os::DraftCopy{copy_at(*c.found), copy_at(*c.found)}));
      }
    }
  });
}

TEST_F(DovecotDrafts, ACheckLooksInDraftsThenInSent) {
  struct Case {
    std::string name;
    std::string mid;
    std::function<void(uint32_t uid)> meanwhile;
    std::string check;
  };
  const std::vector<Case> cases = {
      {"still there", "c1@example.com", [](uint32_t) {}, "Same"},
      {"deleted and sent",
       "c2@example.com",
       [&](uint32_t uid) {
         put_tool("expunge", {"Drafts", std::to_string(uid)});
         put_draft("Sent", "c2@example.com", "r-9");
       },
       "SentElsewhere"},
      {"deleted, not sent", "c3@example.com",
       [&](uint32_t uid) { put_tool("expunge", {"Drafts", std::to_string(uid)}); }, "Deleted"},
      {"Drafts made anew, sent",
       "c4@example.com",
       [&](uint32_t) {
         put_tool("recreate", {"Drafts"});
         put_draft("Sent", "c4@example.com", "r-9");
       },
       "SentElsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t uid = put_draft("Drafts", c.mid, "r-1");
    const os::DraftCopy copy{copy_at(uid), copy_at(uid)};
    c.meanwhile(uid);
    open({}, [&](Imap& imap) -> asio::awaitable<void> {
      EXPECT_EQ(check_name(co_await imap.check_draft(copy, "<" + c.mid + ">", std::nullopt)), c.check);
    });
  }
}

TEST_F(DovecotDrafts, DeletingExpungesThatCopyAlone) {
  const uint32_t marked = put_draft("Drafts", "d1@example.com", "r-1");
  const uint32_t doomed = put_draft("Drafts", "d2@example.com", "r-2");
  put_tool("flag", {"Drafts", std::to_string(marked), "\\Deleted"});
  const std::string stale = entry_id(drafts_id(), static_cast<uint32_t>(status("Drafts").at("UIDVALIDITY")) + 1, marked);
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    auto removed = co_await imap.delete_draft(copy_at(doomed));
    EXPECT_TRUE(removed) << kind_of(removed.error());
    auto again = co_await imap.delete_draft(stale);
    EXPECT_EQ(again ? "removed" : kind_of(again.error()), "Gone");
  });
  EXPECT_EQ(drafts_now(), std::vector<uint32_t>{marked});
  EXPECT_EQ(numbers(put_tool("search", {"Drafts", "DELETED"})), std::vector<uint32_t>{marked});
}

TEST_F(DovecotDrafts, AReadOnlyDraftsFolderKeepsItsCopies) {
  const uint32_t uid = put_draft("Drafts", "d1@example.com", "r-1");
  const fs::path box = dovecot_.dir() / "mail/alice/.Drafts";
  const auto write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  for (const char* sub : {"", "cur", "new", "tmp"}) fs::permissions(box / sub, write, fs::perm_options::remove);
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    auto removed = co_await imap.delete_draft(copy_at(uid));
    EXPECT_EQ(removed ? "removed" : kind_of(removed.error()), "Unsupported");
  });
  for (const char* sub : {"", "cur", "new", "tmp"}) fs::permissions(box / sub, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(drafts_now(), std::vector<uint32_t>{uid});
}

}  // namespace drafts_dovecot
}  // namespace source_imap
