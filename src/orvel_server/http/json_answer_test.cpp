#include <gtest/gtest.h>

#include <string>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/mesh.hpp"
#include "orvel_api/path.hpp"
#include "orvel_server/http/admission.hpp"

namespace json_answer_test {

namespace http = orvel_server::http;
namespace mesh = orvel_api::mesh;

TEST(JsonAnswer, RecordAsCompactJsonWithOneHeader) {
  const mesh::Address address{mesh::Via::Lan, "wss://192.168.1.5:49741", mesh::Trust::Key};
  for (std::uint16_t status : {200, 201, 409}) {
    SCOPED_TRACE(status);
    const http::Answer a = http::json(status, address);
    EXPECT_EQ(a.status, unsigned{status});
    EXPECT_EQ(a.body, R"({"via":"lan","url":"wss://192.168.1.5:49741","trust":"key"})");
    ASSERT_EQ(a.headers.fields().size(), 1u);
    EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  }
}

TEST(JsonAnswer, UnwritableRecordGives500WithNothingElse) {
  using orvel_api::answer::Answer;
  namespace path = orvel_api::path;
  const Answer bad = Answer::Files{{path::Path(std::string("/tmp/\xff\xfe"))}};
  const http::Answer a = http::json(200, bad);
  EXPECT_EQ(a.status, 500u);
  EXPECT_TRUE(a.body.empty());
  EXPECT_TRUE(a.headers.empty());

  const Answer good = Answer::Files{{path::Path(std::string("/tmp/ok"))}};
  const http::Answer fine = http::json(200, good);
  EXPECT_EQ(fine.status, 200u);
  EXPECT_EQ(fine.body, *orvel_api::answer::to_text(good));
  EXPECT_EQ(fine.headers.fields().size(), 1u);
}

}  // namespace json_answer_test
