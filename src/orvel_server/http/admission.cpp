#include "orvel_server/http/admission.hpp"

#include "orvel_server/connections/places.hpp"
#include "orvel_server/guard/guard.hpp"
#include "orvel_server/http/helpers.hpp"

namespace orvel_server::http {

boost::asio::awaitable<std::variant<guard::Standing, Answer>> let_in(const Served& served, std::string_view method,
                                                                     const Headers& headers, const Arrival& arrival,
                                                                     bool strict) {
  std::string asked(method);
  guard::Host host = arrival.host;
  auto decided = co_await served.guard->principal(asked, headers, host, strict);
  if (auto* admitted = std::get_if<guard::Admitted>(&decided)) {
    guard::Standing standing{std::move(admitted->principal), arrival.host, admitted->generation};
    if (arrival.place) arrival.place->signed_in(standing);
    co_return standing;
  }
  const auto denial = std::get<guard::Denial>(decided);
  if (denial == guard::Denial::CrossSite) co_return error(403, "origin");
  if (method == "GET" && guard::wants_html(headers)) co_return redirect("/login");
  co_return error(401, "unauthorized");
}

boost::asio::awaitable<std::variant<guard::Principal, Answer>> allow(const Served& served, std::string_view method,
                                                                     const Headers& headers, const Arrival& arrival) {
  auto admitted = co_await let_in(served, method, headers, arrival, false);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  co_return std::get<guard::Standing>(std::move(admitted)).principal;
}

boost::asio::awaitable<std::variant<guard::Principal, Answer>> allow_local(const Served& served,
                                                                           std::string_view method,
                                                                           const Headers& headers,
                                                                           const Arrival& arrival) {
  auto admitted = co_await allow(served, method, headers, arrival);
  if (auto* principal = std::get_if<guard::Principal>(&admitted); principal && !principal->is_local())
    co_return empty(403);
  co_return admitted;
}

std::optional<Answer> still_in(const Served& served, const guard::Standing& standing) {
  if (served.guard->stands(standing)) return std::nullopt;
  return error(401, "unauthorized");
}

boost::asio::awaitable<std::variant<std::string, Answer>> read(std::chrono::milliseconds timeout, Body& body,
                                                               std::size_t limit) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string collected;
  while (true) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return empty(408);
    const auto wait = std::min<std::chrono::steady_clock::duration>(left, kFrameWait);
    auto chunk = co_await body.next(wait);
    switch (chunk.kind) {
      case Body::Chunk::Kind::Data:
        if (collected.size() + chunk.data.size() > limit) co_return empty(413);
        collected += chunk.data;
        break;
      case Body::Chunk::Kind::End:
        co_return collected;
      case Body::Chunk::Kind::TimedOut:
        co_return empty(408);
      case Body::Chunk::Kind::Failed:
        co_return empty(400);
    }
  }
}

}  // namespace orvel_server::http
