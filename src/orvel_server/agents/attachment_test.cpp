// Reading an attachment chunk by chunk: the chunk edges of the file, and the
// control through the engine's answer.

#include "orvel_server/agents/attachment.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "orvel_api/bytes.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/hub/hub_testing.hpp"

namespace orvel_server::agents::catalog {
namespace {

namespace fs = std::filesystem;
namespace json = orvel_core::json;
using orvel_api::answer::Answer;

fs::path file_of(const fs::path& dir, std::size_t size) {
  const fs::path p = dir / ("part-" + std::to_string(size));
  std::ofstream out(p, std::ios::binary);
  for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i % 251));
  return p;
}

std::size_t decoded_size(const json::Value& chunk) {
  const auto text = chunk.find("bytes")->as_string();
  if (text.empty()) return 0;
  auto bytes = orvel_api::bytes::decode(text);
  return bytes ? bytes->size() : 99;
}

TEST(AttachmentChunks, EdgesOfTheFile) {
  orvel_testing::TempDir dir;
  struct Case {
    std::size_t size;
    std::uint64_t offset;
    std::optional<std::size_t> bytes;  // none: refused
    std::optional<std::uint64_t> next;
  };
  const Case cases[] = {
      {100000, 0, 98304, 98304},
      {100000, 98304, 1696, std::nullopt},
      {100000, 100000, 0, std::nullopt},
      {100000, 100001, std::nullopt, std::nullopt},
      {0, 0, 0, std::nullopt},
      {98304, 0, 98304, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "@" + std::to_string(c.offset));
    auto chunk = chunk_of(file_of(dir.path(), c.size), c.offset, "a.pdf", "application/pdf");
    ASSERT_EQ(chunk.has_value(), c.bytes.has_value());
    if (!chunk) continue;
    EXPECT_EQ(decoded_size(*chunk), *c.bytes);
    EXPECT_EQ(chunk->find("size")->as_unsigned(), c.size);
    if (c.next) EXPECT_EQ(chunk->find("next_offset")->as_unsigned(), *c.next);
    else EXPECT_TRUE(chunk->find("next_offset")->is_null());
  }
  EXPECT_FALSE(chunk_of(dir.path() / "missing", 0, "x", "y"));
}

TEST(AttachmentChunks, TheControlReadsWhatTheEngineProvides) {
  hub::testing::Rig rig;
  http::testing::ServedRig front;
  front.served->hub = std::make_shared<hub::Hub>(*rig.hub);
  auto agents = Agents::make(front.dir.path());
  std::shared_ptr<const http::Served> served = front.served;
  const tools::Caller caller{"", "unbound"};
  auto args = *json::parse(R"({"account":"work","conversation":"t1","message":"m1","part":"2","offset":98304})");
  const std::string tool = "read_attachment";
  auto pending = rig.rt->spawn(tools::call(served, agents, caller, tool, args));
  ASSERT_TRUE(rig.submitted(1));
  EXPECT_EQ(rig.submissions()[0].command,
            hub::testing::command(R"({"Attachment":{"key":{"account":"work","id":"t1"},"message":"m1","part":"2"}})"));
  orvel_api::reader::AttachmentFile file;
  file.name = "report.pdf";
  file.mime = "application/pdf";
  file.path = file_of(front.dir.path(), 100000);
  rig.answer(rig.submissions()[0].id, Answer(Answer::Attachment{file}));
  auto joined = pending.blocking_join();
  ASSERT_TRUE(joined && *joined);
  const json::Value* chunk = (*joined)->find("structuredContent");
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->find("name")->as_string(), "report.pdf");
  EXPECT_EQ(decoded_size(*chunk), 1696u);

  // A fault of the engine is the agent's words for it.
  auto refused = rig.rt->spawn(tools::call(served, agents, caller, tool, args));
  ASSERT_TRUE(rig.submitted(2));
  rig.answer(rig.submissions()[1].id, orvel_core::Err(orvel_api::fault::Fault(orvel_api::fault::Fault::Invalid{})));
  auto r = refused.blocking_join();
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->find("isError")->as_bool());
  EXPECT_EQ((*r)->find("content")->as_array().begin()->find("text")->as_string(),
            "Tovra couldn't do that with these arguments.");
}

}  // namespace
}  // namespace orvel_server::agents::catalog
