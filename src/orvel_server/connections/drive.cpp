#include "orvel_server/connections/drive.hpp"

#include <boost/asio/ssl/error.hpp>

#include "orvel_core/task/select.hpp"

namespace orvel_server::connections::drive {

namespace {

bool has_token(std::string_view list, std::string_view token) {
  bool found = false;
  while (!list.empty() && !found) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    found = orvel_text::ascii_iequals(item, token);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  return found;
}

bool websocket_request(const http::Request& r) {
  if (r.method != "GET" || r.version < 11) return false;
  bool connection = false, upgrade = false;
  for (auto v : r.headers.all("Connection")) connection = connection || has_token(v, "upgrade");
  for (auto v : r.headers.all("Upgrade")) upgrade = upgrade || has_token(v, "websocket");
  auto version = r.headers.get("Sec-WebSocket-Version");
  auto key = r.headers.get("Sec-WebSocket-Key");
  return connection && upgrade && version && *version == "13" && key && !key->empty();
}

}  // namespace

bool writable(const http::Headers::Field& f) {
  if (f.name.empty()) return false;
  for (unsigned char c : f.name)
    if (c <= 0x20 || c >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) !=
                                      std::string_view::npos)
      return false;
  for (unsigned char c : f.value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool no_body_status(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

http::Request request_of(const Parser::value_type& m) {
  http::Request r;
  r.method = std::string(m.method_string());
  r.target = std::string(m.target());
  r.version = m.version();
  for (const auto& f : m) r.headers.add(f.name_string(), f.value());
  r.websocket = websocket_request(r);
  return r;
}

std::shared_ptr<Parser> head_parser(std::size_t limit) {
  auto parser = std::make_shared<Parser>();
  parser->header_limit(static_cast<std::uint32_t>(limit));
  // Bodies are bounded by the handlers that read them.
  parser->body_limit(boost::none);
  return parser;
}

unsigned refusal(const beast::error_code& ec, const Parser& parser) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    // The parser takes the request line as soon as it is whole; without it,
    // the line alone did not fit.
    return parser.get().target().empty() ? 414 : 431;
  }
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == beast::error::timeout ||
      ec == asio::error::operation_aborted || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::bad_descriptor || ec == asio::ssl::error::stream_truncated)
    return 0;
  // A TLS record that does not decrypt is no request to answer.
  if (ec.category() == asio::error::get_ssl_category()) return 0;
  return 400;
}

asio::awaitable<void> check_standing(std::weak_ptr<Place> weak_place, std::shared_ptr<Ending> ending,
                                     Settings settings) {
  bool warned = false;
  auto wait = settings.check_every;
  for (;;) {
    co_await orvel_core::task::sleep(wait);
    bool known = false;
    if (auto place = weak_place.lock()) known = place->known();
    if (known) {
      warned = false;
      wait = settings.check_every;
      continue;
    }
    if (warned) {
      ending->end();
      co_return;
    }
    warned = true;
    ending->drain();
    wait = settings.grace;
  }
}

}  // namespace orvel_server::connections::drive
