#pragma once

// Reading one request head as every connection reads it, from bytes at
// hand: for the checks and the fuzz target of the head reader.

#include <cstddef>
#include <optional>
#include <string_view>

#include "orvel_server/http/message.hpp"

namespace orvel_server::connections {

struct Head {
  std::optional<http::Request> request;  // the head read, without a body
  unsigned refusal = 0;                  // or the status it is refused with: 400, 414, 431
};

// Neither a request nor a refusal: the bytes end before the head does.
Head read_head(std::string_view bytes, std::size_t limit = 65536);

}  // namespace orvel_server::connections
