// Fuzzes the readers of what clients send: a socket frame, the id of a frame
// that does not read, and a command on its own. Never crash; whatever is
// accepted was UTF-8 throughout (outside strings JSON is ASCII, and strings
// are checked); the text and bytes readers of a command agree; a frame that
// reads as an object also gives its id to the fallback reader; an unreadable
// frame is answered, if at all, with Invalid.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "orvel_api/command/command.hpp"
#include "orvel_api/wire.hpp"
#include "orvel_text/utf8.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

std::string outcome(const orvel_api::command::ReadResult& r) { return r ? "(read)" : r.error().text(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace orvel_api;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto frame = wire::client_message(in);
  if (frame) {
    require(orvel_text::valid_utf8(in));
    const command::Command copy = frame->command;
    require(copy == frame->command);
    const std::size_t first = in.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && in[first] == '{') {
      auto id = wire::frame_id(in);
      require(id && id->id == frame->id);
    }
  } else {
    auto reply = wire::unreadable_reply(in);
    if (reply) {
      require(reply->starts_with(R"({"type":"reply","id":)"));
      require(reply->ends_with(R"(,"result":{"err":"Invalid"}})"));
    }
  }

  auto text = command::read_text(in);
  auto bytes = command::read_bytes(std::as_bytes(std::span(in.data(), in.size())));
  require(outcome(text) == outcome(bytes));
  if (text) {
    require(orvel_text::valid_utf8(in));
    require(*text == *bytes);
  }
  return 0;
}
