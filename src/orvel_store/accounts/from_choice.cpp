// The identity a message goes out from, and whether an address is gone from
// the account.

#include <algorithm>

#include "orvel_api/mail_card.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_source/account_records.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_store {

Result<bool> accounts::AccountBook::identity_gone(std::string_view account, std::string_view address) {
  ORVEL_TRY_ASSIGN(auto facts, identity_facts(account));
  return std::any_of(facts.begin(), facts.end(), [&](const orvel_api::mail::IdentityFact& f) {
    return f.unusable && f.unusable->str() == "goneFromAccount" && orvel_text::ascii_iequals(f.address, address);
  });
}

Result<orvel_source::SendAs> accounts::AccountBook::select_from(std::string_view account,
                                                                const std::optional<std::string>& from,
                                                                const std::vector<std::string>& recipients) {
  using orvel_source::SendAs;
  ORVEL_TRY_ASSIGN(auto identities, this->identities(account));
  const SendAs* chosen = nullptr;
  if (from) {
    // An unverified match is not passed over for a later one.
    for (const auto& i : identities) {
      if (!orvel_text::ascii_iequals(i.address, *from)) continue;
      if (i.verified) chosen = &i;
      break;
    }
  } else {
    // A reply goes out from the identity it was written to.
    for (const auto& r : recipients) {
      auto address = orvel_mail::email_of(r);
      if (!address) continue;
      for (const auto& i : identities) {
        if (i.verified && orvel_text::ascii_iequals(i.address, *address)) {
          chosen = &i;
          break;
        }
      }
      if (chosen) break;
    }
    if (!chosen) {
      for (const auto& i : identities) {
        if (!i.default_) continue;
        if (i.verified) chosen = &i;
        break;
      }
    }
  }
  if (!chosen) {
    // An address the account once had says so; a failed look leaves the
    // plain refusal.
    if (from) {
      auto gone = identity_gone(account, *from);
      if (gone && *gone) return Err(Error(Error::Invalid{"from gone"}));
    }
    return Err(Error(Error::Invalid{"from not verified"}));
  }
  SendAs out = *chosen;
  if (out.name.empty()) {
    ORVEL_TRY_ASSIGN(auto own, store_.reader_reads().identity(account));
    out.name = orvel_text::ascii_iequals(out.address, own.second) ? own.first : out.address;
  }
  return out;
}

}  // namespace orvel_store
