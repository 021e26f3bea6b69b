#include "orvel_server/hub/hub.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "orvel_core/task/broadcast.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_engine/engine.hpp"
#include "orvel_server/hub/forward.hpp"
#include "orvel_server/hub/thread.hpp"

namespace orvel_server::hub {

namespace asio = boost::asio;
namespace task = orvel_core::task;
namespace wire = orvel_api::wire;
using orvel_core::Err;

namespace {

class RealEngine final : public EngineSide {
 public:
  explicit RealEngine(std::unique_ptr<orvel_engine::Engine> e) : e_(std::move(e)) {}
  orvel_core::Result<std::uint64_t, Fault> submit_keyed(orvel_api::command::Command command,
                                                        orvel_engine::api::Asker asker,
                                                        std::optional<orvel_engine::api::RequestKey> key) override {
    return e_->submit_keyed(std::move(command), asker, std::move(key));
  }
  std::optional<orvel_api::answer::Event> try_event() override { return e_->try_event(); }
  bool stop_within(std::chrono::nanoseconds limit) override { return e_->stop_within(limit); }
  orvel_api::command::Lane route(const orvel_api::command::Command& command) const override {
    return orvel_engine::route(command, e_->read_flags());
  }

 private:
  std::unique_ptr<orvel_engine::Engine> e_;
};

orvel_core::Result<Hub::Started, Fault> start_engine(orvel_engine::api::Options options, std::function<void()> wake,
                                                     const ControlSender& control,
                                                     const asio::any_io_executor& handle) {
  auto engine = orvel_engine::Engine::start(std::move(options), std::move(wake));
  if (!engine) return Err(Fault(Fault::Closed{}));
  auto& e = **engine;
  task::spawn(handle, forward(control, e.subscribe_outgoing(), [](auto c) { return Control{Control::Outgoing{std::move(c)}}; }));
  task::spawn(handle, forward(control, e.subscribe_send_checks(), [](auto p) { return Control{Control::Check{std::move(p)}}; }));
  task::spawn(handle, forward(control, e.subscribe_transfers(), [](auto p) { return Control{Control::Transfer{std::move(p)}}; }));
  task::spawn(handle, forward(control, e.subscribe_sign_in(), [](auto p) { return Control{Control::SignIn{std::move(p)}}; }));
  task::spawn(handle, forward(control, e.subscribe_drafts(), [](auto c) { return Control{Control::Draft{std::move(c)}}; }));
  task::spawn(handle, forward(control, e.subscribe_repair(), [](auto p) { return Control{Control::Repair{std::move(p)}}; }));
  auto mesh = e.mesh();
  return Hub::Started{engine_side(std::move(*engine)), std::move(mesh)};
}

}  // namespace

std::unique_ptr<EngineSide> engine_side(std::unique_ptr<orvel_engine::Engine> engine) {
  return std::make_unique<RealEngine>(std::move(engine));
}

Connection::Connection(std::shared_ptr<ControlSender> control, std::shared_ptr<Room> room, Asking asking,
                       ClientQueue frames, std::uint64_t id)
    : control_(std::move(control)),
      room_(std::move(room)),
      asking_(std::move(asking)),
      frames_(std::move(frames)),
      id_(id),
      closed_(std::make_unique<std::atomic<bool>>(false)) {}

Connection::~Connection() {
  if (!closed_) return;  // moved from
  closed_->store(true);
  (void)control_->send(Control{Control::Leave{id_}});
}

Connection::Submitted Connection::submit(wire::ClientMessage message, std::uint64_t weight) {
  if (!closed_ || closed_->load()) return Submitted::Closed;
  auto w = Room::take(room_, asking_.principal, weight);
  if (!w) return Submitted::Refused;
  if (!control_->send(Control{Control::Submit{std::move(message), std::move(*w), id_}})) return Submitted::Closed;
  return Submitted::Submitted;
}

struct Hub::Thread {
  Thread(std::shared_ptr<ControlSender> c, std::thread t) : control(std::move(c)), thread(std::move(t)) {}
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() {
    (void)control->send(Control{Control::Close{}});
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // let go on the hub thread itself: it ends on its own
    } else {
      thread.join();
    }
  }
  std::shared_ptr<ControlSender> control;
  std::thread thread;
};

orvel_core::Result<Hub, Fault> Hub::start(orvel_engine::api::Options options, asio::any_io_executor handle) {
  auto starter = [options = std::move(options)](std::function<void()> wake, const ControlSender& control,
                                                const asio::any_io_executor& h) mutable {
    return start_engine(std::move(options), std::move(wake), control, h);
  };
  return start_with(starter, std::move(handle));
}

