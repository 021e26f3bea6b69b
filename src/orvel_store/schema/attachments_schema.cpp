// Table set-up of the attachment cache index and of the facts read from
// saved files; run at the engine's start.

#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_store {

Result<void> schema::Steps::init_attachments() {
  ORVEL_TRY(conn_.batch(R"sql(
CREATE TABLE IF NOT EXISTS attachment_cache(a TEXT,entry TEXT,part TEXT,file TEXT NOT NULL,bytes INTEGER NOT NULL,detected TEXT,used_ms INTEGER NOT NULL,PRIMARY KEY(a,entry,part),FOREIGN KEY(a,entry) REFERENCES entries(a,id) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS file_facts(a TEXT,entry TEXT,part TEXT,kind TEXT NOT NULL,facts TEXT NOT NULL,PRIMARY KEY(a,entry,part,kind),FOREIGN KEY(a,entry) REFERENCES entries(a,id) ON DELETE CASCADE);
)sql"));
  // The file finder names multipart/mixed messages without stored files by
  // account; the signals table comes with the submission tables.
  ORVEL_TRY_ASSIGN(auto signals, conn_.has_object("mail_signals"));
  if (!signals) return {};
  return conn_.batch("CREATE INDEX IF NOT EXISTS mixed_mail ON mail_signals(a,entry) WHERE bits&128");
}

}  // namespace orvel_store
