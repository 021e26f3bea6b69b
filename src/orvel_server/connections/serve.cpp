// The HTTP side of every connection, over Beast. The request head is read
// into a buffer of at most the read limit; the body stays in the socket
// until a handler reads it through the request's Body.

#include "orvel_server/connections/serve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <atomic>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_server/connections/ending.hpp"
#include "orvel_server/connections/head.hpp"
#include "orvel_server/connections/upgrade.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_server::connections {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

namespace {

constexpr std::size_t kChunk = 65536;

struct Link {
  Link(tcp::socket s, std::size_t limit) : stream(std::move(s)), buffer(limit) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
};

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

// A name the service may write: a token. A value: no CR, LF or NUL.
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

// The body of the request on the connection's task; it reads the socket
// only while the request's handler runs.
class BodySource final : public http::Body::Source {
 public:
  BodySource(std::shared_ptr<Link> link, std::shared_ptr<Parser> parser, bool expects_continue)
      : link_(std::move(link)), parser_(std::move(parser)), expects_continue_(expects_continue) {}

  asio::awaitable<http::Body::Chunk> next(std::chrono::steady_clock::duration limit) override {
    using Kind = http::Body::Chunk::Kind;
    if (!link_ || broken_) co_return http::Body::Chunk{Kind::Failed, {}};
    if (parser_->is_done()) co_return http::Body::Chunk{};
    if (expects_continue_) {
      expects_continue_ = false;
      static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      link_->stream.expires_after(std::chrono::seconds(30));
      auto [ec, n] = co_await asio::async_write(link_->stream, asio::buffer(go_on), as_tuple(use_awaitable));
      link_->stream.expires_never();
      if (ec) {
        broken_ = true;
        co_return http::Body::Chunk{Kind::Failed, {}};
      }
    }
    std::string data(kChunk, '\0');
    auto& body = parser_->get().body();
    body.data = data.data();
    body.size = data.size();
    // A timer that runs out cancels the read; the connection ends after the
    // answer, as the rest of the body is not read.
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, limit);
    auto late = std::make_shared<bool>(false);
    timer->async_wait([weak = std::weak_ptr<Link>(link_), late](beast::error_code ec) {
      if (ec) return;
      *late = true;
      if (auto l = weak.lock()) {
        beast::error_code ignored;
        l->stream.socket().cancel(ignored);
      }
    });
    auto [ec, n] = co_await bhttp::async_read(link_->stream, link_->buffer, *parser_, as_tuple(use_awaitable));
    timer->cancel();
    if (ec == bhttp::error::need_buffer) ec = {};
    if (*late) {
      broken_ = true;
      co_return http::Body::Chunk{Kind::TimedOut, {}};
    }
    if (ec) {
      broken_ = true;
      co_return http::Body::Chunk{Kind::Failed, {}};
    }
    data.resize(data.size() - body.size);
    body.data = nullptr;
    body.size = 0;
    if (data.empty() && parser_->is_done()) co_return http::Body::Chunk{};
    co_return http::Body::Chunk{Kind::Data, std::move(data)};
  }

  // The handler is done: the body may no longer be read. Whether the
  // connection can carry another request.
  bool finish() {
    link_.reset();
    return !broken_ && parser_->is_done();
  }

 private:
  std::shared_ptr<Link> link_;
  std::shared_ptr<Parser> parser_;
  bool expects_continue_;
  bool broken_ = false;
};

// The answer to a head that could not be read.
asio::awaitable<void> refuse(Link& link, unsigned status, std::chrono::steady_clock::duration limit) {
  bhttp::response<bhttp::empty_body> res;
  res.result(status);
  res.version(11);
  res.keep_alive(false);
  res.content_length(0);
  link.stream.expires_after(limit);
  co_await bhttp::async_write(link.stream, res, as_tuple(use_awaitable));
}

