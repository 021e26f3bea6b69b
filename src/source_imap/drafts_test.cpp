// The searches that find a draft's server copy again.

#include "source_imap/drafts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace source_imap {
namespace drafts_unit {

TEST(DraftSearch, ByRevisionMarkerElseByMessageId) {
  const std::string by_mid = "UID SEARCH HEADER Message-ID \"<d1@example.com>\"";
  struct Case {
    std::string name;
    std::string mid;
    std::optional<std::string> revision;
    std::optional<std::string> search;
  };
  const std::vector<Case> cases = {
      {"marker", "<d1@example.com>", "r-17-Ab", "UID SEARCH HEADER X-Orvel-Draft-Revision \"r-17-Ab\""},
      {"no marker", "<d1@example.com>", std::nullopt, by_mid},
      {"empty marker", "<d1@example.com>", "", by_mid},
      {"marker with a space", "<d1@example.com>", "r 1", by_mid},
      {"marker with a dot", "<d1@example.com>", "r.1", by_mid},
      {"marker with an underscore", "<d1@example.com>", "r_1", by_mid},
      {"marker with a quote", "<d1@example.com>", "r\"1", by_mid},
      {"without brackets", "d1@example.com", std::nullopt, by_mid},
      {"doubled brackets", "<<d1@example.com>>", std::nullopt, by_mid},
      {"stray brackets", "><d1@example.com><", std::nullopt, by_mid},
      {"only brackets", "<>", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
      {"double quote", "<d\"1@example.com>", std::nullopt, std::nullopt},
      {"backslash", "<d\\1@example.com>", std::nullopt, std::nullopt},
      {"line break", "<d1@example.com>\r\nX", std::nullopt, std::nullopt},
      {"bad marker, bad id", "<d\"1>", "r 1", std::nullopt},
      {"good marker, bad id", "<d\"1>", "r1", "UID SEARCH HEADER X-Orvel-Draft-Revision \"r1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drafts::copy_search(c.mid, c.revision), c.search);
  }
}

}  // namespace drafts_unit
}  // namespace source_imap
