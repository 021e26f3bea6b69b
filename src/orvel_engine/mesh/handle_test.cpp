#include "orvel_engine/mesh/handle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvel_engine::mesh {
namespace handle_test {

namespace asio = boost::asio;
using orvel_api::fault::Fault;

template <class T>
using Answer = orvel_core::Result<T, Fault>;

// Where a spawned request ends: its answer, or the exception it ended with.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};

// Runs what is ready; an io_context that ran out of work must be restarted
// before it runs anything again.
void pump(asio::io_context& io) {
  io.restart();
  io.poll();
}

template <class T>
std::shared_ptr<Outcome<T>> start(asio::io_context& io, asio::awaitable<T> a,
                                  asio::cancellation_signal* cancel = nullptr) {
  auto out = std::make_shared<Outcome<T>>();
  auto done = [out](std::exception_ptr e, T v) {
    out->done = true;
    if (e) out->error = e;
    else out->value.emplace(std::move(v));
  };
  if (cancel) asio::co_spawn(io, std::move(a), asio::bind_cancellation_slot(cancel->slot(), done));
  else asio::co_spawn(io, std::move(a), done);
  pump(io);
  return out;
}

struct Mesh {
  std::shared_ptr<Told> told = std::make_shared<Told>();
  std::optional<orvel_core::task::Receiver<Ask>> owner;
  std::optional<MeshHandle> handle;

  explicit Mesh(bool peers) {
    if (peers) {
      auto [tx, rx] = orvel_core::task::channel<Ask>(kMeshQueue);
      owner.emplace(std::move(rx));
      handle.emplace(told, std::move(tx));
    } else {
      handle.emplace(told, std::nullopt);
    }
  }
  std::optional<Ask> take() {
    auto r = owner->try_recv();
    if (!r) return std::nullopt;
    return std::move(*r);
  }
};

Claim claim(std::string account, std::string server, uint64_t term) {
  Claim c;
  c.account = std::move(account);
  c.server = std::move(server);
  c.term = term;
  return c;
}

TEST(MeshHandle, WithoutPeersNothingHappens) {
  asio::io_context io;
  Mesh m(false);
  const MeshHandle& h = *m.handle;
  h.back();
  h.changed();
  h.joining();
  h.restored();
  h.may_sleep();
  h.heard(claim("a", "s_1", 1));
  EXPECT_TRUE(m.told->heard().empty());
  auto view = h.view();
  EXPECT_EQ(view, orvel_api::mesh::MeshView{});
  EXPECT_EQ(view.revision, 0u);
  EXPECT_TRUE(h.claims().empty());
  EXPECT_TRUE(h.mailboxes().empty());
  auto sleeps = h.sleeps();
  EXPECT_FALSE(*sleeps.has_changed());

  auto page = start(io, h.page("a", 0, std::nullopt, std::chrono::seconds(1), 1 << 22));
  ASSERT_TRUE(page->done);
  ASSERT_TRUE(page->value.has_value());
  ASSERT_FALSE(page->value->has_value());
  EXPECT_EQ(page->value->error(), Fault(Fault::Invalid{}));
  bool made = false;
  auto leave = start(io, h.ask<std::vector<Claim>>([&](Reply<std::vector<Claim>> r) {
    made = true;
    return Ask(Ask::Leave{std::move(r)});
  }));
  ASSERT_TRUE(leave->done && leave->value);
  EXPECT_EQ(leave->value->error(), Fault(Fault::Invalid{}));
  EXPECT_FALSE(made);
}

TEST(MeshHandle, RequestsCarryTheirArgumentsAndGetTheOwnersAnswer) {
  asio::io_context io;
  Mesh m(true);
  const MeshHandle& h = *m.handle;

  orvel_store::repl::Page page;
  page.term = 3;
  page.after = 12;
  page.to = 12;
  page.head = 12;
  page.caught_up = true;
  auto p = start(io, h.page("acc", 12, std::string("cursor"), std::chrono::seconds(25), 4u << 20));
  EXPECT_FALSE(p->done);
  {
    auto ask = m.take();
    ASSERT_TRUE(ask);
    auto* a = std::get_if<Ask::Page>(&ask->v);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->account, "acc");
    EXPECT_EQ(a->seed, std::optional<std::string>("cursor"));
    EXPECT_EQ(a->after, 12u);
    EXPECT_EQ(a->limit, 4u << 20);
    EXPECT_EQ(a->wait, std::chrono::seconds(25));
    EXPECT_TRUE(a->reply.send(page));
  }
  pump(io);
  ASSERT_TRUE(p->done && p->value && p->value->has_value());
  EXPECT_EQ(**p->value, page);

