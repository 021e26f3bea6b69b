// What the owner carries out itself: the commands routed to it, the pushes of
// background tasks (a sync run's pages among them), finished jobs, and the
// seeding of the demonstration mailbox.

#include <boost/mp11/algorithm.hpp>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/discovery_store.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/ingest.hpp"
#include "orvel_store/owner_services.hpp"
#include "source_synthetic/synthetic.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_core::Err;
using orvel_core::Result;

namespace {

template <class K>
constexpr std::size_t kind = boost::mp11::mp_find<cmd::Command::Variant, K>::value;

}  // namespace

asio::awaitable<std::optional<Outcome>> Worker::command(std::uint64_t id, cmd::Command command, api::Asker asker) {
  (void)id;
  (void)asker;
  auto& v = command.v;
  switch (v.index()) {
    case kind<cmd::NetworkChanged>: {
      // The host reports the path itself from now on.
      connectivity.watch_network = false;
      connectivity.network = std::get<cmd::NetworkChanged>(v).value;
      read->network.store(connectivity.network);
      co_return Outcome(Answer::NoChange{});
    }
    case kind<cmd::VisibleScope>: {
      auto& c = std::get<cmd::VisibleScope>(v);
      views.set_scope(std::move(c.account), std::move(c.scope));
      co_return Outcome(Answer::NoChange{});
    }
    case kind<cmd::RowsInView>:
      co_return Outcome(Answer::NoChange{});
    case kind<cmd::CloseReaderFor>: {
      const auto open = std::get<cmd::CloseReaderFor>(v).open;
      views.close_reader(std::to_string(open));
      co_return Outcome(Answer::NoChange{});
    }
    default:
      // Carried out by features that are not part of this engine yet.
      co_return Outcome(Err(Fault(Fault::Invalid{})));
  }
}

asio::awaitable<void> Worker::push_page(Push push) {
  auto& v = push.v;
  if (auto* p = std::get_if<Push::Witnesses>(&v)) {
    auto r = store.set_witnesses(p->witnesses);
    p->reply.send(r ? Result<void, Fault>() : Result<void, Fault>(Err(orvel_store::to_fault(r.error()))));
  } else if (auto* p = std::get_if<Push::ClaimJob>(&v)) {
    auto w = sync_runs.watches.find(p->job.a);
    if (w == sync_runs.watches.end() || w->second.generation != p->generation) {
      p->reply.send(Result<bool, Fault>(Err(Fault(Fault::Stale{}))));
    } else {
      auto r = store.claim(p->job, p->records, p->claim);
      p->reply.send(r ? Result<bool, Fault>(*r) : Result<bool, Fault>(Err(orvel_store::to_fault(r.error()))));
    }
  } else if (auto* p = std::get_if<Push::ImageStored>(&v)) {
    image_stored(p->what);
  } else if (auto* p = std::get_if<Push::SignInStep>(&v)) {
    (void)p;  // a step for a sign-in that no longer waits is dropped; none waits yet
  } else if (auto* p = std::get_if<Push::Network>(&v)) {
    if (connectivity.watch_network) {
      if (auto r = set_network(p->path); !r) log::note("set_network failed", r.error());
    }
    send_setup = true;
  } else if (auto* p = std::get_if<Push::Power>(&v)) {
    power_notice(p->notice);
  } else if (auto* p = std::get_if<Push::Discovered>(&v)) {
    p->reply.send(take_discovery(*p));
  } else if (auto* p = std::get_if<Push::Page>(&v)) {
    auto r = take_page(*p);
    p->reply.send(std::move(r));
  }
  co_return;
}

asio::awaitable<Result<void, Fault>> Worker::seed() {
  // A seeding stopped part-way (a kill, a failed write) is finished by the
  // next one: every account is registered again and every pull goes on from
  // the stored position, so what is stored is kept and nothing comes twice.
  auto complete = store.demo_complete();
  if (!complete) co_return Err(orvel_store::to_fault(complete.error()));
  if (*complete) co_return Result<void, Fault>();
  auto demo_row = store.demo();
  if (!demo_row) co_return Err(orvel_store::to_fault(demo_row.error()));
  auto sources = source_synthetic::accounts(*demo_row);
  for (auto& source : sources) {
    auto discovery = co_await source->discover();
    if (!discovery) co_return Err(Fault::from(discovery.error()));
    if (auto r = store.register_discovery(*discovery); !r) co_return Err(orvel_store::to_fault(r.error()));
    const std::string account = discovery->account;
    // Watched like the stored accounts; one stored before keeps its watch.
    if (!sync_runs.watches.contains(account)) track(account);
    publish_account(account);
    for (;;) {
      auto progress = store.progress(account, discovery->stream);
      if (!progress) co_return Err(orvel_store::to_fault(progress.error()));
      // Named: GCC 12 frees a temporary argument of a co_await twice.
      const orvel_source::PullRequest request{discovery->stream, progress->checkpoint, progress->continuation, 64,
                                              false};
      auto page = co_await source->pull(request);
      if (!page) co_return Err(Fault::from(page.error()));
      auto ended = store.ingest(account, discovery->stream, *page);
      if (!ended) co_return Err(orvel_store::to_fault(ended.error()));
      if (*ended) break;
    }
    // Mail actions queued on the account are played back before it counts
    // as synced.
    for (;;) {
      auto next = store.next_op(account);
      if (!next) co_return Err(orvel_store::to_fault(next.error()));
      if (!*next) break;
      const std::int64_t op = (*next)->first;
      auto applying = source->apply(std::move((*next)->second));
      auto receipt = co_await std::move(applying);
      if (!receipt) co_return Err(Fault::from(receipt.error()));
      if (auto r = store.settle(account, op, *receipt); !r) co_return Err(orvel_store::to_fault(r.error()));
    }
    if (auto r = store.record_sync_time(account, orvel_core::time::now_ms()); !r)
      co_return Err(orvel_store::to_fault(r.error()));
  }
  co_return Result<void, Fault>();
}

}  // namespace orvel_engine::worker
