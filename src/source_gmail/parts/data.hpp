#pragma once

// Fetching the content of message parts without fetching a whole message with
// all its data: the bodies of the parts on chosen levels of the payload tree
// in one request (depth_data), the decoded bytes of one part by its address
// (part_bytes), and the check an attachment id passes before it enters a
// request path.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "source_gmail/parts/fetch.hpp"
#include "source_gmail/parts/node.hpp"

namespace source_gmail::parts {

using Bytes = std::vector<std::byte>;
// Bodies by part id.
using BodyMap = std::map<std::string, Body, std::less<>>;
// Levels of a payload tree; the root is level 0.
using Levels = std::set<unsigned>;

inline constexpr std::string_view kPartPrefix = "gpart:";

// Limits the part readers share.
// The answer limit of a request for a payload's structure without data.
inline constexpr std::uint64_t kStructureAnswer = 4194304;
// The quota units of a message read and of an attachment read.
inline constexpr std::uint32_t kMessageReadUnits = 60;
inline constexpr std::uint32_t kAttachmentReadUnits = 20;
// The levels below the root that a structure request reaches at most.
inline constexpr unsigned kStructureLevels = 16;
// The deepest level of a payload tree that a search or a walk goes to.
inline constexpr unsigned kMostPartLevel = 32;

// `id` when it may enter a request path: 1 to 4096 bytes of letters, digits,
// "-", "=" and "_"; Protocol otherwise.
Result<std::string_view> attachment_key(std::string_view id);

// The field mask that asks for body data on `levels` and part ids down to
// `deepest`.
std::string data_mask(unsigned deepest, const Levels& levels);

// The answer limit of a data request under `budget` bytes.
std::uint64_t data_limit(std::uint64_t budget);
// The answer limit of an attachment request for at most `cap` decoded bytes:
// the base64 size of the cap and room for the rest of the answer.
std::uint64_t attachment_limit(std::uint64_t cap);
// The length base64 text of at most `cap` decoded bytes may have.
std::uint64_t encoded_most(std::uint64_t cap);

// The bodies of `root`'s tree that carry data or an attachment id; the node
// reached last wins a repeated part id.
BodyMap bodies(const Node& root);

// base64url (RFC 4648 section 5): `unpadded` without padding, else `padded`
// with canonical padding; none when both fail.
std::optional<Bytes> base64url(std::string_view unpadded, std::string_view padded);

// The bodies of the nodes on `levels` of message `id`, read at `path`.
boost::asio::awaitable<Result<BodyMap>> depth_data(Fetch& fetch, std::string_view path,
                                                   std::string_view id, unsigned deepest,
                                                   std::uint64_t budget, const Levels& levels);

// The decoded bytes of the part at `address` ("gpart:" and a part id) of
// message `id`, at most `limit` of them.
boost::asio::awaitable<Result<Bytes>> part_bytes(Fetch& fetch, std::string_view id,
                                                 std::string_view address, std::uint64_t limit);
boost::asio::awaitable<Result<Bytes>> part_bytes(std::shared_ptr<http::Api> api, std::string_view id,
                                                 std::string_view address, std::uint64_t limit);

}  // namespace source_gmail::parts
