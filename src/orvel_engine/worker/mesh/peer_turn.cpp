// The mesh requests of the other servers and of the service, answered on the
// owner thread: followers' pages and parts, their handed write jobs and
// relayed sends, and the service's notices (changes, leaving, waking, a
// restored profile, sleep, a join). And the look at the mesh on every owner
// turn.

#include <algorithm>
#include <set>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/repl/replication.hpp"
#include "orvel_store/sending/draft_remote.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;
using roles::LeadState;

namespace peer_turn {

using Bytes = std::vector<std::uint8_t>;

// Waits for the save of a follower's part as a file.
asio::awaitable<Done> save_wait(task::OneshotReceiver<Owner::Outcome> rx, mesh::Reply<Bytes> reply) {
  auto got = co_await rx.async_wait();
  Result<std::filesystem::path, Fault> outcome = Err(Fault(Fault::Closed{}));
  if (got) {
    if (!*got) {
      outcome = Err(std::move(*got).error());
    } else if (auto* file = std::get_if<Answer::Attachment>(&(*got)->v)) {
      outcome = file->value.path.value;
    } else {
      outcome = Err(Fault(Fault::Invalid{}));
    }
  }
  roles::Came::Saved saved{std::move(outcome), std::make_shared<mesh::Reply<Bytes>>(std::move(reply))};
  co_return Done(Done::Mesh{roles::Came(std::move(saved))});
}

// Waits for the fetch of a follower's part from the provider.
asio::awaitable<Done> fetch_wait(task::OneshotReceiver<Owner::Outcome> rx, std::string account, std::string message,
                                 std::string part, mesh::Reply<Bytes> reply) {
  auto got = co_await rx.async_wait();
  Result<void, Fault> outcome = Err(Fault(Fault::Closed{}));
  if (got) outcome = *got ? Result<void, Fault>{} : Result<void, Fault>(Err(std::move(*got).error()));
  roles::Came::Fetched fetched{std::move(outcome), std::move(account), std::move(message), std::move(part),
                               std::make_shared<mesh::Reply<Bytes>>(std::move(reply))};
  co_return Done(Done::Mesh{roles::Came(std::move(fetched))});
}

bool serving(const roles::Side* side) {
  return side && (std::holds_alternative<LeadState::Leading>(side->lead.v) ||
                  std::holds_alternative<LeadState::Released>(side->lead.v));
}

}  // namespace peer_turn

void MeshMember::mesh_turn(std::optional<mesh::Ask> ask) {
  if (!ask) {
    roles_tick();
    return;
  }
  roles::Mesh& m = link_.roles;
  std::visit(
      [&](auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, mesh::Ask::Page>) {
          serve_page(a);
        } else if constexpr (std::is_same_v<A, mesh::Ask::Body>) {
          serve_body(a);
        } else if constexpr (std::is_same_v<A, mesh::Ask::AcceptJobs>) {
          take_jobs(a);
        } else if constexpr (std::is_same_v<A, mesh::Ask::AcceptSend>) {
          take_send(a);
        } else if constexpr (std::is_same_v<A, mesh::Ask::Changed>) {
          roles_tick();
        } else if constexpr (std::is_same_v<A, mesh::Ask::Leave>) {
          leave(std::move(a.reply));
        } else if constexpr (std::is_same_v<A, mesh::Ask::Back>) {
          if (m.leaving) {
            awoke(true);
            roles_tick();
          }
        } else if constexpr (std::is_same_v<A, mesh::Ask::Restored>) {
          is_restored();
          roles_tick();
        } else if constexpr (std::is_same_v<A, mesh::Ask::MaySleep>) {
          // The service told the peers: the sleep goes ahead once the leads
          // are released.
          m.may_sleep = true;
          go_check();
        } else if constexpr (std::is_same_v<A, mesh::Ask::Joining>) {
          m.joining = std::chrono::steady_clock::now();
        }
      },
      ask->v);
}

void MeshMember::mesh_look() {
  const Instant now = std::chrono::steady_clock::now();
  if (link_.roles.in_mesh) look_at_clock(now, orvel_core::time::now_ms());
  // A leave and a sleep are carried on at every turn.
  end_leaving();
  go_check();
  if (link_.roles.in_mesh) {
    feed_held();
  } else {
    lone_view(now);
  }
}

void MeshMember::look_at_clock(Instant now, std::int64_t wall) {
  roles::Mesh& m = link_.roles;
  const bool slept = m.slept(now, wall);
  m.clock_mark = roles::ClockMark{now, wall};
  const auto path = needs_.connectivity().network();
  const bool net_changed = m.net_seen && *m.net_seen != path;
  m.net_seen = path;
  if (!m.leaving) {
    if (slept || net_changed) awoke(slept);
  } else if (slept) {
    awoke(true);
  } else {
    const bool long_ago = now - m.leaving->began >= std::chrono::seconds(30);
    if (net_changed || long_ago) awoke(long_ago);
  }
}

