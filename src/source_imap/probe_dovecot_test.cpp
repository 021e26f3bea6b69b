// The probe against a real Dovecot: flags set and messages deleted through
// imaplib, read back as the present state of named messages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source_imap/dovecot_testing.hpp"
#include "source_imap/entry_id.hpp"

namespace source_imap {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;

class DovecotProbe : public imap_testing::DovecotImap {
 protected:
  std::string put_at(const std::string& folder, const std::string& subject,
                     std::vector<std::string> flags = {}) {
    const uint32_t uid = put(folder, subject, "body", std::move(flags));
    return entry_id(folder_id("acct", folder),
                    static_cast<uint32_t>(status(folder).at("UIDVALIDITY")), uid);
  }
};

os::ProbeRequest request(const std::vector<std::string>& ids) {
  os::ProbeRequest r;
  for (const std::string& id : ids) r.targets.push_back(os::Target{id, std::nullopt});
  r.options = "ignored";
  return r;
}

TEST_F(DovecotProbe, EachMessagesFlagsAndFolderOrNoneWhenOneIsGone) {
  const std::string inbox = folder_id("acct", "INBOX");
  const std::string read_starred = put_at("INBOX", "one", {"\\Seen", "\\Flagged"});
  const std::string deleted = put_at("INBOX", "two");
  const std::string plain = put_at("INBOX", "three");
  const std::string archived = put_at("Archive", "four", {"\\Flagged"});
  const std::string recreated = put_at("Junk", "five");
  put_tool("flag", {"INBOX", std::to_string(split_entry_id(plain)->uid), "\\Seen"});
  put_tool("expunge", {"INBOX", std::to_string(split_entry_id(deleted)->uid)});
  put_tool("recreate", {"Junk"});
  put("Junk", "six", "body");

  using Places = std::optional<std::vector<os::Change>>;
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    std::string failure;  // empty when it answers `want`
    Places want;
  };
  const std::vector<Case> cases = {
      {"nothing asked", {}, "", Places(std::vector<os::Change>{})},
      {"in the order asked",
       {archived, read_starred, plain},
       "",
       Places(std::vector<os::Change>{
           os::Change::Place{archived, {folder_id("acct", "Archive")}, true, true},
           os::Change::Place{read_starred, {inbox}, false, true},
           os::Change::Place{plain, {inbox}, false, false},
       })},
      // The malformed third id would fail if it were looked at.
      {"the second is gone", {read_starred, deleted, "acct:nonsense"}, "", std::nullopt},
      {"a folder recreated", {read_starred, recreated}, "InvalidCheckpoint", std::nullopt},
      {"a malformed id", {"acct:nonsense"}, "Gone", std::nullopt},
      {"an unknown folder", {entry_id(folder_id("acct", "Nowhere"), 1, 1)}, "Gone", std::nullopt},
  };
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto got = co_await imap.probe(request(c.ids));
      if (c.failure.empty()) {
        EXPECT_TRUE(got) << imap_testing::kind_of(got.error());
        if (got) {
          EXPECT_EQ(*got, c.want);
        }
      } else {
        EXPECT_FALSE(got);
        if (!got) {
          EXPECT_EQ(imap_testing::kind_of(got.error()), c.failure);
        }
      }
    }
  });
}

}  // namespace
}  // namespace source_imap