  auto b = start(io, h.body("acc", "e1", "2", 1));
  {
    auto ask = m.take();
    ASSERT_TRUE(ask);
    auto* a = std::get_if<Ask::Body>(&ask->v);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->account, "acc");
    EXPECT_EQ(a->entry, "e1");
    EXPECT_EQ(a->part, "2");
    EXPECT_EQ(a->opened, 1);
    a->reply.send(std::vector<uint8_t>{1, 2, 3});
  }
  pump(io);
  ASSERT_TRUE(b->done && b->value && b->value->has_value());
  EXPECT_EQ(**b->value, (std::vector<uint8_t>{1, 2, 3}));

  orvel_store::repl::HandedJob job;
  job.j = 7;
  job.verb = "flag";
  auto j = start(io, h.accept_jobs("s_f", "acc", {job}));
  {
    auto ask = m.take();
    ASSERT_TRUE(ask);
    auto* a = std::get_if<Ask::AcceptJobs>(&ask->v);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->from, "s_f");
    EXPECT_EQ(a->account, "acc");
    ASSERT_EQ(a->jobs.size(), 1u);
    EXPECT_EQ(a->jobs[0], job);
    // The owner refuses: its fault is the answer.
    a->reply.send(orvel_core::Err(Fault(Fault::Stale{})));
  }
  pump(io);
  ASSERT_TRUE(j->done && j->value);
  EXPECT_EQ(j->value->error(), Fault(Fault::Stale{}));

  orvel_store::repl::RelayedSend send;
  send.mid = "<m@x>";
  send.account = "acc";
  auto s = start(io, h.accept_send("s_f", send));
  {
    auto ask = m.take();
    ASSERT_TRUE(ask);
    auto* a = std::get_if<Ask::AcceptSend>(&ask->v);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->from, "s_f");
    ASSERT_TRUE(a->send);
    EXPECT_EQ(*a->send, send);
    a->reply.send(orvel_store::repl::RelayAck{"<m@x>", "held"});
  }
  pump(io);
  ASSERT_TRUE(s->done && s->value && s->value->has_value());
  EXPECT_EQ(**s->value, (orvel_store::repl::RelayAck{"<m@x>", "held"}));

  auto l = start(io, h.ask<std::vector<Claim>>([](Reply<std::vector<Claim>> r) { return Ask(Ask::Leave{std::move(r)}); }));
  {
    auto ask = m.take();
    ASSERT_TRUE(ask);
    auto* a = std::get_if<Ask::Leave>(&ask->v);
    ASSERT_NE(a, nullptr);
    Claim released = claim("acc", "s_me", 4);
    released.release = true;
    a->reply.send(std::vector<Claim>{released});
  }
  pump(io);
  ASSERT_TRUE(l->done && l->value && l->value->has_value());
  ASSERT_EQ((*l->value)->size(), 1u);
  EXPECT_TRUE((**l->value)[0].release);
}

TEST(MeshHandle, RequestsAreClosedWhenTheOwnerCannotAnswer) {
  struct Case {
    std::string name;
    // What the owner side does once the request was started.
    void (*owner)(Mesh&);
  };
  std::vector<Case> cases = {
      {"the owner drops the reply unanswered",
       [](Mesh& m) {
         auto ask = m.take();
         ASSERT_TRUE(ask);
       }},
      {"the owner's end is gone", [](Mesh& m) { m.owner.reset(); }},
      {"the owner's end is closed", [](Mesh& m) { m.owner->close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Mesh m(true);
    if (c.name != "the owner drops the reply unanswered") c.owner(m);
    auto r = start(io, m.handle->accept_jobs("s_f", "acc", {}));
    if (c.name == "the owner drops the reply unanswered") {
      c.owner(m);
      pump(io);
    }
    ASSERT_TRUE(r->done);
    ASSERT_TRUE(r->value);
    EXPECT_EQ(r->value->error(), Fault(Fault::Closed{}));
  }
}

TEST(MeshHandle, AfterTheOwnerStoppedReadsKeepTheLastValues) {
  asio::io_context io;
  Mesh m(true);
  m.told->set_claims({claim("acc", "s_me", 2)});
  m.owner.reset();
  m.handle->changed();  // lost without a word
  auto r = start(io, m.handle->accept_jobs("s_f", "acc", {}));
  ASSERT_TRUE(r->done && r->value);
  EXPECT_EQ(r->value->error(), Fault(Fault::Closed{}));
  ASSERT_EQ(m.handle->claims().size(), 1u);
  EXPECT_EQ(m.handle->claims()[0].term, 2u);
}

TEST(MeshHandle, AFullQueueLosesNotificationsAndHoldsRequests) {
  asio::io_context io;
  Mesh m(true);
  const MeshHandle& h = *m.handle;
  for (size_t i = 0; i < kMeshQueue; ++i) h.changed();
  EXPECT_EQ(m.owner->len(), kMeshQueue);
  h.back();  // returns at once, lost
  EXPECT_EQ(m.owner->len(), kMeshQueue);

  orvel_store::repl::RelayedSend send;
  send.mid = "m1";
  auto s = start(io, h.accept_send("s_f", send));
  EXPECT_FALSE(s->done);
  EXPECT_EQ(m.owner->len(), kMeshQueue);
  // The owner takes one request: the waiting one gets its place.
  auto first = m.take();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<Ask::Changed>(first->v));
  pump(io);
  EXPECT_EQ(m.owner->len(), kMeshQueue);
  std::optional<Ask> last;
  while (auto a = m.take()) last = std::move(a);
  ASSERT_TRUE(last);
  auto* a = std::get_if<Ask::AcceptSend>(&last->v);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->send->mid, "m1");
  a->reply.send(orvel_store::repl::RelayAck{"m1", "held"});
  pump(io);
  ASSERT_TRUE(s->done && s->value && s->value->has_value());
}

