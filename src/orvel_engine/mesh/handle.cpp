#include "orvel_engine/mesh/handle.hpp"

namespace orvel_engine::mesh {


Sleeps::Sleeps() : tx_(orvel_core::task::watch<uint64_t>(0).first) {}

bool Sleeps::add_one() {
  // Only the owner thread adds, so reading and writing back loses nothing.
  return tx_.send(tx_.borrow() + 1);
}

uint64_t Sleeps::count() const { return tx_.borrow(); }

orvel_core::task::WatchReceiver<uint64_t> Sleeps::subscribe() const { return tx_.subscribe(); }

std::map<Told::HeardKey, Heard> Told::heard() const {
  return *heard_.lock();
}

void Told::hear(Claim claim) {
  HeardKey key{claim.account, claim.server};
  const auto now = std::chrono::steady_clock::now();
  // The claim heard last wins, whatever its term or sequence.
  heard_.lock()->insert_or_assign(std::move(key), Heard{std::move(claim), now});
}

std::vector<Claim> Told::claims() const {
  return *claims_.lock();
}

void Told::set_claims(std::vector<Claim> claims) {
  *claims_.lock() = std::move(claims);
}

orvel_api::mesh::MeshView Told::view() const {
  return *view_.lock();
}

void Told::set_view(orvel_api::mesh::MeshView view) {
  *view_.lock() = std::move(view);
}

std::map<std::string, std::string> Told::mailboxes() const {
  return *mailboxes_.lock();
}

void Told::set_mailbox(std::string account, std::optional<std::string> key) {
  auto mailboxes = mailboxes_.lock();
  if (key) mailboxes->insert_or_assign(std::move(account), std::move(*key));
  else mailboxes->erase(account);
}

MeshHandle::MeshHandle(std::shared_ptr<Told> told, std::optional<Asks> asks)
    : asks_(std::move(asks)), told_(std::move(told)) {}

void MeshHandle::notify(Ask ask) const {
  if (!asks_) return;
  // A full queue or a gone owner loses the notification: nobody waits for it.
  (void)asks_->try_send(std::move(ask));
}

void MeshHandle::back() const { notify(Ask::Back{}); }
void MeshHandle::changed() const { notify(Ask::Changed{}); }
void MeshHandle::joining() const { notify(Ask::Joining{}); }
void MeshHandle::restored() const { notify(Ask::Restored{}); }
void MeshHandle::may_sleep() const { notify(Ask::MaySleep{}); }

void MeshHandle::heard(Claim claim) const {
  if (!asks_) return;
  told_->hear(std::move(claim));
  changed();
}

orvel_api::mesh::MeshView MeshHandle::view() const { return told_->view(); }

std::vector<Claim> MeshHandle::claims() const { return told_->claims(); }

std::vector<std::pair<std::string, std::string>> MeshHandle::mailboxes() const {
  auto map = told_->mailboxes();
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(map.size());
  for (auto& [account, key] : map) out.emplace_back(account, std::move(key));
  return out;
}

orvel_core::task::WatchReceiver<uint64_t> MeshHandle::sleeps() const { return told_->sleeps().subscribe(); }

MeshHandle::Answer<orvel_store::repl::Page> MeshHandle::page(std::string_view account, uint64_t after,
                                                             std::optional<std::string> seed,
                                                             std::chrono::nanoseconds wait, uint64_t limit) const {
  return ask<orvel_store::repl::Page>(
      [&](Reply<orvel_store::repl::Page> reply) {
        return Ask(Ask::Page{std::string(account), std::move(seed), std::move(reply), after, limit, wait});
      });
}

MeshHandle::Answer<std::vector<uint8_t>> MeshHandle::body(std::string_view account, std::string_view entry,
                                                          std::string_view part, uint8_t opened) const {
  return ask<std::vector<uint8_t>>([&](Reply<std::vector<uint8_t>> reply) {
    return Ask(Ask::Body{std::string(account), std::string(entry), std::string(part), std::move(reply), opened});
  });
}

MeshHandle::Answer<std::vector<int64_t>> MeshHandle::accept_jobs(
    std::string_view from, std::string_view account, std::vector<orvel_store::repl::HandedJob> jobs) const {
  return ask<std::vector<int64_t>>([&](Reply<std::vector<int64_t>> reply) {
    return Ask(Ask::AcceptJobs{std::string(from), std::string(account), std::move(jobs), std::move(reply)});
  });
}

MeshHandle::Answer<orvel_store::repl::RelayAck> MeshHandle::accept_send(std::string_view from,
                                                                        orvel_store::repl::RelayedSend send) const {
  return ask<orvel_store::repl::RelayAck>([&](Reply<orvel_store::repl::RelayAck> reply) {
    return Ask(Ask::AcceptSend{std::string(from),
                               std::make_unique<orvel_store::repl::RelayedSend>(std::move(send)), std::move(reply)});
  });
}

}  // namespace orvel_engine::mesh
