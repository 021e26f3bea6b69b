// Columns that later builds added to the IMAP account records.

#include "orvel_store/store.hpp"

namespace orvel_store {

Result<void> Store::init_oauth() {
  for (auto [column, declaration] : {std::pair{"oauth", "TEXT"}, std::pair{"public_only", "INTEGER"}}) {
    auto exists = conn_.query_one<bool>(
        "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='imap_accounts')");
    if (!exists) return Err(std::move(exists).error());
    if (!*exists) return {};
    if (auto r = conn_.add_column_if_missing("imap_accounts", column, declaration); !r) return r;
  }
  return {};
}

}  // namespace orvel_store
