// Which of a stored message's files a draft carries over.

#include "orvel_engine/worker/drafts/forward_files.hpp"

#include <gtest/gtest.h>

namespace orvel_engine::worker {
namespace forward_files_test {

using orvel_store::attach::PartFacts;

PartFacts facts(std::string mime, std::uint64_t size, bool shown_inline) {
  PartFacts f;
  f.mime = std::move(mime);
  f.size = size;
  f.inline_ = shown_inline;
  return f;
}

TEST(ForwardFiles, FilesFirstThenInlineImagesOfAtLeastTwoKilobytes) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, PartFacts>> parts;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"two files and three inline images of 500, 2,047 and 2,048 bytes",
       {{"2", facts("image/png", 500, true)},
        {"3", facts("application/pdf", 10, false)},
        {"4", facts("image/gif", 2047, true)},
        {"5", facts("IMAGE/JPEG", 2048, true)},
        {"6", facts("text/plain", 1, false)}},
       {"3", "6", "5"}},
      {"an inline part that is no image stays", {{"2", facts("text/html", 99999, true)}}, {}},
      {"a large file that is not inline is carried whatever its type", {{"7", facts("image/png", 1, false)}}, {"7"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(carried_parts(c.parts), c.want);
  }
}

}  // namespace forward_files_test
}  // namespace orvel_engine::worker
