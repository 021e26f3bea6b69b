#pragma once

// Bodies held warm: what body warming reads ahead and may take back. A warm
// body is an ordinary stored body with a google_warm row beside it; dropping
// the row (pinning) keeps the body, trimming gives the body up as well.
// Owner's writable store; each operation is one statement or one transaction.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_store/store.hpp"

namespace orvel_store {

// Conversations considered per warming pass.
inline constexpr std::size_t kWarmThreads = 20;

// Up to 20 conversations of the account worth warming: those of `scope`,
// then of "@inboxes", then of "@starred"; in that order of scope, unread
// first, newest first, then by id.
Result<std::vector<std::string>> warm_threads(Store& store, std::string_view account, std::string_view scope);

// (warm bodies, their bytes) of the account.
Result<std::pair<std::uint64_t, std::uint64_t>> warm_usage(Store& store, std::string_view account);

// Gives up the warm bodies and size deferrals of every conversation not in
// `keep`, in one transaction: each of their messages holds only the Gmail
// placeholder part again, to be fetched anew. Answers the conversations
// whose warm bodies were given up.
Result<std::vector<std::string>> trim_google_warm(Store& store, std::string_view account,
                                                  const std::vector<std::string>& keep);

// Messages deferred for size whose recorded cap is at least `cap`: they
// cannot fit a read of `cap` bytes.
Result<std::set<std::string, std::less<>>> size_deferred(Store& store, std::string_view account, std::uint64_t cap);

// Messages of the conversation with a body part still to fetch, unread
// first, newest first, at most `limit`.
Result<std::vector<std::string>> missing_google_bodies(Store& store, std::string_view account,
                                                       std::string_view conversation, std::uint64_t limit);

// The same for each of `conversations` in one read: every conversation
// given, in that order, with its messages as missing_google_bodies answers
// them (an empty list when none is missing).
Result<std::vector<std::pair<std::string, std::vector<std::string>>>> missing_google_bodies_in(
    Store& store, std::string_view account, const std::vector<std::string>& conversations, std::uint64_t limit);

// The first of those, or none.
Result<std::optional<std::string>> next_google_body(Store& store, std::string_view account,
                                                    std::string_view conversation);

// The conversation's warm bodies become ordinary ones; how many there were.
Result<std::uint64_t> pin_google_thread(Store& store, std::string_view account, std::string_view conversation);

}  // namespace orvel_store
