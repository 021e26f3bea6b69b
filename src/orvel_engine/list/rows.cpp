#include "orvel_engine/list/rows.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "orvel_store/error.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/projection/tallies.hpp"
#include "orvel_store/text.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"

namespace orvel_engine::list {

namespace {

// The newest conversations a stack row names its senders from.
constexpr std::uint64_t kStackHeads = 6;

std::string own_address(std::string_view address) {
  return orvel_text::ascii_lower(orvel_text::trim_white_space(address));
}

}  // namespace

orvel_api::list::Row heading(std::string_view text) {
  return orvel_api::list::Row::Heading{"h:" + std::string(text), std::string(text), 0};
}

orvel_api::list::Row day_heading(const Bucket& bucket, std::uint64_t count) {
  return orvel_api::list::Row::Heading{"h:" + std::to_string(bucket.end), bucket.label, count};
}

orvel_core::Result<orvel_api::list::Stack, Fault> stack(
    orvel_store::Store& store, const orvel_store::projection::ListScope& scope, const Group& group,
    bool archivable) {
  if (group.facets.empty()) return orvel_core::Err(Fault(Fault::Invalid{}));
  const std::string& kind = group.facets.begin()->kind;
  auto heads = store.read_model().top_cards(scope, kind, kStackHeads);
  if (!heads) return orvel_core::Err(orvel_store::to_fault(heads.error()));
  if (heads->empty()) return orvel_core::Err(Fault(Fault::Stale{}));

  std::vector<std::string> names;
  for (const auto& head : *heads) {
    std::string name = orvel_store::text::best_name(
        head.author, head.endpoint ? std::optional<std::string_view>(*head.endpoint) : std::nullopt);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  std::vector<std::string> senders;
  if (names.size() > 5) {
    senders = std::move(names);
  } else if (heads->size() < group.count.total) {
    // Few distinct names among the newest: name the stack's distinct authors.
    auto authors = store.read_model().stack_senders(scope, kind);
    if (!authors) return orvel_core::Err(orvel_store::to_fault(authors.error()));
    for (const auto& author : *authors) {
      std::string name = orvel_store::text::best_name(author, std::nullopt);
      if (senders.empty() || senders.back() != name) senders.push_back(std::move(name));
    }
  } else {
    senders = std::move(names);
  }

  orvel_api::list::Stack out;
  out.id = group.spec->id;
  out.name = group.spec->title;
  out.count = group.count;
  out.senders = std::move(senders);
  out.newest = heads->front().date;
  out.archivable = archivable;
  return out;
}

orvel_core::Result<Owners, Fault> owners(orvel_store::Store& store,
                                         const std::vector<orvel_api::mail::AccountInfo>& accounts) {
  Owners out;
  for (const auto& account : accounts) {
    auto& own = out[account.id];
    if (account.address) own.insert(own_address(*account.address));
    auto identities = store.read_model().identity_addresses(account.id);
    if (!identities) return orvel_core::Err(orvel_store::to_fault(identities.error()));
    for (const auto& address : *identities) own.insert(own_address(address));
  }
  return out;
}

}  // namespace orvel_engine::list
