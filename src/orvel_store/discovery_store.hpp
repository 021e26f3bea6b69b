#pragma once

// What the owner writes when a sync task reports a fresh discovery of an
// account: folders the server no longer lists, the server's capability text,
// the send-as aliases, and the account's mailboxes as the owner compares them
// before and after.
//
// Every writing function runs on the owner's writable store, one call at a time.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_source/account_records.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

namespace google {
// Replaces the account's send-as aliases (and their signatures) with
// `aliases`, stamps the refresh with `now_ms` and notes the addresses as
// seen. Runs inside the caller's open transaction on `conn`; two aliases
// whose addresses differ only in ASCII case fail it.
Result<void> replace_aliases(Connection& conn, std::string_view account,
                             const std::vector<orvel_source::SendAs>& aliases, std::int64_t now_ms);
}  // namespace google

namespace owner_services {

// One mailbox as the owner compares it: (id, name, role).
using MailboxTexts = std::array<std::string, 3>;

// The account's own mailboxes in id order.
Result<std::vector<MailboxTexts>> account_mailboxes(Store& store, std::string_view account);

// Forgets the account's folder collections (ids beginning with the account
// id and ":box:") that are not in `keep`, with their messages, locations,
// memberships and sync checkpoint; the number forgotten. Each folder is its
// own step: a failure leaves the folders before it forgotten. Messages that
// belong to a longer-named folder under the forgotten one stay.
Result<std::int64_t> forget_folders(Store& store, std::string_view account,
                                    const std::vector<std::string>& keep);

// Stores `caps` as the IMAP account's server capabilities; whether the stored
// text changed (false for an unknown account).
Result<bool> update_caps(Store& store, std::string_view account, std::string_view caps);

// replace_aliases in a transaction of its own, published.
Result<void> save_aliases(Store& store, std::string_view account,
                          const std::vector<orvel_source::SendAs>& aliases, std::int64_t now_ms);

}  // namespace owner_services
}  // namespace orvel_store