orvel_core::Result<Hub, Fault> Hub::start_with(const Starter& starter, asio::any_io_executor handle) {
  auto [tx, rx] = task::unbounded_channel<Control>();
  auto control = std::make_shared<ControlSender>(std::move(tx));
  std::weak_ptr<ControlSender> weak = control;
  auto wake = [weak] {
    if (auto c = weak.lock()) (void)c->send(Control{Control::Wake{}});
  };
  auto started = starter(std::move(wake), *control, handle);
  if (!started) return Err(std::move(started).error());

  auto [stop_tx, stop_rx] = task::watch<bool>(false);
  Hub hub;
  hub.handle_ = std::move(handle);
  hub.control_ = std::move(control);
  hub.files_ = std::make_shared<Files>();
  hub.accounts_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  hub.stopped_.emplace(std::move(stop_rx));
  hub.version_ = std::make_shared<task::Guarded<std::optional<std::string>>>();
  hub.next_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  hub.failure_ = std::make_shared<task::Guarded<std::optional<Fault>>>();
  hub.room_ = Room::make();
  hub.servers_ = std::make_shared<task::Guarded<Servers>>();
  hub.mesh_ = std::move(started->mesh);

  Shared shared{hub.files_, hub.accounts_, hub.failure_, hub.servers_, std::move(stop_tx)};
  try {
    hub.thread_ = std::make_shared<Thread>(
        hub.control_, std::thread([engine = std::move(started->engine), rx = std::move(rx),
                                   shared = std::move(shared)]() mutable {
          pthread_setname_np(pthread_self(), "orvel-hub");
          run(std::move(engine), std::move(rx), std::move(shared));
        }));
  } catch (const std::system_error&) {
    return Err(Fault(Fault::Closed{}));
  }
  return hub;
}

Connection Hub::attach(Asking asking) {
  const std::uint64_t id = next_->fetch_add(1) + 1;
  auto [queue_tx, queue_rx] = task::channel<Text>(kClientQueue);
  auto [out_tx, out_rx] = task::unbounded_channel<Out>();
  auto state = std::make_shared<task::Guarded<OutboxState>>();
  auto outbox = std::make_shared<Outbox>(Outbox{std::move(out_tx), state});

  // The greeting goes first into the outbox, so it is always the first frame.
  std::optional<std::string> version = *version_->lock();
  std::optional<std::string> server;
  std::optional<std::uint64_t> revision;
  {
    auto s = servers_->lock();
    server = s->server;
    if (s->mesh) revision = s->mesh->revision;
  }
  send_frame(outbox->out, wire::hello(version, asking.local(), accounts_->load(), std::move(server), revision));

  if (control_->send(Control{Control::Attach{asking, std::move(outbox), id}})) {
    task::spawn(handle_, write(std::move(out_rx), std::move(queue_tx), std::move(state)));
  }
  // Otherwise the writer's ends go here, and the frames end at once.
  return Connection(control_, room_, std::move(asking), std::move(queue_rx), id);
}

asio::awaitable<AnswerResult> Hub::command(Asking asking, wire::ClientMessage message, std::uint64_t weight) {
  auto w = Room::take(room_, asking.principal, weight);
  if (!w) co_return Err(Fault(Fault::Full{}));
  auto [tx, rx] = task::oneshot<AnswerResult>();
  if (!control_->send(Control{Control::Ask{std::move(asking), std::move(*w), std::move(message), std::move(tx)}}))
    co_return Err(Fault(Fault::Closed{}));
  auto r = co_await rx.async_wait();
  if (!r) co_return Err(Fault(Fault::Closed{}));
  co_return std::move(*r);
}

void Hub::set_server(std::optional<std::string> server) { servers_->lock()->server = std::move(server); }

void Hub::set_version(std::string version) { *version_->lock() = std::move(version); }

void Hub::publish_mesh(orvel_api::mesh::MeshView view) {
  servers_->lock()->mesh = std::move(view);
  (void)control_->send(Control{Control::Mesh{}});
}

asio::awaitable<bool> Hub::stop(std::chrono::nanoseconds within) {
  if (stopped_->borrow()) co_return true;
  auto [tx, rx] = task::oneshot<bool>();
  if (!control_->send(Control{Control::Stop{within, std::move(tx)}})) co_return stopped_->borrow();
  auto r = co_await rx.async_wait();
  co_return r ? *r : false;
}

asio::awaitable<void> Hub::stopped() {
  auto rx = *stopped_;
  for (;;) {
    if (rx.borrow_and_update()) co_return;
    if (!co_await rx.async_changed()) co_return;  // the hub thread is gone
  }
}

}  // namespace orvel_server::hub
