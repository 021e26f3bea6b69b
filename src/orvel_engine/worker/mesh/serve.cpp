// The lead's half of following: the pages it builds for its followers, the
// page requests it holds until the account's feed has news, the head of an
// account's feed, and the parts of messages it gives from its store or
// fetches first. Owner thread; the part waits are spawned tasks that only
// carry their answer back.

#include <fstream>
#include <iterator>

#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/queries/queries.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/repl/replication.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::worker {

using orvel_core::Err;
using orvel_core::Result;
using orvel_store::repl::Page;
using roles::LeadState;

Result<Page, Fault> MeshMember::page_now(const std::string& account, std::uint64_t after,
                                         const std::optional<std::string>& resume, std::uint64_t limit) {
  const orvel_store::repl::SkipBody keep_all = [](std::string_view, std::string_view) { return false; };
  auto page = owner_.store().repl().page(account, after, resume, static_cast<std::size_t>(limit), keep_all);
  if (!page) return Err(orvel_store::to_fault(page.error()));
  roles::Mesh& m = link_.roles;
  if (auto found = m.sides.find(account); found != m.sides.end()) {
    roles::Side& side = found->second;
    side.head = page->head;
    // A lead that gave the account up serves its last pages as caught up.
    page->caught_up = side.caught_up || std::holds_alternative<LeadState::Released>(side.lead.v);
  }
  return std::move(*page);
}

void MeshMember::feed_held() {
  roles::Mesh& m = link_.roles;
  if (m.held.empty()) return;
  auto read = owner_.store().read_model().version();
  const std::int64_t version = read ? static_cast<std::int64_t>(*read) : 0;
  const bool moved = std::exchange(m.held_version, version) != version;
  const Instant now = std::chrono::steady_clock::now();
  const auto leading = [&](const std::string& account) {
    const roles::Side* side = m.side(account);
    return side && std::holds_alternative<LeadState::Leading>(side->lead.v);
  };
  if (!moved && std::ranges::none_of(m.held, [&](const follow::Held& h) {
        return h.deadline <= now || !leading(h.account);
      }))
    return;

  std::vector<follow::Held> taken = std::exchange(m.held, {});
  for (auto& h : taken) {
    if (h.reply.is_closed()) continue;
    const roles::Side* side = m.side(h.account);
    const bool serves = side && (std::holds_alternative<LeadState::Leading>(side->lead.v) ||
                                 std::holds_alternative<LeadState::Released>(side->lead.v));
    if (!serves) {
      h.reply.send(Err(Fault(Fault::Stale{})));
      continue;
    }
    auto page = page_now(h.account, h.after, h.resume, h.limit);
    if (page && (follow::empty_page(*page) || !page->caught_up) && now < h.deadline && leading(h.account)) {
      m.held.push_back(std::move(h));
      continue;
    }
    h.reply.send(std::move(page));
  }
}

std::uint64_t MeshMember::feed_head(const std::string& account) {
  const roles::Side* side = link_.roles.side(account);
  const std::uint64_t head = side ? side->head : 0;
  const orvel_store::repl::SkipBody skip_all = [](std::string_view, std::string_view) { return true; };
  auto page = owner_.store().repl().page(account, head == 0 ? 1 : head, std::nullopt, 1, skip_all);
  return page ? page->head : head;
}

Result<std::optional<std::vector<std::uint8_t>>, Fault> MeshMember::part_here(const std::string& account,
                                                                              const std::string& message,
                                                                              const std::string& part) {
  auto reads = owner_.store().reader_reads();
  auto conversation = reads.entry_conversation(account, message);
  if (!conversation) return Err(orvel_store::to_fault(conversation.error()));
  auto date = reads.entry_date(account, message);
  if (!date) return Err(orvel_store::to_fault(date.error()));
  if (!*conversation || !*date) return std::optional<std::vector<std::uint8_t>>{};
  // The entries from the message's date on: the message is among the first
  // unless many share its date, and then its id is after theirs.
  std::optional<std::pair<std::int64_t, std::string>> after{std::in_place, **date, std::string()};
  for (;;) {
    auto entries = owner_.store().queries().reader(account, **conversation, after, 32);
    if (!entries) return Err(orvel_store::to_fault(entries.error()));
    for (auto& entry : *entries) {
      if (entry.date_ms != **date) return std::optional<std::vector<std::uint8_t>>{};
      if (entry.id != message) continue;
      for (auto& view : entry.parts)
        if (view.id == part) return std::move(view.original);
      return std::optional<std::vector<std::uint8_t>>{};
    }
    if (entries->size() < 32) return std::optional<std::vector<std::uint8_t>>{};
    after.emplace(entries->back().date_ms, entries->back().id);
  }
}

void MeshMember::saved_came(roles::Came::Saved& saved) {
  if (!saved.outcome) {
    saved.reply->send(Err(std::move(saved.outcome).error()));
    return;
  }
  std::ifstream in(*saved.outcome, std::ios::binary);
  std::vector<std::uint8_t> bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad()) {
    saved.reply->send(Err(Fault(Fault::Storage{})));
    return;
  }
  saved.reply->send(std::move(bytes));
}

void MeshMember::fetched_came(roles::Came::Fetched& fetched) {
  if (!fetched.outcome) {
    fetched.reply->send(Err(std::move(fetched.outcome).error()));
    return;
  }
  auto here = part_here(fetched.account, fetched.message, fetched.part);
  if (!here) {
    fetched.reply->send(Err(std::move(here).error()));
    return;
  }
  if (!*here) {
    fetched.reply->send(Err(Fault(Fault::Stale{})));
    return;
  }
  fetched.reply->send(std::move(**here));
}

}  // namespace orvel_engine::worker