void MeshMember::lone_view(Instant now) {
  roles::Mesh& m = link_.roles;
  if (m.looked && now - *m.looked < std::chrono::seconds(1)) return;
  m.looked = now;
  const auto& told = link_.told();
  if (!link_.joined() || !told) return;
  roles::LoneView key;
  key.me = link_.peers()->me();
  for (const auto& [account, watch] : needs_.sync_runs().watches)
    key.rows.push_back(roles::LoneRow{account, watch.generation,
                                      std::holds_alternative<orvel_api::accounts::SyncState::SignInNeeded>(watch.state.v)});
  if (m.last_view == key) return;

  std::vector<orvel_api::mail::AccountInfo> catalog;
  if (auto r = owner_.store().read_model().catalog(); r) catalog = std::move(r->accounts);
  orvel_api::mesh::MeshView view;
  view.this_ = key.me;
  for (const auto& row : key.rows) {
    orvel_api::mesh::AccountView v;
    v.id = row.account;
    if (auto e = std::ranges::find(catalog, row.account, &orvel_api::mail::AccountInfo::id); e != catalog.end())
      v.kind = e->kind;
    if (auto own = owner_.store().reader_reads().own_address(row.account); own && *own) v.address = **own;
    if (!key.me.empty()) v.lead = key.me;
    if (auto led = owner_.store().repl().led(row.account); led && *led) v.term = (*led)->term;
    orvel_api::mesh::Standing mine;
    mine.server = key.me;
    mine.role = orvel_api::mesh::Role::Lead;
    mine.signed_in = signed_in(row.account);
    mine.seq = feed_head(row.account);
    v.servers.push_back(std::move(mine));
    view.accounts.push_back(std::move(v));
  }
  told->set_view(std::move(view));
  m.last_view = std::move(key);
}

void MeshMember::serve_page(mesh::Ask::Page& ask) {
  roles::Mesh& m = link_.roles;
  if (!peer_turn::serving(m.side(ask.account))) {
    ask.reply.send(Err(Fault(Fault::Stale{})));
    return;
  }
  const std::uint64_t limit = std::min(ask.limit, follow::kPageMax);
  auto page = page_now(ask.account, ask.after, ask.seed, limit);
  if (!page || (page->caught_up && !follow::empty_page(*page)) || ask.wait <= std::chrono::nanoseconds::zero()) {
    ask.reply.send(std::move(page));
    return;
  }
  const auto wait = std::min<std::chrono::nanoseconds>(ask.wait, follow::kHoldMax);
  m.held.push_back(follow::Held{std::move(ask.account), std::move(ask.seed),
                                std::chrono::steady_clock::now() + wait, ask.after, limit, std::move(ask.reply)});
}

bool MeshMember::serves_provider(const std::string& account) {
  const roles::Mesh& m = link_.roles;
  if (!link_.joined()) return true;
  if (const roles::Side* side = m.side(account))
    return std::holds_alternative<LeadState::Leading>(side->lead.v) && !m.leaving &&
           !m.slept(std::chrono::steady_clock::now(), orvel_core::time::now_ms());
  return !m.in_mesh && !m.awaiting_peers;
}

void MeshMember::serve_body(mesh::Ask::Body& ask) {
  // Any server that holds the part gives it, whatever its role.
  auto here = part_here(ask.account, ask.entry, ask.part);
  if (!here) {
    ask.reply.send(Err(std::move(here).error()));
    return;
  }
  if (*here) {
    ask.reply.send(std::move(**here));
    return;
  }
  auto conversation = owner_.store().reader_reads().entry_conversation(ask.account, ask.entry);
  if (!conversation || !*conversation) {
    ask.reply.send(Err(Fault(Fault::Invalid{})));
    return;
  }
  const bool fetch = ask.opened != 0;
  if (!fetch || !serves_provider(ask.account)) {
    ask.reply.send(Err(Fault(Fault::Offline{})));
    return;
  }
  auto* rt = task::Runtime::current();
  if (!rt) {
    ask.reply.send(Err(Fault(Fault::Closed{})));
    return;
  }
  auto [tx, rx] = task::oneshot<Owner::Outcome>();
  const std::uint64_t id = owner_.ask(std::move(tx));
  const orvel_api::list::Key key{ask.account, **conversation};
  auto part = owner_.store().intake().attachment_part(ask.account, **conversation, ask.entry, ask.part);
  if (part) {
    auto wait = peer_turn::save_wait(std::move(rx), std::move(ask.reply));
    owner_.jobs().spawn(rt->executor(), std::move(wait));
    if (auto started = needs_.attachment(id, key, ask.entry, ask.part, std::nullopt); !started)
      owner_.reply(id, Owner::Outcome(Err(std::move(started).error())));
    return;
  }
  auto wait = peer_turn::fetch_wait(std::move(rx), ask.account, ask.entry, ask.part, std::move(ask.reply));
  owner_.jobs().spawn(rt->executor(), std::move(wait));
  if (auto started = needs_.queue_body(id, key, ask.entry, false); !started)
    owner_.reply(id, Owner::Outcome(Err(std::move(started).error())));
}

