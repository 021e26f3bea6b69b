// Stand-ins until the sign-in and download facts are derived: nothing known.

#include "orvel_engine/read/mail_facts.hpp"
#include "orvel_engine/read/meta.hpp"

namespace orvel_engine::read {

orvel_core::Result<std::optional<orvel_api::list::SignInFacts>, orvel_api::fault::Fault> newest_signin(
    orvel_store::Store&, const orvel_api::list::Key&, std::int64_t) {
  return std::optional<orvel_api::list::SignInFacts>{};
}

orvel_api::accounts::HistoryActivity history_activity(const orvel_api::accounts::SyncState&,
                                                      std::optional<std::int64_t>, std::optional<std::string>,
                                                      bool, const std::optional<orvel_source::download::Observation>&) {
  return {};
}

std::optional<orvel_api::accounts::BackfillEta> gmail_eta(Meta&, std::string_view, bool, std::uint64_t,
                                                          std::optional<std::uint64_t>) {
  return std::nullopt;
}

void forget_pace(Meta& meta, std::string_view account) {
  auto pace = meta.pace.lock();
  if (auto it = pace->find(account); it != pace->end()) pace->erase(it);
}

}  // namespace orvel_engine::read
