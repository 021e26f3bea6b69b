#include "orlun/tunnel/session.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <map>
#include <optional>
#include <span>
#include <utility>

#include "orlun/diag.hpp"
#include "orlun/protocol/bridge.hpp"
#include "orlun/protocol/names.hpp"
#include "orlun/protocol/proxy.hpp"
#include "orlun/tunnel/message.hpp"
#include "orlun/tunnel/relay.hpp"
#include "orvel_core/task/channel.hpp"
#include "orvel_core/task/guarded.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/task/spawn.hpp"

namespace orlun::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace task = orvel_core::task;
using orvel_core::Err;
using protocol::bridge::ClientMessage;
using protocol::bridge::ServerMessage;
using protocol::routes::Route;
using protocol::routes::RouteMap;
using Ws = tls::BridgeWebSocket;

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

std::uint64_t wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::int64_t mono_ns() {
  return task::Clock::now().time_since_epoch().count();
}

std::vector<std::string> keys(const RouteMap& routes) {
  std::vector<std::string> out;
  for (const auto& [name, route] : routes) out.push_back(name);
  return out;
}

// One thing read from the bridge, as the session sees it.
struct BridgeItem {
  enum class Kind : std::uint8_t { Text, Binary, Closed, Ended, Failed };
  Kind kind = Kind::Ended;
  std::string bytes;  // the message, or the read error's text
  std::optional<websocket::close_reason> close;
};

using ItemSender = task::Sender<BridgeItem>;
using ItemReceiver = task::Receiver<BridgeItem>;
using ResumeSender = task::Sender<std::monostate>;
using ResumeReceiver = task::Receiver<std::monostate>;
using ControlSender = task::UnboundedSender<Message>;
using ControlReceiver = task::UnboundedReceiver<Message>;

// The bridge's reading half: each message handed to the session, the next
// one read only once the session says it is done with the last. The
// WebSocket layer answers pings itself; every frame, control frames too,
// counts as a sign of life.
asio::awaitable<void> read_bridge(std::shared_ptr<Ws> ws, ItemSender items, ResumeReceiver resume,
                                  std::shared_ptr<std::atomic<std::int64_t>> seen) {
  ws->control_callback(
      [seen](websocket::frame_type, beast::string_view) { seen->store(mono_ns()); });
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws->async_read(buffer, tok);
    (void)n;
    seen->store(mono_ns());
    BridgeItem item;
    if (ec == websocket::error::closed) {
      item.kind = BridgeItem::Kind::Closed;
      if (ws->reason().code != websocket::close_code::none) item.close = ws->reason();
    } else if (ec == asio::error::eof) {
      item.kind = BridgeItem::Kind::Ended;
    } else if (ec == asio::error::operation_aborted) {
      co_return;
    } else if (ec) {
      item.kind = BridgeItem::Kind::Failed;
      item.bytes = ec.message();
    } else {
      item.kind = ws->got_text() ? BridgeItem::Kind::Text : BridgeItem::Kind::Binary;
      item.bytes = beast::buffers_to_string(buffer.data());
    }
    const bool last = item.kind != BridgeItem::Kind::Text && item.kind != BridgeItem::Kind::Binary;
    auto sent = co_await items.async_send(std::move(item));
    if (!sent || last) co_return;
    if (!co_await resume.async_recv()) co_return;
  }
}

// The bridge's writing half: control messages before any data frame, each
// written and flushed on its own. A failed write ends it quietly; the
// session finds the dead connection by reading.
asio::awaitable<void> write_bridge(std::shared_ptr<Ws> ws, ControlReceiver control,
                                   DataReceiver data) {
  bool control_open = true;
  bool data_open = true;
  std::optional<Message> held;  // a data frame taken while a control message waited
  for (;;) {
    std::optional<Message> next;
    if (control_open) {
      auto c = control.try_recv();
      if (c)
        next.emplace(std::move(*c));
      else if (c.error() == task::TryRecvError::Disconnected)
        control_open = false;
    }
    if (!next && held) next = std::exchange(held, std::nullopt);
    if (!next && data_open) {
      auto d = data.try_recv();
      if (d)
        next.emplace(std::move(*d));
      else if (d.error() == task::TryRecvError::Disconnected)
        data_open = false;
    }
    if (!next) {
      if (!control_open && !data_open) co_return;
      const task::DisarmMask off = (control_open ? 0u : 1u) | (data_open ? 0u : 2u);
      auto got = co_await task::select(off, task::recv(control), task::recv(data));
      if (got.index() == 0) {
        auto& c = std::get<0>(got);
        if (!c) {
          control_open = false;
          continue;
        }
        next.emplace(std::move(*c));
      } else {
        auto& d = std::get<1>(got);
        if (!d)
          data_open = false;
        else
          held.emplace(std::move(*d));
        continue;  // a control message that came meanwhile still goes first
      }
    }
    ws->text(next->kind == Message::Kind::Text);
    auto [ec, n] = co_await ws->async_write(asio::buffer(next->bytes), tok);
    (void)n;
    if (ec) co_return;
  }
}