void MeshMember::take_jobs(mesh::Ask::AcceptJobs& ask) {
  roles::Mesh& m = link_.roles;
  const roles::Side* side = m.side(ask.account);
  if (!serves_provider(ask.account) || ask.from == m.me) {
    ask.reply.send(Err(Fault(Fault::Stale{})));
    return;
  }
  // Every job carries the term of this server's lead.
  const auto* leading = side ? std::get_if<LeadState::Leading>(&side->lead.v) : nullptr;
  const bool current = std::ranges::all_of(
      ask.jobs, [&](const orvel_store::repl::HandedJob& job) { return leading && leading->term == job.term; });
  if (!current) {
    ask.reply.send(Err(Fault(Fault::Stale{})));
    return;
  }
  auto ids = owner_.store().repl().accept_jobs(ask.account, ask.from, ask.jobs, orvel_core::time::now_ms());
  if (!ids) {
    ask.reply.send(Err(orvel_store::to_fault(ids.error())));
    return;
  }
  m.handed_from.emplace(ask.account, ask.from);
  ask.reply.send(std::move(*ids));
  if (auto r = needs_.schedule_mail(ask.account); !r) log::note("schedule_mail failed", r.error());
  std::set<std::string> threads;
  for (const auto& job : ask.jobs) threads.insert(job.thread);
  std::vector<orvel_api::list::Key> keys;
  for (const auto& thread : threads) keys.emplace_back(ask.account, thread);
  if (auto r = owner_.changed({ask.account}, std::move(keys), Changed{.list = true}); !r)
    log::note("change not announced", r.error());
}

void MeshMember::take_send(mesh::Ask::AcceptSend& ask) {
  if (!ask.send) {
    ask.reply.send(Err(Fault(Fault::Invalid{})));
    return;
  }
  orvel_store::repl::RelayedSend& send = *ask.send;
  const std::string account = send.account;
  auto google = needs_.accounts().google_config(account);
  const bool is_google = google && *google;
  if (!is_google && !needs_.accounts().config(account)) {
    ask.reply.send(Err(Fault(Fault::Stale{})));
    return;
  }
  orvel_store::Store& store = owner_.store();
  if (is_google) {
    auto rights = store.write_back().write_rights(account);
    if (!rights || rights->upgrade || (!rights->read && !owner_.settings().fixture)) {
      ask.reply.send(Err(Fault(Fault::Invalid{})));
      return;
    }
  }
  if (!store.account_book().select_from(account, send.from, send.envelope)) {
    ask.reply.send(Err(Fault(Fault::Invalid{})));
    return;
  }
  auto ready = store.account_book().transport_ready(account);
  if (!ready || !*ready) {
    ask.reply.send(Err(ready ? Fault(Fault::Invalid{}) : orvel_store::to_fault(ready.error())));
    return;
  }
  // A draft id already used here is not taken over: the draft gets a new one.
  auto outgoing = store.outbox().outgoing_list(account);
  if (!outgoing) {
    ask.reply.send(Err(orvel_store::to_fault(outgoing.error())));
    return;
  }
  auto remote = store.outbox().draft_remote(send.draft.id);
  if (!remote) {
    ask.reply.send(Err(orvel_store::to_fault(remote.error())));
    return;
  }
  const bool used = std::ranges::any_of(*outgoing,
                                        [&](const orvel_api::mail::Outgoing& o) {
                                          return o.draft.draft.id == send.draft.id && o.mid != send.mid;
                                        }) ||
                    store.outbox().draft(send.draft.id).has_value() || remote->has_value();
  if (used) send.draft.id = orvel_mail::new_id();
  auto id = store.repl().accept_send(ask.from, send, orvel_core::time::now_ms());
  if (!id) {
    ask.reply.send(Err(orvel_store::to_fault(id.error())));
    return;
  }
  auto taken = store.outbox().outgoing(*id);
  if (!taken) {
    ask.reply.send(Err(orvel_store::to_fault(taken.error())));
    return;
  }
  if (auto r = needs_.schedule_mail(account); !r) log::note("schedule_mail failed", r.error());
  if (auto r = owner_.changed({account}, {}, Changed{.list = true}); !r) log::note("change not announced", r.error());
  ask.reply.send(orvel_store::repl::RelayAck{send.mid, taken->state});
}

}  // namespace orvel_engine::worker
