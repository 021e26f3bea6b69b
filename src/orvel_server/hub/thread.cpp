#include "orvel_server/hub/thread.hpp"

#include <algorithm>
#include <filesystem>

#include "orvel_text/utf8.hpp"

namespace orvel_server::hub {

namespace wire = orvel_api::wire;
namespace answer_ns = orvel_api::answer;
using answer_ns::Answer;
using answer_ns::Event;
using Message = wire::ServerMessage;

std::optional<orvel_api::mesh::MeshView> Servers::seen_by(bool local) const {
  if (!mesh) return std::nullopt;
  if (local) return *mesh;
  return orvel_api::mesh::MeshView::without_loopback(*mesh);
}

void merge_changed(answer_ns::Notice::Changed& pending, answer_ns::Notice::Changed incoming) {
  pending.revision = std::max(pending.revision, incoming.revision);
  for (auto& a : incoming.accounts)
    if (std::find(pending.accounts.begin(), pending.accounts.end(), a) == pending.accounts.end())
      pending.accounts.push_back(std::move(a));
  pending.directory = pending.directory || incoming.directory;
  pending.list = pending.list || incoming.list;
  pending.reader = pending.reader || incoming.reader;
  pending.whole_account = pending.whole_account || incoming.whole_account;
  if (pending.whole_account) {
    pending.threads.clear();
    return;
  }
  for (auto& t : incoming.threads)
    if (std::find(pending.threads.begin(), pending.threads.end(), t) == pending.threads.end())
      pending.threads.push_back(std::move(t));
  if (pending.threads.size() > kMergedThreads) {
    pending.threads.clear();
    pending.whole_account = true;
  }
}

HubThread::HubThread(std::unique_ptr<EngineSide> engine, Shared shared)
    : engine_(std::move(engine)),
      sources_{{Source::Kind::LocalAsks, 0}, {Source::Kind::RemoteAsks, 0}},
      shared_(std::move(shared)) {}

Client* HubThread::client(std::uint64_t id) {
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : &it->second;
}

void HubThread::handle(Control message) {
  std::visit(
      [this](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Control::Wake>) {
          drain();
        } else if constexpr (std::is_same_v<M, Control::Attach>) {
          attach(std::move(m));
        } else if constexpr (std::is_same_v<M, Control::Leave>) {
          leave(m.id);
        } else if constexpr (std::is_same_v<M, Control::Submit>) {
          submit(std::move(m));
        } else if constexpr (std::is_same_v<M, Control::Ask>) {
          ask(std::move(m));
        } else if constexpr (std::is_same_v<M, Control::Stop>) {
          stop(std::move(m));
        } else if constexpr (std::is_same_v<M, Control::Missed>) {
          broadcast(Message::RefreshRequired{m.count});
        } else if constexpr (std::is_same_v<M, Control::Outgoing>) {
          broadcast(Message::Outgoing{std::move(m.change)});
        } else if constexpr (std::is_same_v<M, Control::Check>) {
          progress<Message::Check>(std::move(m.progress));
        } else if constexpr (std::is_same_v<M, Control::Transfer>) {
          progress<Message::Transfer>(std::move(m.progress));
        } else if constexpr (std::is_same_v<M, Control::SignIn>) {
          progress<Message::SignIn>(std::move(m.progress));
        } else if constexpr (std::is_same_v<M, Control::Draft>) {
          broadcast(Message::Draft{std::move(m.change)});
        } else if constexpr (std::is_same_v<M, Control::Repair>) {
          repair(std::move(m.progress));
        } else if constexpr (std::is_same_v<M, Control::Mesh>) {
          mesh_frames();
        } else {
          static_assert(std::is_same_v<M, Control::Close>);
          close();
        }
      },
      std::move(message.v));
}

void HubThread::attach(Control::Attach a) {
  Client c{std::move(a.asking.principal), std::move(a.asking.standing), {}, std::move(a.outbox), {}, 0, false, false};
  auto& out = c.outbox->out;
  if (auto failure = *shared_.failure->lock()) {
    send_frame(out, Message::StartupFailed{std::move(*failure)});
  } else if (ready_ && !stopped_) {
    send_frame(out, Message::Ready{});
  }
  if (repairing_) send_frame(out, Message::Repair{*repairing_});
  if (stopped_) send_frame(out, Message::Stopped{});
  sources_.push_back({Source::Kind::Client, a.id});
  clients_.insert_or_assign(a.id, std::move(c));
}