// Both halves of one attached bridge, in one task so that they share its
// strand. Cancelling the task ends both and drops the connection.
asio::awaitable<void> serve_bridge(std::shared_ptr<Ws> ws, ItemSender items, ResumeReceiver resume,
                                   std::shared_ptr<std::atomic<std::int64_t>> seen,
                                   ControlReceiver control, DataReceiver data) {
  const auto ex = co_await asio::this_coro::executor;
  auto reading = read_bridge(ws, std::move(items), std::move(resume), std::move(seen));
  auto writing = write_bridge(ws, std::move(control), std::move(data));
  ws.reset();
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::move(reading), asio::deferred),
      asio::co_spawn(ex, std::move(writing), asio::deferred))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

// Queues a control message; a closed queue drops it.
void queue(ControlSender& control, const ClientMessage& message) {
  (void)control.send(tunnel::control(message));
}

}  // namespace

void Supervisor::emit(Event event) {
  (void)events.send(std::move(event));
}

asio::awaitable<orvel_core::Result<AttachedBridge, error::Error>> Supervisor::attach(
    std::vector<std::string> route_names) {
  tls::OpeningRequest request = tls::opening_request(api.connect_url(identity->id));
  auto opened = co_await tls::connect_websocket(std::move(request), api.trust(), api.proxies());
  if (!opened) co_return Err(std::move(opened).error());
  Ws ws = std::move(*opened);

  ClientMessage::Attach hello{
      identity->token, protocol::bridge::Transport::Ws, std::move(route_names),
      protocol::bridge::ClientInfo{std::string(protocol::bridge::kClientVersion),
                                   protocol::bridge::kMaxConns}};
  Message first = control(ClientMessage(std::move(hello)));
  ws.text(true);
  {
    auto [ec, n] = co_await ws.async_write(asio::buffer(first.bytes), tok);
    (void)n;
    if (ec) co_return Err(error::Error(error::Error::Bridge{ec.message()}));
  }
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, tok);
    (void)n;
    if (ec == websocket::error::closed || ec == asio::error::eof)
      co_return Err(error::Error(error::Error::Bridge{"bridge closed before attach"}));
    if (ec) co_return Err(error::Error(error::Error::Bridge{ec.message()}));
    if (!ws.got_text()) continue;
    const std::string text = beast::buffers_to_string(buffer.data());
    auto decoded = ServerMessage::decode(text);
    if (!decoded || !*decoded) continue;
    if (auto* a = std::get_if<ServerMessage::Attached>(&(*decoded)->v)) {
      const auto heartbeat = std::max(std::chrono::milliseconds(a->heartbeat_ms), kLeastHeartbeat);
      const auto idle = std::max(std::chrono::milliseconds(a->idle_timeout_ms), kLeastIdle);
      co_return AttachedBridge{std::move(ws), std::move(a->session), heartbeat, idle};
    }
    if (auto* e = std::get_if<ServerMessage::AttachError>(&(*decoded)->v))
      co_return Err(error::Error(error::Error::Attach{std::move(e->code)}));
  }
}

