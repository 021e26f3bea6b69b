// Reading through the lead. A follower does not fetch bodies from the
// provider while a lead serves the account: it asks the lead to read the part
// and waits, with a deadline, until the part is stored here by the pages it
// copies from the lead. When the lead fails or is too slow it reads the
// provider itself.

#include "orvel_engine/worker/mesh/follow.hpp"

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/views/views.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;

namespace follow {

Fault peer_fault(const mesh::PeerError& error) {
  return std::visit(
      [](const auto& e) -> Fault {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, mesh::PeerError::Unreachable>) return Fault(Fault::Offline{});
        if constexpr (std::is_same_v<E, mesh::PeerError::Refused>) return Fault(Fault::ServerRefused{});
        if constexpr (std::is_same_v<E, mesh::PeerError::Invalid>) return Fault(Fault::Invalid{});
        return Fault(Fault::Stale{});
      },
      error.v);
}

asio::awaitable<Done> lead_read(std::shared_ptr<mesh::Peers> peers, std::string lead, OpeningKey key,
                                std::string part) {
  auto call = peers->body(lead, key.first.account, key.second, part, 1);
  auto answered = co_await within(std::move(call), kOpeningWait);
  roles::Came::Read read{std::move(key), std::move(answered)};
  co_return Done(Done::Mesh{roles::Came(std::move(read))});
}

}  // namespace follow

Result<void, Fault> MeshMember::read_through_lead(const std::string& lead, const orvel_api::list::Key& key,
                                                  const std::string& message, const std::string& part,
                                                  std::uint64_t reply) {
  auto* rt = task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  roles::Mesh& m = link_.roles;
  const follow::OpeningKey at{key, message};
  follow::Opening opening;
  if (reply != 0) opening.replies.push_back(reply);
  opening.deadline = std::chrono::steady_clock::now() + follow::kOpeningWait;
  m.openings.insert_or_assign(at, std::move(opening));
  owner_.read().content_states.lock()->insert_or_assign(read::ContentKey{key, message},
                                                        orvel_api::reader::ContentState::Loading{});
  ORVEL_TRY(owner_.changed({key.account}, {key}, Changed{.reader = true}));
  ++m.tickets;
  owner_.jobs().spawn(rt->executor(), follow::lead_read(link_.peers(), lead, at, part));
  return {};
}

void MeshMember::drive_opening() {
  roles::Mesh& m = link_.roles;
  std::vector<follow::OpeningKey> keys;
  keys.reserve(m.openings.size());
  for (const auto& [key, opening] : m.openings) keys.push_back(key);
  const auto now = std::chrono::steady_clock::now();
  for (const auto& at : keys) {
    auto it = m.openings.find(at);
    if (it == m.openings.end()) continue;
    const auto& [key, message] = at;
    // A store that cannot say counts as the parts still missing.
    auto missing = owner_.store().reader_reads().missing_parts(key.account, key.id, message);
    if (missing && missing->empty()) {
      std::vector<std::uint64_t> replies = std::move(it->second.replies);
      m.openings.erase(it);
      owner_.read().content_states.lock()->erase(read::ContentKey{key, message});
      if (auto r = owner_.changed({key.account}, {key}, Changed{.list = true, .reader = true}); !r)
        log::note("change not announced", r.error());
      for (std::uint64_t id : replies) owner_.reply(id, Outcome(Answer(Answer::Hydrated{})));
      if (const auto& open = needs_.views().open_reader(); open && open->first == key) {
        if (auto r = needs_.advance_open(key); !r) log::note("advance_open failed", r.error());
      }
      continue;
    }
    if (now >= it->second.deadline) read_direct(at);
  }
}

void MeshMember::read_direct(const follow::OpeningKey& at) {
  roles::Mesh& m = link_.roles;
  auto it = m.openings.find(at);
  if (it == m.openings.end()) return;
  std::vector<std::uint64_t> replies = std::move(it->second.replies);
  m.openings.erase(it);
  const auto& [key, message] = at;
  owner_.read().content_states.lock()->erase(read::ContentKey{key, message});
  if (has_sign_in(key.account)) {
    m.direct.insert(at);
    if (replies.empty()) replies.push_back(0);
    for (std::uint64_t id : replies) {
      auto queued = needs_.queue_body(id, key, message, false);
      if (!queued && id != 0) owner_.reply(id, Outcome(Err(std::move(queued).error())));
    }
    m.direct.erase(at);
    return;
  }
  // This computer cannot reach the provider for the account.
  owner_.read().content_states.lock()->insert_or_assign(
      read::ContentKey{key, message}, orvel_api::reader::ContentState::Failed{Fault(Fault::Offline{})});
  if (auto r = owner_.changed({key.account}, {key}, Changed{.reader = true}); !r)
    log::note("change not announced", r.error());
  for (std::uint64_t id : replies) owner_.reply(id, Outcome(Err(Fault(Fault::Offline{}))));
}

void MeshMember::came(roles::Came came) {
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, roles::Came::Page>) {
          page_came(std::move(c));
        } else if constexpr (std::is_same_v<C, roles::Came::File>) {
          file_came(std::move(c));
        } else if constexpr (std::is_same_v<C, roles::Came::Read>) {
          // A lead that answered leaves the opening waiting for the part to
          // arrive; one that failed is read around at once.
          if (!c.result && link_.roles.openings.contains(c.key)) read_direct(c.key);
        } else if constexpr (std::is_same_v<C, roles::Came::Relay>) {
          needs_.drafts().relay_came(c);
        } else if constexpr (std::is_same_v<C, roles::Came::Saved>) {
          saved_came(c);
        } else if constexpr (std::is_same_v<C, roles::Came::Fetched>) {
          fetched_came(c);
        } else if constexpr (std::is_same_v<C, roles::Came::Hand>) {
          hand_came(std::move(c));
        } else if constexpr (std::is_same_v<C, roles::Came::Reach>) {
          reach_came(c);
        } else if constexpr (std::is_same_v<C, roles::Came::Probe>) {
          probe_came(std::move(c));
        }
      },
      came.v);
  roles_tick();
}

}  // namespace orvel_engine::worker
