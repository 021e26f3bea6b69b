// What a SELECT answer says about writing to a folder.

#include "source_imap/writable.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace source_imap {
namespace writable_unit {

wire::Reply reply_with(const std::vector<std::string>& codes) {
  wire::Reply r;
  for (const std::string& text : codes) r.codes.push_back(wire::Code{text.substr(0, text.find(' ')), text, true});
  return r;
}

TEST(SelectReply, WritableNeedsReadWriteWithoutReadOnlyOrUidNotSticky) {
  struct Case {
    std::string name;
    std::vector<std::string> codes;
    bool writable;
  };
  const std::vector<Case> cases = {
      {"read-write", {"UIDVALIDITY 7", "READ-WRITE"}, true},
      {"no code", {"UIDVALIDITY 7"}, false},
      {"read-only", {"READ-ONLY"}, false},
      {"both", {"READ-WRITE", "READ-ONLY"}, false},
      {"uids not sticky", {"UIDNOTSTICKY", "READ-WRITE"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opens_writable(reply_with(c.codes)), c.writable);
  }
}

TEST(SelectReply, PermanentFlagsAreReadFromTheCodeList) {
  struct Case {
    std::string name;
    std::vector<std::string> codes;
    std::string flag;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"listed", {"PERMANENTFLAGS (\\Answered \\Flagged \\Seen \\*)"}, "\\Seen", true},
      {"system flag in other case", {"PERMANENTFLAGS (\\SEEN)"}, "\\Seen", true},
      {"not listed", {"PERMANENTFLAGS (\\Seen)"}, "\\Flagged", false},
      {"only the wildcard", {"PERMANENTFLAGS (\\*)"}, "\\Seen", false},
      {"wildcard asked for", {"PERMANENTFLAGS (\\*)"}, "\\*", false},
      {"no code", {"READ-WRITE"}, "\\Seen", false},
      {"empty list", {"PERMANENTFLAGS ()"}, "\\Seen", false},
      {"keyword exact", {"PERMANENTFLAGS ($Label1)"}, "$Label1", true},
      {"keyword in other case", {"PERMANENTFLAGS ($Label1)"}, "$label1", false},
      {"second code", {"PERMANENTFLAGS ()", "PERMANENTFLAGS (\\Deleted)"}, "\\Deleted", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keeps_flag(reply_with(c.codes), c.flag), c.kept);
  }
}

}  // namespace writable_unit
}  // namespace source_imap
