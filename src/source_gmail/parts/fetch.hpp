#pragma once

// The Gmail requests that the part readers make, behind one small interface:
// the account's API client serves them (over(api)), and tests put a stand-in
// in its place so that the walks over a payload run without a network. Each
// call gives the decoded answer or the request's own failure.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/result.hpp"
#include "orvel_source/error.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/parts/node.hpp"
#include "source_gmail/wire/message.hpp"

namespace source_gmail::parts {

using http::Query;
using orvel_source::SourceError;
template <class T>
using Result = orvel_core::Result<T, SourceError>;

// The answer of a whole-thread read with its payloads: read as a Thread is,
// under its own name.
struct Full {
  Lenient<Message> messages;
  static constexpr FieldOpts json_fields[] = {{"messages", {}, Presence::Defaulted}};
  bool operator==(const Full&) const = default;
};
ORVEL_RECORD(Full, messages)

class Fetch {
 public:
  virtual ~Fetch() = default;
  // A message read (messages.get) decoded as a Message.
  virtual boost::asio::awaitable<Result<Message>> message(std::string path, Query query,
                                                          std::uint64_t answer_limit,
                                                          std::uint32_t units) = 0;
  // An attachment read (messages.attachments.get) decoded as a Body.
  virtual boost::asio::awaitable<Result<Body>> attachment(std::string path, Query query,
                                                          std::uint64_t answer_limit,
                                                          std::uint32_t units) = 0;
  // A thread read (threads.get) decoded as a Full.
  virtual boost::asio::awaitable<Result<Full>> thread(std::string path, Query query,
                                                      std::uint64_t answer_limit,
                                                      std::uint32_t units) = 0;
  // The client's diagnostic switch.
  virtual bool tracing() const = 0;
};

// Query pairs built outside coroutines (braced lists inside them trip GCC 12):
// "format" = "full" with "fields" = `fields`, and "fields" alone.
Query full_format(std::string fields);
Query fields_only(std::string fields);

// The requests of `api`.
std::unique_ptr<Fetch> over(std::shared_ptr<http::Api> api);

// The provider failure of a payload that does not add up: kind
// InvalidResponse, no status, domain "client", no retry delay.
SourceError provider_failure(orvel_source::Kept reason);

}  // namespace source_gmail::parts
