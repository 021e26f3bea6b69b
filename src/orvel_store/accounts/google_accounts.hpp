#pragma once

// The Google account store's rules that run inside another write's
// transaction: whether two texts name the same Gmail mailbox, ending an
// account's unfinished writes when its write grant ends, and marking the
// labels the provider no longer lists as retired.

#include <string>
#include <string_view>

#include "orvel_store/store.hpp"

namespace orvel_source {
struct Discovery;
}

namespace orvel_store::google {

// The text a Gmail mailbox is compared by: trimmed, ASCII letters small;
// at gmail.com or googlemail.com the local part without dots and without a
// "+" suffix, at gmail.com.
std::string google_mailbox(std::string_view text);
// Whether the two texts name the same Gmail mailbox.
bool same_google_address(std::string_view a, std::string_view b);

// Stops the account's held sends, marks the conversations of its unfinished
// write jobs dirty and ends those jobs. Inside the caller's transaction.
Result<void> cancel_pending_google_writes(Store& store, std::string_view account);

// Marks every collection of the account that the discovery does not list as
// a retired label, and unmarks those it lists again. Inside the caller's
// transaction, after the discovery's collections were registered.
Result<void> catalog_labels(Connection& conn, const orvel_source::Discovery& discovery);

}  // namespace orvel_store::google