void HubThread::leave(std::uint64_t id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  const bool was_foreground = it->second.foreground;
  std::erase(sources_, Source{Source::Kind::Client, id});
  clients_.erase(it);  // its waiting requests go unanswered; their room is given back
  if (was_foreground) update_foreground();
}

void HubThread::stop(Control::Stop s) {
  if (stopped_) {
    s.reply.send(true);
    return;
  }
  if (engine_->stop_within(s.within)) {
    finish_stopped();
    s.reply.send(true);
    return;
  }
  s.reply.send(false);
}

void HubThread::drain() {
  std::optional<answer_ns::Notice::Changed> pending;
  while (auto event = engine_->try_event()) {
    std::visit(
        [&](auto&& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, Event::Reply>) {
            route_answer(e.id, std::move(e.result));
          } else if constexpr (std::is_same_v<E, Event::SignIn>) {
            authorization(std::move(e));
          } else if constexpr (std::is_same_v<E, Event::Ready>) {
            ready_ = true;
            broadcast(Message::Ready{});
          } else if constexpr (std::is_same_v<E, Event::Failed>) {
            *shared_.failure->lock() = e.fault;
            broadcast(Message::StartupFailed{std::move(e.fault)});
          } else if constexpr (std::is_same_v<E, Event::Stopped>) {
            finish_stopped();
          } else if constexpr (std::is_same_v<E, Event::Notice>) {
            if (auto* changed = std::get_if<answer_ns::Notice::Changed>(&e.notice.v)) {
              if (!pending)
                pending = std::move(*changed);
              else
                merge_changed(*pending, std::move(*changed));
            } else {
              broadcast(Message::Notice{std::move(e.notice)});
            }
          } else {
            static_assert(std::is_same_v<E, Event::Missed>);
            broadcast(Message::RefreshRequired{e.count});
          }
        },
        std::move(event->v));
  }
  if (pending) broadcast(Message::Notice{answer_ns::Notice(std::move(*pending))});
  pump();
}

void HubThread::route_answer(std::uint64_t engine_id, AnswerResult result) {
  auto it = owners_.find(engine_id);
  if (it == owners_.end()) return;
  if (auto* to = std::get_if<Owner::ToClient>(&it->second.v); to && result) {
    if (auto* signed_in = std::get_if<Answer::SignedInAs>(&result->v)) {
      if (signed_in->request == engine_id) {
        signed_in->request = to->request;
      } else if (auto other = owners_.find(signed_in->request); other != owners_.end()) {
        auto* of = std::get_if<Owner::ToClient>(&other->second.v);
        if (of && of->connection == to->connection) signed_in->request = of->request;
      }
    }
  }
  Owner owner = std::move(it->second);
  owners_.erase(it);
  if (auto* to = std::get_if<Owner::ToClient>(&owner.v)) {
    Client* c = client(to->connection);
    if (!c) return;
    if (c->in_flight > 0) --c->in_flight;
    const std::uint64_t request = to->request;
    send_reply(c->outbox->out, request, Message::Reply{request, wire::Outcome(answer(std::move(result), to->local))});
  } else if (auto* ask = std::get_if<Owner::ToAsk>(&owner.v)) {
    ask->reply.send(answer(std::move(result), ask->local));
  }
}

void HubThread::authorization(Event::SignIn sign_in) {
  auto it = owners_.find(sign_in.request);
  if (it == owners_.end()) return;
  auto* to = std::get_if<Owner::ToClient>(&it->second.v);
  if (!to) return;
  Client* c = client(to->connection);
  if (!c) return;
  // The engine's flag is the paste mode of the sign-in.
  orvel_api::accounts::Authorization auth{to->request, std::move(sign_in.text),
                                          sign_in.flag ? orvel_api::accounts::CompletionMode::Paste
                                                       : orvel_api::accounts::CompletionMode::Loopback};
  send_frame(c->outbox->out, Message::Authorization{std::move(auth)});
}

template <class Frame, class Progress>
void HubThread::progress(Progress p) {
  auto it = owners_.find(p.request);
  if (it == owners_.end()) return;
  auto* to = std::get_if<Owner::ToClient>(&it->second.v);
  if (!to) return;  // progress of a one-off request is never delivered
  Client* c = client(to->connection);
  if (!c) return;
  p.request = to->request;
  send_frame(c->outbox->out, Frame{std::move(p)});
}

void HubThread::repair(orvel_api::profile::RepairProgress p) {
  if (std::holds_alternative<orvel_api::profile::RepairProgress::Repairing>(p.v))
    repairing_ = p;
  else
    repairing_.reset();
  broadcast(Message::Repair{std::move(p)});
}

