// A message's HTML body as received, for readers that look into the markup
// (links of sign-in mail). The stored bytes are handed on as text; readers
// that need valid UTF-8 repair it themselves.

#include <string>

#include "orvel_store/store.hpp"

namespace orvel_store {

Result<std::optional<std::string>> Store::html_original(std::string_view account,
                                                        std::string_view conversation,
                                                        std::string_view entry) {
  using Out = std::optional<std::string>;
  // Larger bodies are refused rather than read into memory.
  constexpr std::int64_t kHtmlLimit = 8388608;
  ORVEL_TRY_ASSIGN(auto st, conn_.prepare(
                                "SELECT length(p.original),p.id FROM parts p WHERE p.a=?1 AND "
                                "p.entry=?3 AND lower(p.mime)='text/html' AND p.filename IS NULL "
                                "AND p.original IS NOT NULL AND EXISTS(SELECT 1 FROM entries e "
                                "WHERE (e.a,e.id,e.conversation)=(?1,?3,?2)) ORDER BY p.id LIMIT 1"));
  ORVEL_TRY(st.bind_all(account, conversation, entry));
  ORVEL_TRY_ASSIGN(auto has, st.step());
  if (!has) return Out{};
  ORVEL_TRY_ASSIGN(auto size, st.column<std::int64_t>(0));
  if (size > kHtmlLimit) return Err(Error::Invalid{"decoded HTML exceeds reader limit"});
  ORVEL_TRY_ASSIGN(auto part, st.column<std::string>(1));
  ORVEL_TRY_ASSIGN(auto bytes, conn_.query_one<std::vector<std::uint8_t>>(
                                   "SELECT original FROM parts WHERE a=?1 AND entry=?2 AND id=?3",
                                   account, entry, part));
  return Out{std::string(bytes.begin(), bytes.end())};
}

}  // namespace orvel_store
