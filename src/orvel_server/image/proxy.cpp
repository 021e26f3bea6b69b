#include "orvel_server/image/proxy.hpp"

#include "orvel_domain/web.hpp"

namespace orvel_server::image {

namespace prefetch = orvel_engine::worker::image_prefetch;

boost::asio::awaitable<orvel_core::Result<prefetch::Endpoints, std::string>> PublicOnly::resolve(std::string host,
                                                                                                std::uint16_t port) {
  auto found = co_await prefetch::resolve_public(std::move(host));
  if (!found) co_return orvel_core::Err(std::move(found).error());
  prefetch::Endpoints out;
  for (const auto& a : *found) out.emplace_back(a, port);
  co_return out;
}

std::shared_ptr<Client> client(std::optional<Options> options) {
  Options o = options ? std::move(*options) : Options{};
  if (!o.resolve) o.resolve = &PublicOnly::resolve;
  o.fixture = false;  // the system's trust store, always
  o.test_ca.reset();
  return prefetch::make_client(o);
}

std::optional<std::string_view> picture_type(std::string_view b) {
  auto at = [&](std::size_t offset, std::string_view text) { return b.substr(offset, text.size()) == text; };
  if (b.size() >= 8 && at(0, std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (b.size() >= 3 && at(0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (b.size() >= 6 && (at(0, "GIF87a") || at(0, "GIF89a"))) return "image/gif";
  if (b.size() >= 12 && at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
  if (b.size() >= 12 && at(4, "ftyp") && at(8, "avi") && (b[11] == 'f' || b[11] == 's')) return "image/avif";
  if (b.size() >= 2 && at(0, "BM")) return "image/bmp";
  if (b.size() >= 4 && at(0, std::string_view("\0\0\1\0", 4))) return "image/x-icon";
  return std::nullopt;
}

boost::asio::awaitable<std::optional<Picture>> fetch(std::shared_ptr<Client> client, std::string link) {
  if (!client || !orvel_domain::web_target(link)) co_return std::nullopt;
  // Named as the function type before the call: a converted argument handed
  // straight to a coroutine is not copied safely by this compiler.
  prefetch::HopCheck allowed = [](const std::string& url) { return orvel_domain::web_target(url).has_value(); };
  auto keep = [](std::string_view bytes) { return picture_type(bytes).has_value(); };
  auto got = co_await prefetch::download(std::move(client), std::move(link), kRedirects, allowed, keep);
  if (!got) co_return std::nullopt;
  auto type = picture_type(*got);
  if (!type) co_return std::nullopt;
  co_return Picture{std::move(*got), *type};
}

}  // namespace orvel_server::image
