#pragma once

// The image proxy's side that fetches: one HTTPS client for the service's
// whole run, which reaches public hosts only, follows at most two redirects
// and takes only real pictures of at most 5 MiB, told by their first bytes.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_core/result.hpp"
#include "orvel_engine/worker/views/image_fetch.hpp"

namespace orvel_server::image {

inline constexpr int kRedirects = 2;
inline constexpr std::uint64_t kPictureBytes = 5242880;

using Client = orvel_engine::worker::image_prefetch::Client;
using Options = orvel_engine::worker::image_prefetch::ClientOptions;

// The resolver of the client: a name is reached only when every address it
// resolves to is public.
struct PublicOnly {
  static boost::asio::awaitable<orvel_core::Result<orvel_engine::worker::image_prefetch::Endpoints, std::string>>
  resolve(std::string host, std::uint16_t port);
};

// The client, or none when its TLS set-up fails. `options` are the service's
// own unless a test gives its resolver and time limits.
std::shared_ptr<Client> client(std::optional<Options> options = std::nullopt);

// The content type of a recognised picture.
std::optional<std::string_view> picture_type(std::string_view bytes);

struct Picture {
  std::string bytes;
  std::string_view type;
};

// Fetches the picture a link names; a failure says nothing more, since the
// asker is told only that there is no picture.
boost::asio::awaitable<std::optional<Picture>> fetch(std::shared_ptr<Client> client, std::string link);

}  // namespace orvel_server::image
