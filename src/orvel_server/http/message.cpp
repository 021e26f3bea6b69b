#include "orvel_server/http/message.hpp"

#include <algorithm>

#include "orvel_text/ascii.hpp"

namespace orvel_server::http {

using orvel_text::ascii_iequals;

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (ascii_iequals(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (ascii_iequals(f.name, name)) out.emplace_back(f.value);
  return out;
}

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) { return ascii_iequals(f.name, name); }));
}

void Headers::set(std::string_view name, std::string_view value) {
  erase(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return ascii_iequals(f.name, name); });
}

asio::awaitable<Body::Chunk> Body::next(std::chrono::steady_clock::duration limit) {
  if (!source_) co_return Chunk{};
  co_return co_await source_->next(limit);
}

std::string_view Request::path() const {
  std::string_view t = target;
  if (auto q = t.find('?'); q != std::string_view::npos) t = t.substr(0, q);
  if (t.empty()) return "/";
  return t;
}

}  // namespace orvel_server::http
