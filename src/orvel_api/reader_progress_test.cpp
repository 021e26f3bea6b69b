#include "orvel_api/reader_progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_api::reader {
namespace {

namespace cj = orvel_core::json;

TEST(ReaderProgress, WritesEveryKeyInOrder) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"fetching", cj::to_text(TransferProgress{3, 0, 500, TransferStage::Fetching}),
       R"({"request":3,"received":0,"total":500,"stage":"Fetching"})"},
      {"failed", cj::to_text(TransferProgress{3, 0, std::nullopt, TransferStage::Failed}),
       R"({"request":3,"received":0,"total":null,"stage":"Failed"})"},
      {"cached", cj::to_text(TransferProgress{4, 9, 9, TransferStage::Cached}),
       R"({"request":4,"received":9,"total":9,"stage":"Cached"})"},
      {"draft saving", cj::to_text(DraftChange{"d1", "a1", orvel_mail::DraftServer::Saving{}, std::nullopt}),
       R"({"id":"d1","account":"a1","server":"Saving","other":null})"},
      {"draft saved", cj::to_text(DraftChange{"d1", "a1", orvel_mail::DraftServer::Saved{2, 50}, std::nullopt}),
       R"({"id":"d1","account":"a1","server":{"Saved":{"revision":2,"at_ms":50}},"other":null})"},
      {"check starting", cj::to_text(CheckProgress{8, std::nullopt, "starting"}),
       R"({"request":8,"action_id":null,"state":"starting"})"},
      {"check held", cj::to_text(CheckProgress{8, -3, "held"}), R"({"request":8,"action_id":-3,"state":"held"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(cj::debug_text(TransferStage::Done), "Done");
}

}  // namespace
}  // namespace orvel_api::reader
