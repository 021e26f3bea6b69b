#pragma once

// Downloading one remote image: the prefetcher's HTTPS client, the resolver
// that lets a name reach public addresses only, and one download with its
// redirects and size limits. Beast and TLS stay in image_fetch.cpp. Any
// thread; a client is shared by the downloads and only read by them.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/result.hpp"

namespace orvel_engine::worker::image_prefetch {

// Why a name was not resolved for an image.
inline constexpr std::string_view kPrivateName = "refused: the name resolves to a private or local address";
// The most one image may take.
inline constexpr std::uint64_t kImageBytes = 5242880;

// Where a host name is reached: the addresses to connect to, with their
// port, or the text of why not.
using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
using Resolve = std::function<boost::asio::awaitable<orvel_core::Result<Endpoints, std::string>>(
    std::string host, std::uint16_t port)>;

struct ClientOptions {
  // A test profile: only the authorities of `test_ca` are trusted and names
  // resolve as the system resolves them; otherwise the system's trust store
  // and public addresses only.
  bool fixture = false;
  std::optional<std::filesystem::path> test_ca;
  std::chrono::milliseconds connect{8000};
  std::chrono::milliseconds whole{15000};  // one request, from connecting to its last byte
  // Resolves every host name in place of the rules above; tests reach their
  // own servers under public names through it.
  Resolve resolve;
};

class Client;

// The client, or none when its TLS set-up fails (a test profile without a
// readable authority file among them).
std::shared_ptr<Client> make_client(const ClientOptions& options);

// The addresses a name resolved to when every one of them is public;
// otherwise the refusal text `kPrivateName`.
orvel_core::Result<std::vector<boost::asio::ip::address>, std::string> public_only(
    std::vector<boost::asio::ip::address> found);

// Resolves `host` with the system resolver and keeps it only when
// `public_only` does; a failed resolution answers its own text.
boost::asio::awaitable<orvel_core::Result<std::vector<boost::asio::ip::address>, std::string>> resolve_public(
    std::string host);

struct FetchFailure {
  bool permanent = false;  // never worth trying again
  std::string why;         // for the log, never shown
};

// Whether downloaded bytes are a picture worth keeping (a recognised kind,
// within the size in pixels the cache takes).
using PictureCheck = bool (*)(std::string_view bytes);

// Whether a download may ask for `url`, judged before every hop.
using HopCheck = std::function<bool(const std::string& url)>;

// Downloads the picture at `url` following at most `redirects` redirects to
// https links that `allowed` accepts; the body at most 5 MiB and a picture
// by `keep`.
boost::asio::awaitable<orvel_core::Result<std::string, FetchFailure>> download(std::shared_ptr<Client> client,
                                                                             std::string url, int redirects,
                                                                             HopCheck allowed, PictureCheck keep);

// Downloads the image at `url`: at most three redirects, each hop allowed
// by the address rules (with `fixture`) and not refused as a tracker or one
// of `pixel_keys`; the body at most 5 MiB and a picture by `keep`.
boost::asio::awaitable<orvel_core::Result<std::string, FetchFailure>> download_one(
    std::shared_ptr<Client> client, std::string url, bool fixture, std::set<std::string, std::less<>> pixel_keys,
    PictureCheck keep);

}  // namespace orvel_engine::worker::image_prefetch
