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

Fault store_fault(const orvel_store::Error& e) { return orvel_store::to_fault(e); }

template <class K>
constexpr std::size_t kind = boost::mp11::mp_find<cmd::Command::Variant, K>::value;

// The conversation of a stored message, or none when it is unknown.
Result<std::optional<std::string>, Fault> conversation_for(orvel_store::Store& store, std::string_view account,
                                                           std::string_view entry) {
  auto c = store.connection().query_optional<std::string>("SELECT conversation FROM entries WHERE a=?1 AND id=?2",
                                                          account, entry);
  if (!c) return Err(store_fault(c.error()));
  return std::move(*c);
}

// A discovery a sync task reports: the account, its folders, capabilities,
// writable folders and aliases stored, and one change notice when any moved.
Result<void, Fault> take_discovery(Worker& worker, Push::Discovered& p) {
  auto& store = worker.store;
  auto w = worker.watches.find(p.account);
  if (w == worker.watches.end() || w->second.generation != p.generation) return Err(Fault(Fault::Stale{}));

  auto before = store.account_mailboxes(p.account);
  if (!before) return Err(store_fault(before.error()));
  if (auto r = store.register_discovery(p.discovery); !r) return Err(store_fault(r.error()));
  if (p.discovery.kind == "imap") {
    std::vector<std::string> keep;
    keep.reserve(p.discovery.collections.size());
    for (const auto& c : p.discovery.collections) keep.push_back(c.id);
    if (auto r = store.forget_folders(p.account, keep); !r) return Err(store_fault(r.error()));
  }
  // The stored capability text holds the server's own words, which other
  // features read (Gmail's extension, UIDPLUS); a discovery carries only
  // support numbers, so writing those over the words would lose them. The
  // capabilities therefore count as unchanged here.
  const bool caps_changed = false;
  auto after = store.account_mailboxes(p.account);
  if (!after) return Err(store_fault(after.error()));
  bool folders_changed = false;
  if (p.folders) {
    w->second.folders_checked = std::chrono::steady_clock::now();
    auto r = store.refresh_write_folders(p.account, *p.folders);
    if (!r) return Err(store_fault(r.error()));
    folders_changed = *r;
  }
  if (p.send_as) {
    auto r = store.save_aliases(p.account, *p.send_as, orvel_core::time::LocalClock::now().now_ms);
    if (!r) return Err(store_fault(r.error()));
  }
  if (p.send_as || caps_changed || folders_changed || *before != *after)
    return worker.changed({p.account}, {}, true, true, false, true);
  return {};
}

}  // namespace

asio::awaitable<std::optional<Outcome>> Worker::command(std::uint64_t id, cmd::Command command, api::Asker asker) {
  (void)id;
  (void)asker;
  auto& v = command.v;
  switch (v.index()) {
    case kind<cmd::NetworkChanged>: {
      // The host reports the path itself from now on.
      watch_network = false;
      network = std::get<cmd::NetworkChanged>(v).value;
      read->network.store(network);
      co_return Outcome(Answer::NoChange{});
    }
    case kind<cmd::VisibleScope>: {
      auto& c = std::get<cmd::VisibleScope>(v);
      view_scopes.insert_or_assign(std::move(c.account), std::move(c.scope));
      co_return Outcome(Answer::NoChange{});
    }
    case kind<cmd::RowsInView>:
      co_return Outcome(Answer::NoChange{});
    case kind<cmd::CloseReaderFor>: {
      const auto open = std::get<cmd::CloseReaderFor>(v).open;
      if (open_conversation && open_conversation->second == std::to_string(open)) open_conversation.reset();
      co_return Outcome(Answer::NoChange{});
    }
    default:
      // Carried out by features that are not part of this engine yet.
      co_return Outcome(Err(Fault(Fault::Invalid{})));
  }
}

asio::awaitable<void> Worker::finish(Done done) {
  if (done.request) reply(*done.request, std::move(done.outcome));
  co_return;
}

asio::awaitable<void> Worker::push_page(Push push) {
  auto& v = push.v;
  if (auto* p = std::get_if<Push::Witnesses>(&v)) {
    auto r = store.set_witnesses(p->witnesses);
    p->reply.send(r ? Result<void, Fault>() : Result<void, Fault>(Err(store_fault(r.error()))));
  } else if (auto* p = std::get_if<Push::ClaimJob>(&v)) {
    auto w = watches.find(p->job.a);
    if (w == watches.end() || w->second.generation != p->generation) {
      p->reply.send(Result<bool, Fault>(Err(Fault(Fault::Stale{}))));
    } else {
      auto r = store.claim(p->job, p->records, p->claim);
      p->reply.send(r ? Result<bool, Fault>(*r) : Result<bool, Fault>(Err(store_fault(r.error()))));
    }
  } else if (auto* p = std::get_if<Push::ImageStored>(&v)) {
    image_stored(p->what);
  } else if (auto* p = std::get_if<Push::SignInStep>(&v)) {
    (void)p;  // a step for a sign-in that no longer waits is dropped; none waits yet
  } else if (auto* p = std::get_if<Push::Network>(&v)) {
    if (watch_network) {
      if (auto r = set_network(p->path); !r) log::note("set_network failed", r.error());
    }
    send_setup = true;
  } else if (auto* p = std::get_if<Push::Power>(&v)) {
    power_notice(p->notice);
  } else if (auto* p = std::get_if<Push::Discovered>(&v)) {
    p->reply.send(take_discovery(*this, *p));
  } else if (auto* p = std::get_if<Push::Page>(&v)) {
    auto r = take_page(*p);
    p->reply.send(std::move(r));
  }
  co_return;
}

