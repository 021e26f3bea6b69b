#pragma once

// The HTTP side of one connection over Beast, for any stream whose lowest
// layer is a Beast TCP stream: the plain connections of the loopback doors
// (serve.cpp) and the TLS connections of the mesh's peer listener
// (serve_tls.cpp). The request head is read into a buffer of at most the read
// limit; the body stays in the stream until a handler reads it through the
// request's Body. Included by those two files only: it holds Beast's
// templates.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "orvel_core/task/channel.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_server/connections/ending.hpp"
#include "orvel_server/connections/serve.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_server::connections::drive {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

inline constexpr std::size_t kChunk = 65536;

template <class Stream>
struct Link {
  template <class... Args>
  Link(std::size_t limit, Args&&... args) : stream(std::forward<Args>(args)...), buffer(limit) {}
  Stream stream;
  beast::flat_buffer buffer;
};

template <class Stream>
beast::tcp_stream& lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

// A name the service may write: a token. A value: no CR, LF or NUL.
bool writable(const http::Headers::Field& f);
http::Request request_of(const Parser::value_type& m);
std::shared_ptr<Parser> head_parser(std::size_t limit);
// The status a head that could not be read is refused with; 0 when the
// client ended, went silent or was cut off (no answer then).
unsigned refusal(const beast::error_code& ec, const Parser& parser);
bool no_body_status(unsigned status);
// Every `check_every`, whether the connection's place still holds a standing
// that stands. The first failed check asks the connection to close (an idle
// one closes at once, a busy one after its answer); one more failure after
// the grace cuts it.
asio::awaitable<void> check_standing(std::weak_ptr<Place> weak_place, std::shared_ptr<Ending> ending,
                                     Settings settings);

// The body of the request on the connection's task; it reads the stream
// only while the request's handler runs.
template <class Stream>
class BodySource final : public http::Body::Source {
 public:
  BodySource(std::shared_ptr<Link<Stream>> link, std::shared_ptr<Parser> parser, bool expects_continue)
      : link_(std::move(link)), parser_(std::move(parser)), expects_continue_(expects_continue) {}