TEST(MeshHandle, ACallerThatStopsWaitingDropsTheAnswer) {
  asio::io_context io;
  Mesh m(true);
  asio::cancellation_signal cancel;
  auto l = start(io, m.handle->ask<std::vector<Claim>>([](Reply<std::vector<Claim>> r) { return Ask(Ask::Leave{std::move(r)}); }),
                 &cancel);
  EXPECT_FALSE(l->done);
  // The caller's own time limit.
  cancel.emit(asio::cancellation_type::terminal);
  pump(io);
  ASSERT_TRUE(l->done);
  EXPECT_TRUE(l->error);
  EXPECT_FALSE(l->value);
  // The request is still handled; its answer goes nowhere.
  auto ask = m.take();
  ASSERT_TRUE(ask);
  auto* a = std::get_if<Ask::Leave>(&ask->v);
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->reply.send(std::vector<Claim>{}));
}

TEST(MeshHandle, NotificationsSendTheirKinds) {
  Mesh m(true);
  const MeshHandle& h = *m.handle;
  h.back();
  h.changed();
  h.joining();
  h.restored();
  h.may_sleep();
  std::vector<size_t> kinds;
  while (auto a = m.take()) kinds.push_back(a->v.index());
  EXPECT_EQ(kinds, (std::vector<size_t>{6, 4, 9, 7, 8}));
}

TEST(MeshHandle, HeardClaimsKeepTheLastPerAccountAndServer) {
  Mesh m(true);
  const MeshHandle& h = *m.handle;
  h.heard(claim("acc", "s_1", 5));
  auto first = m.told->heard();
  h.heard(claim("acc", "s_1", 2));  // a lower term still wins
  h.heard(claim("acc", "s_2", 9));
  auto heard = m.told->heard();
  ASSERT_EQ(heard.size(), 2u);
  const auto& one = heard.at({"acc", "s_1"});
  EXPECT_EQ(one.claim.term, 2u);
  EXPECT_GE(one.at, first.at({"acc", "s_1"}).at);
  EXPECT_EQ(heard.at({"acc", "s_2"}).claim.term, 9u);
  size_t changed = 0;
  while (auto a = m.take()) changed += std::holds_alternative<Ask::Changed>(a->v);
  EXPECT_EQ(changed, 3u);
}

TEST(MeshHandle, MailboxesComeInAccountOrder) {
  Mesh m(true);
  m.told->set_mailbox("b", std::string("kb"));
  m.told->set_mailbox("a", std::string("ka"));
  m.told->set_mailbox("c", std::string("kc"));
  m.told->set_mailbox("B", std::string("kB"));
  m.told->set_mailbox("c", std::nullopt);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(m.handle->mailboxes(), (Pairs{{"B", "kB"}, {"a", "ka"}, {"b", "kb"}}));
}

TEST(MeshHandle, SleepIncreasesWakeTheWatcherOnce) {
  asio::io_context io;
  Mesh m(true);
  m.told->sleeps().add_one();
  auto rx = m.handle->sleeps();
  EXPECT_FALSE(*rx.has_changed());  // the current count is already seen
  m.told->sleeps().add_one();
  m.told->sleeps().add_one();
  auto woke = start(io, rx.async_changed());
  ASSERT_TRUE(woke->done);
  EXPECT_EQ(rx.borrow(), 3u);
  auto again = start(io, rx.async_changed());
  EXPECT_FALSE(again->done);
  m.told->sleeps().add_one();
  pump(io);
  EXPECT_TRUE(again->done);
}

}  // namespace handle_test
}  // namespace orvel_engine::mesh