void HubThread::broadcast(const Message& m) {
  auto text = json(m);
  if (!text) return;
  for (auto& [id, c] : clients_) offer_broadcast(*c.outbox, *text);
}

void HubThread::mesh_frames() {
  for (bool local : {true, false}) {
    const bool any = std::any_of(clients_.begin(), clients_.end(),
                                 [&](const auto& kv) { return kv.second.mesh && kv.second.local() == local; });
    if (!any) continue;
    auto view = shared_.servers->lock()->seen_by(local);
    if (!view) continue;
    auto text = json(Message::Mesh{std::move(*view)});
    if (!text) continue;
    for (auto& [id, c] : clients_)
      if (c.mesh && c.local() == local) offer_broadcast(*c.outbox, *text);
  }
}

AnswerResult HubThread::mesh(bool local) const {
  auto view = shared_.servers->lock()->seen_by(local);
  if (!view) return orvel_core::Err(Fault(Fault::Invalid{}));
  return Answer(Answer::Mesh{std::move(*view)});
}

namespace {

// The last component of a path as text, or "file" when it is none.
std::string offered_name(const std::filesystem::path& p) {
  std::string name = p.filename().native();
  if (name.empty() || !orvel_text::valid_utf8(name)) return "file";
  return name;
}

}  // namespace

AnswerResult HubThread::answer(AnswerResult result, bool local) {
  if (!result) return result;
  if (auto* dir = std::get_if<Answer::Directory>(&result->v)) shared_.accounts->store(dir->value.accounts.size());
  if (local) return result;
  // A remote asker cannot read this computer's files: it fetches them through
  // the service's file route instead.
  if (auto* files = std::get_if<Answer::Files>(&result->v)) {
    for (auto& path : files->value) {
      auto link = offer(*shared_.files, offered_name(path.value), "message/rfc822", Content::file(path.value));
      if (!link) return orvel_core::Err(std::move(link).error());
      path = orvel_api::path::Path(std::move(*link));
    }
  } else if (auto* att = std::get_if<Answer::Attachment>(&result->v)) {
    auto& file = att->value;
    auto link = offer(*shared_.files, file.name, file.mime, Content::file(file.path.value));
    if (!link) return orvel_core::Err(std::move(link).error());
    file.path = orvel_api::path::Path(std::move(*link));
    if (file.saved_to) {
      auto saved = offer(*shared_.files, file.name, file.mime, Content::file(file.saved_to->value));
      if (!saved) return orvel_core::Err(std::move(saved).error());
      file.saved_to = orvel_api::path::Path(std::move(*saved));
    }
  }
  return result;
}

void HubThread::finish_stopped() {
  if (stopped_) return;
  stopped_ = true;
  ready_ = false;
  auto owners = std::move(owners_);
  owners_.clear();
  const auto closed = [] { return AnswerResult(orvel_core::Err(Fault(Fault::Closed{}))); };
  for (auto& [engine_id, owner] : owners) {
    if (auto* to = std::get_if<Owner::ToClient>(&owner.v)) {
      if (Client* c = client(to->connection)) {
        c->in_flight = 0;
        send_reply(c->outbox->out, to->request, Message::Reply{to->request, wire::Outcome(closed())});
      }
    } else if (auto* ask = std::get_if<Owner::ToAsk>(&owner.v)) {
      ask->reply.send(closed());
    }
  }
  for (auto& [id, c] : clients_) {
    auto waiting = std::move(c.waiting);
    c.waiting.clear();
    for (auto& w : waiting) {
      const auto request = std::get<Target::ClientTo>(w.target.v).request;
      send_reply(c.outbox->out, request, Message::Reply{request, wire::Outcome(closed())});
    }
  }
  for (auto* queue : {&local_asks_, &remote_asks_}) {
    auto waiting = std::move(*queue);
    queue->clear();
    for (auto& w : waiting) std::get<Target::AskTo>(w.target.v).reply.send(closed());
  }
  foreground_due_.reset();
  broadcast(Message::Stopped{});
  shared_.stop_signal.send(true);
}

void HubThread::close() {
  closed_ = true;
  if (!stopped_ && engine_->stop_within(kCloseGrace)) finish_stopped();
}

void run(std::unique_ptr<EngineSide> engine, ControlReceiver control, Shared shared) {
  HubThread hub(std::move(engine), std::move(shared));
  while (!hub.closed()) {
    auto message = control.blocking_recv();
    if (!message) break;
    hub.handle(std::move(*message));
  }
}

}  // namespace orvel_server::hub
