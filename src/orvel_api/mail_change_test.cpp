#include "orvel_api/mail_change.hpp"

#include <gtest/gtest.h>

#include "orvel_core/json/json.hpp"

namespace orvel_api::mail {
namespace {

namespace cj = orvel_core::json;

TEST(MailChange, StoredChangeAndProgressNotice) {
  EXPECT_EQ(cj::to_text(OutgoingChange{41, "a1", "removed", "filed", std::nullopt}),
            R"({"id":41,"account":"a1","state":"removed","filing":"filed","progress":null})");
  EXPECT_EQ(cj::to_text(OutgoingChange{42, "a1", "submitting", "", std::pair<uint64_t, uint64_t>{4194304, 9000000}}),
            R"({"id":42,"account":"a1","state":"submitting","filing":"","progress":[4194304,9000000]})");
}

}  // namespace
}  // namespace orvel_api::mail