asio::awaitable<SessionEnd> Supervisor::session() {
  const auto ex = co_await asio::this_coro::executor;
  const RouteMap table = routes.borrow_and_update();
  const std::vector<std::string> route_names = keys(table);

  // Attaching, against the limit and the stop flag.
  std::optional<AttachedBridge> bridge;
  {
    auto names = route_names;
    auto body = attach(std::move(names));
    auto attaching = task::spawn(ex, std::move(body));
    auto first = co_await task::select(task::join(attaching), task::sleep_for(kAttachLimit),
                                       task::changed(stop));
    if (first.index() != 0) {
      attaching.abort();
      if (first.index() == 2) co_return SessionEnd{SessionEnd::Stopped{}};
      co_return SessionEnd{SessionEnd::Lost{"bridge attach timed out", false}};
    }
    auto& joined = std::get<0>(first);
    if (!joined) co_return SessionEnd{SessionEnd::Lost{"bridge attach failed", false}};
    auto& attached = *joined;
    if (!attached) {
      error::Error failure = std::move(attached).error();
      const auto* refusal = std::get_if<error::Error::Attach>(&failure.v());
      if ((refusal && protocol::bridge::codes::is_fatal_attach_error(refusal->reason)) ||
          failure.is<error::Error::Other>())
        co_return SessionEnd{SessionEnd::Fatal{std::move(failure)}};
      co_return SessionEnd{SessionEnd::Lost{failure.text(), false}};
    }
    bridge.emplace(std::move(*attached));
  }

  status.update([&](Status& s) {
    s.phase = Phase::Attached;
    s.session = bridge->session;
    s.routes = table;
    s.last_error.reset();
    s.connected_at_ms = wall_ms();
  });
  (void)outcome.settle(Outcome{Outcome::Established{}});
  emit(Event::Attached{bridge->session, route_names});

  // Setting up.
  const auto heartbeat = bridge->heartbeat;
  const auto idle_timeout = bridge->idle_timeout;
  auto ws = std::make_shared<Ws>(std::move(bridge->ws));
  bridge.reset();
  auto [item_tx, items] = task::channel<BridgeItem>(1);
  auto [resume, resume_rx] = task::channel<std::monostate>(1);
  auto [data_tx_made, data_rx] = task::channel<Message>(kDataQueue);
  auto [control_tx_made, control_rx] = task::unbounded_channel<Message>();
  std::optional<DataSender> data_tx(std::move(data_tx_made));
  std::optional<ControlSender> control_tx(std::move(control_tx_made));
  auto seen = std::make_shared<std::atomic<std::int64_t>>(mono_ns());
  auto io_body = serve_bridge(std::move(ws), std::move(item_tx), std::move(resume_rx), seen,
                              std::move(control_rx), std::move(data_rx));
  auto io = task::spawn(ex, std::move(io_body));

  task::Guarded<RouteMap, std::shared_mutex> targets(std::in_place, table);
  std::map<std::uint32_t, Channel> channels;
  task::JoinSet<ChannelEnd> relays;
  auto next_tick = task::Clock::now() + heartbeat;

  auto connections = [&] { status.update([&](Status& s) { s.connections = channels.size(); }); };
  auto stall = [&](std::uint32_t conn) {
    auto it = channels.find(conn);
    if (it == channels.end()) return;
    Channel gone = std::move(it->second);
    channels.erase(it);
    gone.abort.abort();
    queue(*control_tx,
          ClientMessage::Reset{conn, std::string(protocol::bridge::codes::kUpstreamIoError)});
    connections();
    emit(Event::Closed{conn, std::string("local connection stalled"), gone.route});
  };

  std::optional<SessionEnd> end;
  while (!end) {
    const task::DisarmMask off = relays.is_empty() ? 2u : 0u;
    auto got = co_await task::select(off, task::recv(items), task::join_next(relays),
                                     task::sleep_until(next_tick), task::changed(routes),
                                     task::changed(stop));
    switch (got.index()) {
      case 0: {
        auto& item = std::get<0>(got);
        if (!item) {
          end.emplace(SessionEnd{SessionEnd::Lost{"bridge closed", true}});
          break;
        }
        using Kind = BridgeItem::Kind;
        if (item->kind == Kind::Ended) {
          end.emplace(SessionEnd{SessionEnd::Lost{"bridge closed", true}});
          break;
        }
        if (item->kind == Kind::Failed) {
          end.emplace(SessionEnd{SessionEnd::Lost{item->bytes, true}});
          break;
        }
        if (item->kind == Kind::Closed) {
          std::string reason = "bridge closed";
          if (item->close)
            reason = std::to_string(static_cast<unsigned>(item->close->code)) + " " +
                     std::string(item->close->reason.data(), item->close->reason.size());
          end.emplace(SessionEnd{SessionEnd::Lost{std::move(reason), true}});
          break;
        }
        if (item->kind == Kind::Binary) {
          const std::span<const std::uint8_t> frame(
              reinterpret_cast<const std::uint8_t*>(item->bytes.data()), item->bytes.size());
          if (auto f = protocol::bridge::read_data_frame(frame)) {
            if (auto it = channels.find(f->conn); it != channels.end()) {
              Inbound data{
                  Inbound::Data{std::vector<std::uint8_t>(f->payload.begin(), f->payload.end())}};
              const std::uint32_t conn = f->conn;
              if (!co_await deliver(it->second.inbound, std::move(data))) stall(conn);
            }
          }
          (void)resume.try_send(std::monostate{});
          break;
        }
        auto decoded = ServerMessage::decode(item->bytes);
        if (!decoded) {
          diag::event(diag::Level::Debug, "ignoring invalid control message",
                      {{"error", decoded.error().text()}});
        } else if (*decoded) {
          auto& m = (*decoded)->v;
          if (auto* ping = std::get_if<ServerMessage::Ping>(&m)) {
            queue(*control_tx, ClientMessage::Pong{ping->time_sent});
          } else if (auto* drain = std::get_if<ServerMessage::Drain>(&m)) {
            end.emplace(SessionEnd{SessionEnd::Lost{"server draining: " + drain->reason, true}});
            break;
          } else if (auto* e = std::get_if<ServerMessage::End>(&m)) {
            if (auto it = channels.find(e->conn); it != channels.end()) {
              const std::uint32_t conn = e->conn;
              if (!co_await deliver(it->second.inbound, Inbound{Inbound::End{}})) stall(conn);
            }
          } else if (auto* r = std::get_if<ServerMessage::Reset>(&m)) {
            if (auto it = channels.find(r->conn); it != channels.end()) {
              Channel gone = std::move(it->second);
              channels.erase(it);
              gone.abort.abort();
              connections();
              emit(Event::Closed{r->conn, r->code, gone.route});
            }
          } else if (auto* open = std::get_if<ServerMessage::Open>(&m)) {
            std::optional<std::string> name =
                protocol::names::route_for_sni(open->sni, identity->hostname);
            std::optional<Route> route;
            if (name)
              route = targets.with_read([&](const RouteMap& t) -> std::optional<Route> {
                auto found = t.find(*name);
                if (found == t.end()) return std::nullopt;
                return found->second;
              });
            if (!route) {
              queue(*control_tx,
                    ClientMessage::Reset{open->conn,
                                         std::string(protocol::bridge::codes::kUnknownRoute)});
            } else if (channels.size() >= protocol::bridge::kMaxConns) {
              queue(*control_tx,
                    ClientMessage::Reset{
                        open->conn, std::string(protocol::bridge::codes::kTooManyConnections)});
            } else {
              auto [inbound_tx, inbound_rx] = task::channel<Inbound>(kInboundQueue);
              Acceptor config = acceptor->current();
              std::optional<std::string> header;
              if (route->proxy)
                header = protocol::proxy::header(*route->proxy, open->peer, open->sni);
              auto body = run_channel(route->target, std::move(header), std::move(config),
                                      std::move(inbound_rx), *data_tx, open->conn);
              task::AbortHandle abort = relays.spawn(ex, std::move(body));
              // A repeated id ends the connection it named before.
              if (auto old = channels.find(open->conn); old != channels.end())
                old->second.abort.abort();
              channels.insert_or_assign(open->conn,
                                        Channel{*name, std::move(inbound_tx), std::move(abort)});
              connections();
              emit(Event::Opened{open->conn, *name, open->peer});
            }
          }
        }
        (void)resume.try_send(std::monostate{});
        break;
      }
      case 1: {
        auto& finished = std::get<1>(got);
        if (!finished || !*finished) break;  // cancelled or failed: passed over
        ChannelEnd& ended = **finished;
        auto it = channels.find(ended.conn);
        if (it == channels.end()) break;
        std::string route = std::move(it->second.route);
        channels.erase(it);
        connections();
        emit(Event::Closed{ended.conn, std::move(ended.failure), std::move(route)});
        break;
      }
      case 2: {
        const auto now = task::Clock::now();
        const auto last = task::Instant(task::Clock::duration(seen->load()));
        if (now - last > idle_timeout) {
          end.emplace(SessionEnd{SessionEnd::Lost{"bridge idle timeout", true}});
          break;
        }
        queue(*control_tx, protocol::bridge::ping_now());
        next_tick += heartbeat;
        if (next_tick <= now) next_tick = now + heartbeat;
        break;
      }
      case 3: {
        if (!std::get<3>(got)) {
          end.emplace(SessionEnd{SessionEnd::Stopped{}});
          break;
        }
        RouteMap next = routes.borrow_and_update();
        if (keys(next) != route_names) {
          end.emplace(SessionEnd{SessionEnd::RoutesChanged{}});
          break;
        }
        status.update([&](Status& s) { s.routes = next; });
        targets.with([&](RouteMap& t) { t = std::move(next); });
        break;
      }
      default:
        end.emplace(SessionEnd{SessionEnd::Stopped{}});
        break;
    }
  }

  // Teardown: the service is not told; the bridge is going.
  for (auto& [conn, channel] : channels) {
    channel.abort.abort();
    emit(Event::Closed{conn, std::string("bridge disconnected"), channel.route});
  }
  channels.clear();
  relays.abort_all();
  data_tx.reset();
  control_tx.reset();
  io.abort();
  co_return std::move(*end);
}

}  // namespace orlun::tunnel
