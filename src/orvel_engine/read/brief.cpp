#include "orvel_engine/read/brief.hpp"

#include <utility>

#include "orvel_engine/read/impostor.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_store/knowing/know.hpp"
#include "orvel_store/knowing/knowledge.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/text.hpp"

namespace orvel_engine::knowing {

namespace {

using orvel_api::fault::Fault;

const std::vector<std::string>& own_addresses(orvel_store::Store& store, OwnAddresses& own,
                                              std::string_view account) {
  if (auto it = own.find(account); it != own.end()) return it->second;
  std::vector<std::string> list;
  if (auto ids = store.account_book().identities(account))
    for (auto& id : *ids) list.push_back(std::move(id.address));
  if (auto address = store.reader_reads().own_address(account); address && *address) list.push_back(std::move(**address));
  return own.emplace(std::string(account), std::move(list)).first->second;
}

// Named from the sender's name and address when the address is known;
// without one the stored name is all there is, shown as it is.
orvel_api::know::Named named(orvel_store::know::Named item) {
  std::string who;
  if (!item.address.empty()) {
    who = orvel_store::text::best_name(item.name.value_or(""), item.address);
  } else if (item.name) {
    who = std::move(*item.name);
  }
  return {std::move(item.key), std::move(who), std::move(item.subject), item.at_ms};
}

std::vector<orvel_api::know::Named> named_all(std::vector<orvel_store::know::Named> items) {
  std::vector<orvel_api::know::Named> out;
  out.reserve(items.size());
  for (auto& item : items) out.push_back(named(std::move(item)));
  return out;
}

}  // namespace

bool doubted(orvel_store::Store& store, OwnAddresses& own, std::string_view account, std::string_view message,
             std::string_view name, std::optional<std::string_view> address, std::string_view preview) {
  const std::vector<std::string>& mine = own_addresses(store, own, account);
  orvel_api::mail::Header header;
  header.id = std::string(message);
  auto cleaned = orvel_store::text::clean_name(name, address);
  header.from.name = cleaned ? std::move(*cleaned) : std::string(name);
  if (address) header.from.address = std::string(*address);
  // Whether it is list mail; a failed read counts as none.
  if (auto means = store.mail_facts().unsubscribe(account, message); means) header.unsubscribe = std::move(*means);
  header.preview = std::string(preview);
  return impostor::check(store, account, header, name, mine).has_value();
}

orvel_core::Result<orvel_api::know::KnowAnswer, Fault> morning(orvel_store::Store& store, std::int64_t since_ms,
                                                               const orvel_core::time::LocalClock& clock) {
  const std::int64_t now = clock.now_ms;
  const std::int64_t today = clock.start_of_day(now);
  const std::int64_t tomorrow = clock.day_start(now, 1);
  OwnAddresses own;
  const orvel_store::know::Doubt doubt{[&](std::string_view account, std::string_view message, std::string_view name,
                                           std::optional<std::string_view> address, std::string_view preview) {
    return doubted(store, own, account, message, name, address, preview);
  }};
  auto brief = store.knowledge().morning(since_ms, today, tomorrow, now, doubt);
  if (!brief) return orvel_core::Err(orvel_store::to_fault(brief.error()));
  orvel_api::know::Morning out;
  out.overnight = named_all(std::move(brief->overnight));
  out.overnight_total = brief->overnight_total;
  out.today = named_all(std::move(brief->today));
  out.back = named_all(std::move(brief->back));
  out.waiting = named_all(std::move(brief->waiting));
  out.waiting_total = brief->waiting_total;
  return orvel_api::know::KnowAnswer(orvel_api::know::KnowAnswer::Morning{std::move(out)});
}

}  // namespace orvel_engine::knowing
