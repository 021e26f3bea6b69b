// Request intake and scheduling on the hub thread: what can be answered at
// once is answered, the rest waits in a queue until a place at the engine is
// free and the request's turn has come.

#include <algorithm>

#include "orvel_api/command/accounts.hpp"
#include "orvel_api/command/compose.hpp"
#include "orvel_api/command/reading.hpp"
#include "orvel_api/wire_address.hpp"
#include "orvel_server/hub/thread.hpp"

namespace orvel_server::hub {

namespace cmd = orvel_api::command;
namespace wire = orvel_api::wire;
using orvel_api::answer::Answer;
using Message = wire::ServerMessage;

namespace {

AnswerResult fault(Fault f) { return orvel_core::Err(std::move(f)); }

// The actor of a request key: who asked, in the engine's words.
std::string actor(const guard::Principal& p) {
  switch (p.kind) {
    case guard::Principal::Kind::Local:
      return "local";
    case guard::Principal::Kind::Password:
      return "password";
    case guard::Principal::Kind::Device:
      return "device:" + p.id;
    case guard::Principal::Kind::Peer:
      return "peer:" + p.id;
  }
  return "local";
}

// The earlier request a command names by the client's own id, when it is
// one of those that do.
std::uint64_t* named_request(cmd::Command& c) {
  if (auto* x = std::get_if<cmd::CancelAttachment>(&c.v)) return &x->request;
  if (auto* x = std::get_if<cmd::CloseReaderFor>(&c.v)) return &x->open;
  if (auto* x = std::get_if<cmd::CancelGoogle>(&c.v)) return &x->request;
  if (auto* x = std::get_if<cmd::KeepSignIn>(&c.v)) return &x->request;
  if (auto* x = std::get_if<cmd::GoogleRedirect>(&c.v)) return &x->request;
  return nullptr;
}

bool remote_owner(const Owner& o) {
  if (auto* c = std::get_if<Owner::ToClient>(&o.v)) return !c->local;
  if (auto* a = std::get_if<Owner::ToAsk>(&o.v)) return !a->local;
  return false;
}

}  // namespace

std::optional<Fault> HubThread::misaddressed(const wire::ClientMessage& m) const {
  const auto server = shared_.servers->lock()->server;
  return wire::misaddressed(m.at, m.key, server, m.command);
}

void HubThread::answer_target(Target target, AnswerResult result) {
  if (auto* ask = std::get_if<Target::AskTo>(&target.v)) {
    ask->reply.send(answer(std::move(result), ask->asking.local()));
    return;
  }
  const auto& to = std::get<Target::ClientTo>(target.v);
  Client* c = client(to.connection);
  if (!c) return;
  send_reply(c->outbox->out, to.request,
             Message::Reply{to.request, wire::Outcome(answer(std::move(result), c->local()))});
}

void HubThread::submit(Control::Submit s) {
  Client* c = client(s.id);
  if (!c) return;  // it has left: dropped without an answer
  const bool local = c->local();
  Target target{Target::ClientTo{s.id, s.message.id}};
  intake(std::move(target), std::move(s.weight), std::move(s.message), local);
}

void HubThread::ask(Control::Ask a) {
  const bool local = a.asking.local();
  Target target{Target::AskTo{std::move(a.asking), std::move(a.reply)}};
  intake(std::move(target), std::move(a.weight), std::move(a.message), local);
}

void HubThread::intake(Target target, Weight weight, wire::ClientMessage message, bool local) {
  auto* to = std::get_if<Target::ClientTo>(&target.v);
  if (stopped_) return answer_target(std::move(target), fault(Fault::Closed{}));
  if (!local && cmd::local_only(message.command)) return answer_target(std::move(target), fault(Fault::Invalid{}));
  if (auto f = misaddressed(message)) return answer_target(std::move(target), fault(std::move(*f)));
  if (std::holds_alternative<cmd::Mesh>(message.command.v)) {
    if (to) client(to->connection)->mesh = true;
    return answer_target(std::move(target), mesh(local));
  }
  if (to) {
    Client& c = *client(to->connection);
    if (auto* fg = std::get_if<cmd::SetForeground>(&message.command.v)) {
      c.foreground = fg->value;
      answer_target(std::move(target), Answer(Answer::Configured{}));
      update_foreground();
      return;
    }
    if (c.waiting.size() + c.in_flight >= kPerClient)
      return answer_target(std::move(target), fault(Fault::Full{}));
    c.waiting.push_back(Waiting{std::move(weight), std::move(target), std::move(message.key),
                                std::move(message.command)});
  } else {
    auto& queue = local ? local_asks_ : remote_asks_;
    if (queue.size() >= kAskQueue) return answer_target(std::move(target), fault(Fault::Full{}));
    queue.push_back(Waiting{std::move(weight), std::move(target), std::move(message.key),
                            std::move(message.command)});
  }
  pump();
}

void HubThread::update_foreground() {
  const bool any = std::any_of(clients_.begin(), clients_.end(), [](const auto& kv) { return kv.second.foreground; });
  if (any == foreground_) return;
  foreground_ = any;
  foreground_due_ = any;
  pump();
}

bool HubThread::waiting_in(const Source& s) const {
  switch (s.kind) {
    case Source::Kind::LocalAsks:
      return !local_asks_.empty();
    case Source::Kind::RemoteAsks:
      return !remote_asks_.empty();
    case Source::Kind::Client: {
      auto it = clients_.find(s.connection);
      return it != clients_.end() && !it->second.waiting.empty();
    }
  }
  return false;
}

bool HubThread::others_waiting(const Source& s) const {
  return std::any_of(sources_.begin(), sources_.end(),
                     [&](const Source& other) { return !(other == s) && waiting_in(other); });
}

std::size_t HubThread::in_flight_of(const Source& s) const {
  if (s.kind == Source::Kind::Client) {
    auto it = clients_.find(s.connection);
    return it == clients_.end() ? 0 : it->second.in_flight;
  }
  const bool local = s.kind == Source::Kind::LocalAsks;
  return static_cast<std::size_t>(std::count_if(owners_.begin(), owners_.end(), [&](const auto& kv) {
    auto* a = std::get_if<Owner::ToAsk>(&kv.second.v);
    return a && a->local == local;
  }));
}

std::size_t HubThread::remote_in_flight() const {
  return static_cast<std::size_t>(
      std::count_if(owners_.begin(), owners_.end(), [](const auto& kv) { return remote_owner(kv.second); }));
}

std::optional<Waiting> HubThread::take(Client& client) {
  auto& q = client.waiting;
  if (q.empty()) return std::nullopt;
  auto pick = [&](auto pred) -> std::optional<Waiting> {
    auto it = std::find_if(q.begin(), q.end(), pred);
    if (it == q.end()) return std::nullopt;
    Waiting w = std::move(*it);
    q.erase(it);
    return w;
  };
  // What the person looks at first, then other reads, then the oldest.
  if (auto w = pick([&](const Waiting& w) { return engine_->route(w.command) == cmd::Lane::UserFacing; })) return w;
  if (auto w = pick([&](const Waiting& w) {
        return engine_->route(w.command) != cmd::Lane::Owner && !std::holds_alternative<cmd::FollowUps>(w.command.v);
      }))
    return w;
  Waiting w = std::move(q.front());
  q.pop_front();
  return w;
}

void HubThread::pump() {
  while (owners_.size() < kInFlight && !stopped_) {
    if (foreground_due_) {
      auto r = engine_->submit_keyed(cmd::Command(cmd::SetForeground{*foreground_due_}),
                                     orvel_engine::api::Asker::Local, std::nullopt);
      if (r) {
        owners_.emplace(*r, Owner{Owner::ToHub{}});
        foreground_due_.reset();
      } else if (std::holds_alternative<Fault::Full>(r.error().v)) {
        return;  // still due
      } else {
        foreground_due_.reset();
      }
      continue;
    }

    const std::size_t remote = remote_in_flight();
    const bool remote_closed = remote_asks_.empty() || remote >= kRemoteInFlight;
    std::optional<std::size_t> picked;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      const Source& s = sources_[i];
      bool eligible = false;
      if (s.kind == Source::Kind::LocalAsks) {
        eligible = !local_asks_.empty();
      } else if (s.kind == Source::Kind::RemoteAsks) {
        eligible = !remote_closed;
      } else if (auto it = clients_.find(s.connection); it != clients_.end()) {
        eligible = !it->second.waiting.empty() && (it->second.local() || remote < kRemoteInFlight);
      }
      if (!eligible) continue;
      if (in_flight_of(s) >= kSourceShare && others_waiting(s)) continue;
      picked = i;
      break;
    }
    if (!picked) return;
    const Source source = sources_[*picked];
    std::rotate(sources_.begin(), sources_.begin() + static_cast<std::ptrdiff_t>(*picked) + 1, sources_.end());

    std::optional<Waiting> next;
    if (source.kind == Source::Kind::Client) {
      next = take(*client(source.connection));
    } else {
      auto& queue = source.kind == Source::Kind::LocalAsks ? local_asks_ : remote_asks_;
      if (!queue.empty()) {
        next.emplace(std::move(queue.front()));
        queue.pop_front();
      }
    }
    if (!next) continue;
    if (!submit_next(std::move(*next))) return;
  }
}

