#pragma once

// The read_attachment control: one chunk of a message part, as base64, read
// from the file the engine provides for it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/json/value.hpp"
#include "orvel_server/agents/call.hpp"

namespace orvel_server::agents::catalog {

inline constexpr std::uint64_t kAttachmentChunk = 98'304;

boost::asio::awaitable<tools::CallResult> read_attachment(const http::Served& served,
                                                          const orvel_core::json::Value& arguments);

// The chunk at the offset of a file: {bytes, next_offset, size} with the
// given name and mime; none when the file cannot be read there.
std::optional<orvel_core::json::Value> chunk_of(const std::filesystem::path& file, std::uint64_t offset,
                                                const std::string& name, const std::string& mime);

}  // namespace orvel_server::agents::catalog
