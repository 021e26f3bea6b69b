#pragma once

// One Gmail message made into its message parts: a FetchedPart for every part
// of the payload tree that is not a multipart container, in document order,
// with the text of every text body decoded and attached and, when asked, the
// bytes of the inline images its HTML references. Reads the structure without
// data where it can and fetches only the bodies it needs, under a byte budget
// and fixed structural limits; a message it cannot read whole fails with one
// SourceError, never with part of a result. Runs inside the caller's task.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_source/fetched_part.hpp"
#include "source_gmail/parts/fetch.hpp"
#include "source_gmail/parts/node.hpp"

namespace source_gmail::parts {

using orvel_source::FetchedPart;

// `payload`: the message's tree when the caller holds it, data included.
// `hint`: the root hint the caller expects (kRootHtml, kRootPlain), else
// kComplex. `bounded_full`: first try one request for the whole payload.
boost::asio::awaitable<Result<std::vector<FetchedPart>>> materialize(
    std::optional<Node> payload, Fetch& fetch, std::string_view id, std::string_view hint,
    std::uint64_t budget, bool bounded_full, bool with_images);
boost::asio::awaitable<Result<std::vector<FetchedPart>>> materialize(
    std::optional<Node> payload, std::shared_ptr<http::Api> api, std::string_view id,
    std::string_view hint, std::uint64_t budget, bool bounded_full, bool with_images);

// Every multipart node without children becomes "text/plain".
void unbounded(Node& node);

// A part with a file name, or whose first Content-Disposition says attachment.
bool is_attachment(const Node& node);

// The field mask of a structure request that reaches `cap` levels below the
// root and part ids one level further.
std::string capped_fields(unsigned cap);

// The plain text of an HTML body, wrapped at 100 columns.
std::string html_plain_text(std::string_view html);

}  // namespace source_gmail::parts