bool HubThread::submit_next(Waiting w) {
  { Weight given_back = std::move(w.weight); }  // its room is free before the engine sees it

  auto* ask = std::get_if<Target::AskTo>(&w.target.v);
  Client* c = ask ? nullptr : client(std::get<Target::ClientTo>(w.target.v).connection);
  const bool stands = ask ? (!ask->asking.standing || ask->asking.standing()) : (c && (!c->standing || c->standing()));
  if (!stands) {
    answer_target(std::move(w.target), fault(Fault::Closed{}));
    return true;
  }

  if (std::uint64_t* named = named_request(w.command)) {
    const auto it = ask ? std::map<std::uint64_t, std::uint64_t>::iterator() : c->ids.find(*named);
    if (ask || it == c->ids.end()) {
      answer_target(std::move(w.target), fault(Fault::Invalid{}));  // a GoogleRedirect's text is wiped with it
      return true;
    }
    *named = it->second;
  }

  const guard::Principal& principal = ask ? ask->asking.principal : c->principal;
  const bool local = principal.is_local();
  std::optional<orvel_engine::api::RequestKey> key;
  if (w.key) key = orvel_engine::api::RequestKey{actor(principal), std::move(*w.key)};

  auto r = engine_->submit_keyed(std::move(w.command),
                                 local ? orvel_engine::api::Asker::Local : orvel_engine::api::Asker::Remote,
                                 std::move(key));
  if (!r) {
    const bool full = std::holds_alternative<Fault::Full>(r.error().v);
    answer_target(std::move(w.target), fault(full ? Fault(Fault::Full{}) : Fault(Fault::Closed{})));
    return !full;  // the engine at its limit: wait for the next answer or request
  }
  if (ask) {
    owners_.emplace(*r, Owner{Owner::ToAsk{local, std::move(ask->reply)}});
    return true;
  }
  const auto request = std::get<Target::ClientTo>(w.target.v).request;
  ++c->in_flight;
  c->ids[request] = *r;
  if (c->ids.size() > kRememberedIds) c->ids.erase(c->ids.begin());
  owners_.emplace(*r, Owner{Owner::ToClient{local, std::get<Target::ClientTo>(w.target.v).connection, request}});
  return true;
}

}  // namespace orvel_server::hub
