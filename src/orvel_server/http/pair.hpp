#pragma once

// Turning a pairing code into a new signed-in browser or device, and the
// first-time choice of the service password through a set-up code.
//
//   POST     /api/pair  (query "setup=1": a set-up code)   pair
//   GET      /auth/connect/{code}                          connect_form
//   POST     /auth/connect/{code}                          connect_post
//   GET,POST /auth/setup/{code}                            setup

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/json/describe.hpp"
#include "orvel_server/http/message.hpp"
#include "orvel_server/http/served.hpp"

namespace orvel_server::auth {
struct Session;
}
namespace orvel_mesh::identity {
struct PublicKey;
}

namespace orvel_server::http {

inline constexpr std::size_t kConnectBodyLimit = 8192;
inline constexpr std::chrono::seconds kConnectBodyTime{10};
inline constexpr std::size_t kLongestKeyText = 128;
inline constexpr std::size_t kLongestSignature = 128;
inline constexpr std::size_t kShortestPassword = 16;
inline constexpr std::size_t kLongestPassword = 256;

// The answer to a pairing request.
struct PairAnswer {
  std::string code;
  std::string path;  // "/auth/connect/" and the code
  std::vector<std::string> urls;
  std::uint32_t expires_in = 0;
};
ORVEL_RECORD(PairAnswer, code, path, urls, expires_in)
// The debug text hides the code, which is a credential.
void json_debug(std::string& out, const PairAnswer& answer);

// The device's proof in a connect body, read beside the connect request;
// when both name a signature, this one is checked.
struct Proof {
  std::optional<std::string> signature;  // unpadded URL-safe base64
};
ORVEL_RECORD(Proof, signature)

// How the front door answers a new session: the cookie or the token, and the
// connection marked as signed in.
using SignedIn =
    std::function<Answer(const Served& served, const Headers& headers, const Arrival& arrival, const auth::Session&)>;

boost::asio::awaitable<Answer> pair(std::shared_ptr<const Served> served, Request request);
boost::asio::awaitable<Answer> connect_form(std::shared_ptr<const Served> served, Request request, std::string code);
boost::asio::awaitable<Answer> connect_post(std::shared_ptr<const Served> served, Request request, std::string code,
                                            SignedIn signed_in);
boost::asio::awaitable<Answer> setup(std::shared_ptr<const Served> served, Request request, std::string code);

// Whether `signature` proves that the holder of `key` asked for `code` from
// this server (`server_id`) under the Host value `host`; false when any of
// them is missing.
bool proven(const orvel_mesh::identity::PublicKey& key, std::optional<std::string_view> server_id,
            std::string_view code, std::optional<std::string_view> host, std::optional<std::string_view> signature);

// A password the set-up page takes: 16 to 256 bytes, no control characters.
bool acceptable_password(std::string_view password);

}  // namespace orvel_server::http