bool no_body_status(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

// Writes the answer; false when the connection cannot go on.
asio::awaitable<bool> write_answer(Link& link, http::Answer& answer, const http::Request& request, bool keep_alive,
                                   const Settings& settings) {
  // A status the protocol cannot carry is the handler's fault.
  if (answer.status < 100 || answer.status > 999) answer = http::Answer{500, {}, {}, nullptr, {}};
  bhttp::response<bhttp::string_body> res;
  res.result(answer.status);
  res.version(request.version >= 11 ? 11 : 10);
  for (const auto& f : answer.headers.fields())
    if (writable(f)) res.insert(f.name, f.value);
  res.erase(bhttp::field::content_length);
  res.erase(bhttp::field::transfer_encoding);
  res.erase(bhttp::field::connection);
  const bool head_only = request.method == "HEAD" || no_body_status(answer.status);

  if (answer.stream && !head_only) {
    const bool chunked = request.version >= 11;
    if (chunked)
      res.chunked(true);
    else
      keep_alive = false;
    res.keep_alive(keep_alive);
    bhttp::response_serializer<bhttp::string_body> sr(res);
    link.stream.expires_after(settings.write_timeout);
    auto [ec, n] = co_await bhttp::async_write_header(link.stream, sr, as_tuple(use_awaitable));
    if (ec) co_return false;
    for (;;) {
      auto part = co_await answer.stream->next();
      link.stream.expires_after(settings.write_timeout);
      beast::error_code wec;
      if (!part) {
        if (chunked) std::tie(wec, n) = co_await asio::async_write(link.stream, bhttp::make_chunk_last(), as_tuple(use_awaitable));
        link.stream.expires_never();
        co_return !wec && keep_alive;
      }
      if (part->empty()) continue;
      if (chunked)
        std::tie(wec, n) = co_await asio::async_write(link.stream, bhttp::make_chunk(asio::buffer(*part)), as_tuple(use_awaitable));
      else
        std::tie(wec, n) = co_await asio::async_write(link.stream, asio::buffer(*part), as_tuple(use_awaitable));
      if (wec) co_return false;
    }
  }

  res.keep_alive(keep_alive);
  if (!no_body_status(answer.status) && !answer.stream) res.content_length(answer.body.size());
  link.stream.expires_after(settings.write_timeout);
  beast::error_code ec;
  std::size_t n = 0;
  if (head_only) {
    bhttp::response_serializer<bhttp::string_body> sr(res);
    std::tie(ec, n) = co_await bhttp::async_write_header(link.stream, sr, as_tuple(use_awaitable));
  } else {
    res.body() = std::move(answer.body);
    std::tie(ec, n) = co_await bhttp::async_write(link.stream, res, as_tuple(use_awaitable));
  }
  link.stream.expires_never();
  co_return !ec && keep_alive;
}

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

// The status a head that could not be read is refused with; 0 when the
// client ended, went silent or was cut off (no answer then).
unsigned refusal(const beast::error_code& ec, const Parser& parser) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    // The parser takes the request line as soon as it is whole; without it,
    // the line alone did not fit.
    return parser.get().target().empty() ? 414 : 431;
  }
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == beast::error::timeout ||
      ec == asio::error::operation_aborted || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::bad_descriptor)
    return 0;
  return 400;
}

// Every `check_every`, whether the connection's place still holds a standing
// that stands. The first failed check asks the connection to close (an idle
// one closes at once, a busy one after its answer); one more failure after
// the grace cuts it.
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

// One connection: requests one after the other until it ends.
asio::awaitable<void> connection(tcp::socket accepted, std::shared_ptr<Place> place,
                                 std::shared_ptr<const http::Handler> router, std::shared_ptr<Ending> ending,
                                 Settings settings) {
  auto ex = co_await asio::this_coro::executor;
  // The socket moves to this task's executor, so that its timers and ours
  // run on one strand.
  tcp::socket socket(ex);
  {
    beast::error_code ec;
    const auto protocol = accepted.local_endpoint(ec).protocol();
    if (ec) co_return;
    socket.assign(protocol, accepted.release(), ec);
    if (ec) co_return;
  }
  auto link = std::make_shared<Link>(std::move(socket), settings.read_limit);
  ending->set(ex, [weak = std::weak_ptr<Link>(link)] {
    if (auto l = weak.lock()) {
      beast::error_code ec;
      l->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      l->stream.socket().cancel(ec);
    }
  });
  std::weak_ptr<Place> weak_place = place;
  auto checker = orvel_core::task::spawn(ex, check_standing(weak_place, ending, settings));
  struct StopChecking {
    orvel_core::task::JoinHandle<void>& checker;
    ~StopChecking() { checker.abort(); }
  } stop_checking{checker};

  for (;;) {
    if (!ending->idle()) break;
    auto parser = head_parser(settings.read_limit);
    link->stream.expires_after(settings.header_timeout);
    auto [ec, n] = co_await bhttp::async_read_header(link->stream, link->buffer, *parser, as_tuple(use_awaitable));
    ending->busy();
    link->stream.expires_never();
    if (ec) {
      const unsigned status = refusal(ec, *parser);
      // A client that sent nothing, went away or ran out of time gets no
      // answer.
      if (status != 0 && !ending->ended())
        co_await refuse(*link, status, settings.write_timeout);
      break;
    }

    http::Request request = request_of(parser->get());
    request.place = place;
    const bool expects_continue =
        request.version >= 11 && orvel_text::ascii_iequals(request.headers.get("Expect").value_or(""), "100-continue");
    auto source = std::make_shared<BodySource>(link, parser, expects_continue && !parser->is_done());
    request.body = http::Body(source);
    const bool websocket = request.websocket;
    http::Request kept_head;
    if (websocket) {
      kept_head.method = request.method;
      kept_head.target = request.target;
      kept_head.version = request.version;
      kept_head.headers = request.headers;
    }
    http::Answer answer = co_await (*router)(std::move(request));
    const bool body_done = source->finish();

    if (answer.upgrade && websocket) {
      // Bytes the client sent after the head would belong to the WebSocket;
      // a client waits for the 101 first, so there are none to pass on.
      // Arguments of coroutines are named: GCC 12 copies a temporary one
      // bytewise.
      tcp::socket raw = link->stream.release_socket();
      co_await upgrade(std::move(raw), kept_head, std::move(answer.upgrade), *ending);
      break;
    }
    const bool keep_alive = parser->get().keep_alive() && body_done && !ending->ended();
    http::Request shown;
    shown.method = parser->get().method_string();
    shown.version = parser->get().version();
    const bool go_on = co_await write_answer(*link, answer, shown, keep_alive, settings);
    if (!go_on) break;
  }
  beast::error_code ec;
  link->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  link->stream.close();
}

}  // namespace

