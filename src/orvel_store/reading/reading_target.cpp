// Which inbox conversation a timed open of an account reads.

#include <optional>
#include <string>

#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

Result<std::optional<std::string>> reading::ReaderReads::reading_target(std::string_view account,
                                                                        bool only_unfetched) {
  return conn_.query_optional<std::string>(
      "SELECT s.id FROM scope_slot s WHERE s.a=?1 AND s.scope='@inboxes' AND (NOT ?2 OR "
      "EXISTS(SELECT 1 FROM entries e JOIN parts p ON (p.a,p.entry)=(e.a,e.id) WHERE e.a=s.a AND "
      "e.conversation=s.id AND p.downloadable AND p.original IS NULL)) ORDER BY s.u DESC,s.date "
      "DESC,s.id LIMIT 1",
      account, only_unfetched ? 1 : 0);
}

}  // namespace orvel_store
