#pragma once

// The read of what the profile holds of an IMAP account (the rows of
// AccountBook::known) handed to its taker row by row, so that a session can
// build its own tables straight from the store's bytes.

#include <optional>
#include <string_view>

#include "orvel_store/sql.hpp"

namespace orvel_store::accounts {

// Takes the rows one by one. The views are the store's own bytes and last
// only for the call.
class KnownSink {
 public:
  virtual void row(std::string_view place, std::string_view id, bool unread, bool starred,
                   std::optional<std::string_view> entry) = 0;

 protected:
  ~KnownSink() = default;
};

// The rows of AccountBook::known, in its order and with its failures, read
// on `conn` and handed to `sink` as they come.
Result<void> read_known(Connection& conn, std::string_view account, KnownSink& sink);

}  // namespace orvel_store::accounts