Head read_head(std::string_view bytes, std::size_t limit) {
  auto parser = head_parser(limit);
  // The connection's read buffer holds at most `limit` bytes.
  const std::string_view window = bytes.substr(0, limit);
  beast::error_code ec;
  std::size_t used = 0;
  while (!ec && !parser->is_header_done()) {
    const std::size_t n = parser->put(asio::buffer(window.data() + used, window.size() - used), ec);
    used += n;
    if (ec == bhttp::error::need_more) {
      if (window.size() == bytes.size()) return {};
      ec = bhttp::error::buffer_overflow;
    } else if (!ec && n == 0) {
      return {};
    }
  }
  Head out;
  if (ec) {
    out.refusal = refusal(ec, *parser);
    return out;
  }
  out.request = request_of(parser->get());
  return out;
}

namespace {

// Waits until the drain signal is true or its sender is gone.
asio::awaitable<void> drained(orvel_core::task::WatchReceiver<bool>& drain) {
  for (;;) {
    if (drain.borrow_and_update()) co_return;
    auto changed = co_await drain.async_changed();
    if (!changed) co_return;
  }
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor listener, http::Handler router, std::shared_ptr<Places> places,
                            orvel_core::task::WatchReceiver<bool> drain, std::size_t door, Settings settings) {
  auto shared_router = std::make_shared<const http::Handler>(std::move(router));
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(listener));
  // Each connection gets a strand of its own over the listener's context.
  const asio::any_io_executor ex = acceptor->get_executor();
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  orvel_core::task::JoinSet<void> tasks;
  std::vector<std::weak_ptr<Ending>> endings;

  // The drain signal cancels the waiting accept, on this task's strand.
  auto draining = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<tcp::acceptor> weak_acceptor = acceptor;
  auto watcher = orvel_core::task::spawn(
      ex, [](orvel_core::task::WatchReceiver<bool> drain, std::shared_ptr<std::atomic<bool>> draining,
             std::weak_ptr<tcp::acceptor> acceptor, asio::any_io_executor here) -> asio::awaitable<void> {
        co_await drained(drain);
        draining->store(true);
        asio::post(here, [acceptor] {
          if (auto a = acceptor.lock()) {
            beast::error_code ignored;
            a->cancel(ignored);
          }
        });
      }(std::move(drain), draining, weak_acceptor, here));
  struct StopWatching {
    orvel_core::task::JoinHandle<void>& watcher;
    ~StopWatching() { watcher.abort(); }
  } stop_watching{watcher};

  while (!draining->load()) {
    auto [ec, socket] = co_await acceptor->async_accept(as_tuple(use_awaitable));
    while (tasks.try_join_next()) {
    }
    std::erase_if(endings, [](const auto& w) { return w.expired(); });
    if (draining->load()) break;
    if (ec) {
      // Out of descriptors or a passing network error: give up one
      // connection that has not signed in, and wait a moment rather than
      // spin.
      places->pool(door)->give_up_one();
      co_await orvel_core::task::sleep(std::chrono::milliseconds(100));
      continue;
    }
    // Small frames go out at once: a reply followed by a notice would
    // otherwise wait for the client's delayed acknowledgement.
    beast::error_code no_delay;
    socket.set_option(asio::ip::tcp::no_delay(true), no_delay);
    auto ending = std::make_shared<Ending>();
    auto place = places->admit(door, [ending] { ending->end(); });
    if (!place) {
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    endings.push_back(ending);
    tasks.spawn(ex, connection(std::move(socket), std::move(place), shared_router, ending, settings));
  }

  beast::error_code ignored;
  acceptor->close(ignored);
  for (auto& w : endings)
    if (auto e = w.lock()) e->drain();
  for (;;) {
    auto done = co_await tasks.async_join_next();
    if (!done) break;
  }
}

}  // namespace orvel_server::connections
