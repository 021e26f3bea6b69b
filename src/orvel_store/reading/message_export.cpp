// What an export of messages reads of a conversation: its messages in date
// order, its title and each message's date.

#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

Result<std::vector<std::string>> reading::ReaderReads::member_ids(std::string_view account,
                                                                  std::string_view conversation) {
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string>(
                                  "SELECT id FROM entries WHERE a=?1 AND conversation=?2 ORDER BY date_ms,id",
                                  account, conversation)));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (auto& [id] : rows) out.push_back(std::move(id));
  return out;
}

Result<std::optional<std::string>> reading::ReaderReads::conversation_title(
    std::string_view account, std::string_view conversation) {
  return conn_.query_optional<std::string>("SELECT title FROM conversations WHERE a=?1 AND id=?2", account,
                                           conversation);
}

Result<std::optional<std::int64_t>> reading::ReaderReads::entry_date(std::string_view account,
                                                                     std::string_view entry) {
  return conn_.query_optional<std::int64_t>("SELECT date_ms FROM entries WHERE a=?1 AND id=?2", account, entry);
}

}  // namespace orvel_store
