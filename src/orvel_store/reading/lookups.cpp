// Small reads about single messages, single conversations and pending
// changes; each keyed by account and message or conversation.

#include <string>

#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/reading/reader_reads.hpp"

namespace orvel_store {

namespace {
// The body parts one read of a message fetches. Each is a command of its
// own, and for each the server goes through the whole message again: a
// message of a hundred thousand text parts held its opening for seconds
// when every part its structure lists (up to 512) was fetched at once.
// The parts the reader shows come first; the rest follow on a later read.
constexpr std::int64_t kPartsPerRead = 32;
}  // namespace

Result<std::optional<std::uint32_t>> reading::ReaderReads::message_size(std::string_view account,
                                                                        std::string_view entry) {
  ORVEL_TRY_ASSIGN(auto size, conn_.query_optional<std::optional<std::uint32_t>>(
                                  "SELECT size_estimate FROM entries WHERE a=?1 AND id=?2",
                                  account, entry));
  if (!size) return std::optional<std::uint32_t>{};
  return *size;
}

Result<std::vector<std::string>> reading::ReaderReads::missing_parts(std::string_view account,
                                                                     std::string_view conversation,
                                                                     std::string_view entry) {
  ORVEL_TRY_ASSIGN(auto known,
                   conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM entries WHERE a=?1 AND "
                                         "conversation=?2 AND id=?3)",
                                         account, conversation, entry));
  if (!known) return Err(Error::Invalid{"message not in conversation"});
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string>(
                                  "SELECT id FROM parts WHERE a=?1 AND entry=?2 AND filename IS "
                                  "NULL AND downloadable AND original IS NULL ORDER BY "
                                  "mime='text/plain' DESC,id COLLATE section LIMIT ?3",
                                  account, entry, kPartsPerRead)));
  std::vector<std::string> out;
  for (auto& [id] : rows) out.push_back(std::move(id));
  return out;
}

Result<std::int64_t> reading::ReaderReads::missing_in_conversation(std::string_view account,
                                                                   std::string_view conversation) {
  return conn_.query_one<std::int64_t>(
      "SELECT count(DISTINCT p.entry) FROM parts p JOIN entries e ON e.a=p.a AND e.id=p.entry "
      "WHERE e.a=?1 AND e.conversation=?2 AND p.filename IS NULL AND p.downloadable AND "
      "p.original IS NULL",
      account, conversation);
}

}  // namespace orvel_store
