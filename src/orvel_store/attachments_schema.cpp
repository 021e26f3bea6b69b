// Table set-up of the attachment cache index; run at the engine's start.

#include "orvel_store/store.hpp"

namespace orvel_store {

Result<void> Store::init_attachments() {
  return conn_.batch(R"sql(
CREATE TABLE IF NOT EXISTS attachment_cache(a TEXT,entry TEXT,part TEXT,file TEXT NOT NULL,bytes INTEGER NOT NULL,detected TEXT,used_ms INTEGER NOT NULL,PRIMARY KEY(a,entry,part),FOREIGN KEY(a,entry) REFERENCES entries(a,id) ON DELETE CASCADE);
)sql");
}

}  // namespace orvel_store
