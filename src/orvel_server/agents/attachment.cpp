#include "orvel_server/agents/attachment.hpp"

#include <fstream>
#include <span>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/bytes.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_server/agents/ask.hpp"
#include "orvel_server/agents/controls.hpp"
#include "orvel_server/agents/reading.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/hub/hub.hpp"

namespace orvel_server::agents::catalog {

namespace json = orvel_core::json;

namespace {

using controls::text_of;

}  // namespace

std::optional<json::Value> chunk_of(const std::filesystem::path& file, std::uint64_t offset, const std::string& name,
                                    const std::string& mime) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (error || offset > size) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(kAttachmentChunk, size - offset)), '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return std::nullopt;
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  const std::uint64_t next = offset + bytes.size();
  std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return json::Value(json::Object{{"bytes", json::Value(orvel_api::bytes::encode(raw))},
                                  {"mime", json::Value(mime)},
                                  {"name", json::Value(name)},
                                  {"next_offset", next < size ? json::Value(next) : json::Value()},
                                  {"size", json::Value(static_cast<std::uint64_t>(size))}});
}

boost::asio::awaitable<tools::CallResult> read_attachment(const http::Served& served, const json::Value& arguments) {
  orvel_api::command::Attachment wanted;
  wanted.key = orvel_api::list::Key(text_of(arguments, "account"), text_of(arguments, "conversation"));
  // The conversation ids the reading tools give name their account too.
  if (auto key = reading::conversation_of(wanted.key.id); key && key->account == wanted.key.account)
    wanted.key = std::move(*key);
  wanted.message = text_of(arguments, "message");
  wanted.part = text_of(arguments, "part");
  orvel_api::command::Command command(std::move(wanted));
  auto asked = co_await ask(*served.hub, std::move(command));
  if (!asked) co_return tools::refusal(tools::fault_words(asked.error()));
  const auto* file = std::get_if<orvel_api::answer::Answer::Attachment>(&asked->v);
  if (file == nullptr) co_return tools::refusal("Tovra couldn't read this attachment.");
  std::uint64_t offset = 0;
  if (const json::Value* o = arguments.is_object() ? arguments.find("offset") : nullptr; o && o->is_unsigned())
    offset = o->as_unsigned();
  std::optional<json::Value> chunk;
  try {
    // Named first: a lambda handed straight to a coroutine is not copied
    // safely by this compiler.
    auto read = [path = file->value.path.value, offset, name = file->value.name, mime = file->value.mime] {
      return chunk_of(path, offset, name, mime);
    };
    chunk = co_await orvel_core::task::spawn_blocking(std::move(read));
  } catch (const std::exception&) {
    chunk.reset();
  }
  if (!chunk) co_return tools::refusal("Couldn't read this part at that offset.");
  co_return tools::ok(*chunk);
}

}  // namespace orvel_server::agents::catalog
