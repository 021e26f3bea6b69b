// Columns that later builds added to the IMAP account records.

#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_store {

Result<void> schema::Steps::init_oauth() {
  for (auto [column, declaration] : {std::pair{"oauth", "TEXT"}, std::pair{"public_only", "INTEGER"}}) {
    ORVEL_TRY_ASSIGN(auto exists,
                     conn_.query_one<bool>(
                         "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='imap_accounts')"));
    if (!exists) return {};
    ORVEL_TRY(conn_.add_column_if_missing("imap_accounts", column, declaration));
  }
  return {};
}

}  // namespace orvel_store
