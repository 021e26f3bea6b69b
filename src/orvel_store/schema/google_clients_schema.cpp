// Table set-up of the person's own Google OAuth clients, their adoption and
// the offers to revoke an old grant.

#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_store {

Result<void> schema::Steps::init_google_clients() {
  ORVEL_TRY(conn_.batch(R"sql(
CREATE TABLE IF NOT EXISTS google_clients(id TEXT PRIMARY KEY,name TEXT NOT NULL UNIQUE COLLATE NOCASE,hint TEXT NOT NULL,project TEXT NOT NULL,domain TEXT,credential TEXT NOT NULL UNIQUE,host TEXT NOT NULL,added_ms INTEGER NOT NULL,client_id TEXT,UNIQUE(project,hint))
)sql"));
  ORVEL_TRY(conn_.add_column_if_missing("google_clients", "client_id", "TEXT"));
  return conn_.batch(R"sql(
CREATE TABLE IF NOT EXISTS google_adoption(a TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,file TEXT NOT NULL,client TEXT,state TEXT NOT NULL,reason TEXT,tries INTEGER NOT NULL DEFAULT 0,at_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS google_revoke_offer(a TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,credential TEXT NOT NULL,host TEXT NOT NULL,old_config TEXT NOT NULL,at_ms INTEGER NOT NULL);
)sql");
}

}  // namespace orvel_store
