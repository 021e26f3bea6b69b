#pragma once

// The fallback handler of the route table: the web application for every
// path that no route takes.

#include <functional>
#include <optional>

#include "orvel_server/http/message.hpp"
#include "orvel_server/web/site.hpp"

namespace orvel_server::http {

// Admits the caller as the API routes do: nothing when let in, otherwise the
// refusal to answer with.
using Admit = std::function<asio::awaitable<std::optional<Answer>>(const Request&)>;

// Keeps /api and /auth closed (404 before any admission), answers 405 to
// methods other than GET and HEAD, admits, and serves the folder's file (or
// the page saying the web application isn't included).
asio::awaitable<Answer> site(const std::optional<web::Site>& folder, const Request& request, const Admit& admit);

}  // namespace orvel_server::http