  asio::awaitable<http::Body::Chunk> next(std::chrono::steady_clock::duration limit) override {
    using Kind = http::Body::Chunk::Kind;
    if (!link_ || broken_) co_return http::Body::Chunk{Kind::Failed, {}};
    if (parser_->is_done()) co_return http::Body::Chunk{};
    if (expects_continue_) {
      expects_continue_ = false;
      static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      lowest(link_->stream).expires_after(std::chrono::seconds(30));
      auto [ec, n] = co_await asio::async_write(link_->stream, asio::buffer(go_on), as_tuple(use_awaitable));
      lowest(link_->stream).expires_never();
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
    timer->async_wait([weak = std::weak_ptr<Link<Stream>>(link_), late](beast::error_code ec) {
      if (ec) return;
      *late = true;
      if (auto l = weak.lock()) {
        beast::error_code ignored;
        lowest(l->stream).socket().cancel(ignored);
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
  std::shared_ptr<Link<Stream>> link_;
  std::shared_ptr<Parser> parser_;
  bool expects_continue_;
  bool broken_ = false;
};

// The answer to a head that could not be read.
template <class Stream>
asio::awaitable<void> refuse(Link<Stream>& link, unsigned status, std::chrono::steady_clock::duration limit) {
  bhttp::response<bhttp::empty_body> res;
  res.result(status);
  res.version(11);
  res.keep_alive(false);
  res.content_length(0);
  lowest(link.stream).expires_after(limit);
  co_await bhttp::async_write(link.stream, res, as_tuple(use_awaitable));
}

// While a streamed answer is written, one read waits on the connection so
// that a reader who closes is seen at once, and `gone` ends with it. Bytes
// that come meanwhile stay in the link's buffer for the next request; a
// buffer that fills up counts as a reader gone too. `stop` ends the watch
// without that verdict (the writer cancels the read after setting it).
template <class Stream>
struct Hangup {
  std::shared_ptr<Link<Stream>> link;
  bool stop = false;
  bool gone = false;
};

template <class Stream>
asio::awaitable<void> watch_reader(std::shared_ptr<Hangup<Stream>> watch,
                                   orvel_core::task::Sender<std::monostate> gone) {
  auto& link = *watch->link;
  while (!watch->stop) {
    auto& buffer = link.buffer;
    if (buffer.size() >= buffer.max_size()) {
      watch->gone = true;
      break;
    }
    // The writer sets its own time-outs only while no read waits, so the
    // read has none; the reader's close or the writer's cancel ends it.
    lowest(link.stream).expires_never();
    auto room = buffer.prepare(std::min<std::size_t>(4096, buffer.max_size() - buffer.size()));
    auto [ec, n] = co_await link.stream.async_read_some(room, as_tuple(use_awaitable));
    buffer.commit(n);
    if (ec && !watch->stop) watch->gone = true;
    if (ec) break;
  }
  // `gone` goes with this frame, which ends the writer's wait.
  (void)gone;
}

// Writes the answer; false when the connection cannot go on.
template <class Stream>
asio::awaitable<bool> write_answer(const std::shared_ptr<Link<Stream>>& shared_link, http::Answer& answer,
                                   const http::Request& request, bool keep_alive, const Settings& settings) {
  auto& link = *shared_link;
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
  auto& timed = lowest(link.stream);

  if (answer.stream && !head_only) {
    const bool chunked = request.version >= 11;
    if (chunked)
      res.chunked(true);
    else
      keep_alive = false;
    res.keep_alive(keep_alive);
    bhttp::response_serializer<bhttp::string_body> sr(res);
    timed.expires_after(settings.write_timeout);
    auto [ec, n] = co_await bhttp::async_write_header(link.stream, sr, as_tuple(use_awaitable));
    if (ec) co_return false;
    timed.expires_never();

    auto watch = std::make_shared<Hangup<Stream>>(Hangup<Stream>{shared_link});
    auto ends = orvel_core::task::channel<std::monostate>(1);
    http::Gone& gone = ends.second;
    // On the connection's strand, as the stream requires of its operations.
    asio::co_spawn(co_await asio::this_coro::executor, watch_reader(watch, std::move(ends.first)), asio::detached);
    // Whatever ends this frame, even an abort, ends the read too.
    struct Cancel {
      Hangup<Stream>& watch;
      void operator()() {
        watch.stop = true;
        beast::error_code ignored;
        lowest(watch.link->stream).socket().cancel(ignored);
      }
      ~Cancel() { (*this)(); }
    } cancel{*watch};
    // The read has ended once the channel's sender has gone.
    auto watched = [&]() -> asio::awaitable<void> {
      cancel();
      for (;;) {
        auto sent = co_await gone.async_recv();
        if (!sent) break;
      }
    };

    for (;;) {
      auto part = co_await answer.stream->next(gone);
      if (watch->gone) {
        // The reader has gone: nothing more to write, and no next request.
        co_await watched();
        timed.expires_never();
        co_return false;
      }
      beast::error_code wec;
      if (!part) {
        co_await watched();
        timed.expires_after(settings.write_timeout);
        if (chunked)
          std::tie(wec, n) =
              co_await asio::async_write(link.stream, bhttp::make_chunk_last(), as_tuple(use_awaitable));
        timed.expires_never();
        co_return !wec && keep_alive;
      }
      if (part->empty()) continue;
      timed.expires_after(settings.write_timeout);
      if (chunked)
        std::tie(wec, n) = co_await asio::async_write(link.stream, bhttp::make_chunk(asio::buffer(*part)),
                                                      as_tuple(use_awaitable));
      else
        std::tie(wec, n) = co_await asio::async_write(link.stream, asio::buffer(*part), as_tuple(use_awaitable));
      if (wec) {
        co_await watched();
        timed.expires_never();
        co_return false;
      }
    }
  }

  res.keep_alive(keep_alive);
  if (!no_body_status(answer.status) && !answer.stream) res.content_length(answer.body.size());
  timed.expires_after(settings.write_timeout);
  beast::error_code ec;
  std::size_t n = 0;
  if (head_only) {
    bhttp::response_serializer<bhttp::string_body> sr(res);
    std::tie(ec, n) = co_await bhttp::async_write_header(link.stream, sr, as_tuple(use_awaitable));
  } else {
    res.body() = std::move(answer.body);
    std::tie(ec, n) = co_await bhttp::async_write(link.stream, res, as_tuple(use_awaitable));
  }
  timed.expires_never();
  co_return !ec && keep_alive;
}

// What a connection does with an answer that upgrades a WebSocket request:
// takes the stream over and returns when the WebSocket ends (true), or
// declines (false) and the answer is replaced by 501.
template <class Stream>
using TakeOver = asio::awaitable<bool> (*)(Link<Stream>& link, const http::Request& head, http::Upgraded run,
                                           Ending& ending);

// Requests one after the other until the connection ends, with the check of
// its standing running beside them. The closer of the link's socket is
// installed on `ending` by the caller.
template <class Stream>
asio::awaitable<void> requests(std::shared_ptr<Link<Stream>> link, std::shared_ptr<Place> place,
                               const http::Handler& router, std::shared_ptr<Ending> ending, Settings settings,
                               TakeOver<Stream> take_over) {
  auto ex = co_await asio::this_coro::executor;
  std::weak_ptr<Place> weak_place = place;
  auto checker = orvel_core::task::spawn(ex, check_standing(weak_place, ending, settings));
  struct StopChecking {
    orvel_core::task::JoinHandle<void>& checker;
    ~StopChecking() { checker.abort(); }
  } stop_checking{checker};

  for (;;) {
    if (!ending->idle()) break;
    auto parser = head_parser(settings.read_limit);
    lowest(link->stream).expires_after(settings.header_timeout);
    auto [ec, n] = co_await bhttp::async_read_header(link->stream, link->buffer, *parser, as_tuple(use_awaitable));
    ending->busy();
    lowest(link->stream).expires_never();
    if (ec) {
      const unsigned status = refusal(ec, *parser);
      // A client that sent nothing, went away or ran out of time gets no
      // answer.
      if (status != 0 && !ending->ended()) co_await refuse(*link, status, settings.write_timeout);
      break;
    }

    http::Request request = request_of(parser->get());
    request.place = place;
    const bool expects_continue =
        request.version >= 11 &&
        orvel_text::ascii_iequals(request.headers.get("Expect").value_or(""), "100-continue");
    auto source = std::make_shared<BodySource<Stream>>(link, parser, expects_continue && !parser->is_done());
    request.body = http::Body(source);
    const bool websocket = request.websocket;
    http::Request kept_head;
    if (websocket) {
      kept_head.method = request.method;
      kept_head.target = request.target;
      kept_head.version = request.version;
      kept_head.headers = request.headers;
    }
    http::Answer answer = co_await router(std::move(request));
    const bool body_done = source->finish();

    if (answer.upgrade && websocket) {
      // Bytes the client sent after the head would belong to the WebSocket;
      // a client waits for the 101 first, so there are none to pass on.
      if (co_await take_over(*link, kept_head, std::move(answer.upgrade), *ending)) break;
      answer = http::Answer{501, {}, {}, nullptr, {}};
    }
    const bool keep_alive = parser->get().keep_alive() && body_done && !ending->ended();
    http::Request shown;
    shown.method = parser->get().method_string();
    shown.version = parser->get().version();
    const bool go_on = co_await write_answer(link, answer, shown, keep_alive, settings);
    if (!go_on) break;
  }
}

}  // namespace orvel_server::connections::drive
