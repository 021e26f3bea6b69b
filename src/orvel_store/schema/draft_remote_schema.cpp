// Table set-up of the drafts store: the state of each draft's copy on the
// mail server.

#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_store {

Result<void> schema::Steps::init_draft_remote() {
  ORVEL_TRY(conn_.batch(R"sql(
CREATE TABLE IF NOT EXISTS draft_remote(id TEXT PRIMARY KEY,a TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,server TEXT,entry TEXT,mid TEXT,saved_rev INTEGER NOT NULL DEFAULT 0,saved_ms INTEGER,state TEXT NOT NULL DEFAULT 'pending',remote_ms INTEGER,attempt INTEGER NOT NULL DEFAULT 0,next_ms INTEGER,reason TEXT,force INTEGER NOT NULL DEFAULT 0)
)sql"));
  ORVEL_TRY(conn_.add_column_if_missing("draft_remote", "other", "TEXT"));
  return conn_.add_column_if_missing("draft_remote", "marker", "TEXT");
}

}  // namespace orvel_store