Result<void, Fault> Worker::take_page(Push::Page& p) {
  auto found = watches.find(p.account);
  if (found == watches.end() || found->second.generation != p.generation) return Err(Fault(Fault::Stale{}));

  std::set<orvel_api::list::Key> touched;
  std::vector<std::string> lookups;
  std::uint64_t added = 0, removed = 0, flags = 0, labels = 0;
  const bool history = p.cursor == "gmail-history-v1";
  auto touch = [&](std::string_view entry) -> Result<void, Fault> {
    auto c = conversation_for(store, p.account, entry);
    if (!c) return Err(c.error());
    if (*c) touched.emplace(p.account, std::move(**c));
    return {};
  };
  for (const auto& change : p.page.changes) {
    if (const auto* e = std::get_if<orvel_source::Change::Entry>(&change.v)) {
      ++added;
      // No agent-server link exists yet, so no message counts as new mail.
      if (history)
        touched.emplace(p.account, e->value.conversation);
      else
        lookups.push_back(e->value.id);
    } else if (const auto* f = std::get_if<orvel_source::Change::Flags>(&change.v)) {
      if (auto r = touch(f->entry); !r) return r;
      ++flags;
    } else if (const auto* l = std::get_if<orvel_source::Change::Labels>(&change.v)) {
      if (auto r = touch(l->entry); !r) return r;
      ++labels;
    } else if (const auto* pl = std::get_if<orvel_source::Change::Place>(&change.v)) {
      if (auto r = touch(pl->entry); !r) return r;
      ++labels;
    } else if (const auto* rm = std::get_if<orvel_source::Change::RemoveEntry>(&change.v)) {
      if (auto r = touch(rm->entry); !r) return r;
      ++removed;
    }
  }
  const auto pulled = std::chrono::steady_clock::now();
  const bool complete = std::holds_alternative<orvel_source::PageEnd::Done>(p.page.end.v);
  auto ingested = store.ingest_page(p.account, p.cursor, p.page);
  if (!ingested) return Err(store_fault(ingested.error()));
  for (const auto& entry : ingested->relabelled) {
    ++labels;
    if (auto r = touch(entry); !r) return r;
  }
  for (const auto& entry : lookups)
    if (auto r = touch(entry); !r) return r;

  if (added + removed + flags + labels > 0) {
    const bool whole = added > 0 && touched.empty();
    auto r = changed({p.account}, std::vector<orvel_api::list::Key>(touched.begin(), touched.end()), true, true,
                     true, whole);
    if (!r) return r;
  }
  auto again = watches.find(p.account);
  if (again == watches.end()) return Err(Fault(Fault::Stale{}));
  Watch& w = again->second;
  if (complete && p.cursor == "gmail-visible-history-v1") {
    w.visible_pass = false;
    w.visible_pass_ms = orvel_core::time::LocalClock::now().now_ms;
  }
  const auto took = std::chrono::steady_clock::now() - pulled;
  w.delta.last_commit.emplace(pulled, took);
  w.delta.max_commit_us = std::max<std::uint64_t>(
      w.delta.max_commit_us, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
  w.delta.pages += p.page_count;
  w.delta.added += added;
  w.delta.removed += removed;
  w.delta.flags += flags;
  w.delta.labels += labels;
  w.state = orvel_api::accounts::SyncState::Syncing{w.delta.pages};
  notify_account(p.account);
  return {};
}

asio::awaitable<Result<void, Fault>> Worker::seed() {
  auto demo_row = store.demo();
  if (!demo_row) co_return Err(store_fault(demo_row.error()));
  auto sources = source_synthetic::accounts(*demo_row);
  for (auto& source : sources) {
    auto discovery = co_await source->discover();
    if (!discovery) co_return Err(Fault::from(discovery.error()));
    if (auto r = store.register_discovery(*discovery); !r) co_return Err(store_fault(r.error()));
    const std::string account = discovery->account;
    track(account);
    auto progress = store.progress(account, discovery->stream);
    if (!progress) co_return Err(store_fault(progress.error()));
    orvel_source::PullRequest request{discovery->stream, progress->checkpoint, progress->continuation, 100, false};
    for (;;) {
      auto page = co_await source->pull(request);
      if (!page) co_return Err(Fault::from(page.error()));
      const auto* more = std::get_if<orvel_source::PageEnd::More>(&page->end.v);
      auto ingested = store.ingest_page(account, discovery->stream, *page);
      if (!ingested) co_return Err(store_fault(ingested.error()));
      if (!more) break;
      request.continuation = more->value;
    }
    publish_account(account);
  }
  co_return Result<void, Fault>();
}

}  // namespace orvel_engine::worker
