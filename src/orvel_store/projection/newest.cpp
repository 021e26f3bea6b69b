// A conversation's newest message as the list's reading pane shows it.

#include <string>

#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {

Result<std::optional<projection::NewestMessage>> projection::ReadModel::newest_message(
    std::string_view account, std::string_view conversation) {
  using Out = std::optional<projection::NewestMessage>;
  ORVEL_TRY_ASSIGN(auto id, conn_.query_one<std::optional<std::string>>(
                                "SELECT " + projection::newest("?1,?2", "e.id"), account,
                                conversation));
  if (!id) return Out{};
  projection::NewestMessage out;
  out.id = std::move(*id);
  {
    ORVEL_TRY_ASSIGN(auto st, conn_.prepare(
                                  "SELECT author,endpoint,coalesce(nullif(preview,''),(SELECT text "
                                  "FROM imap_snippet WHERE (a,entry)=(entries.a,entries.id)),'') "
                                  "FROM entries WHERE a=?1 AND id=?2"));
    ORVEL_TRY(st.bind_all(account, out.id));
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) return Out{};
    ORVEL_TRY_ASSIGN(out.from, projection::person(st));
    ORVEL_TRY_ASSIGN(out.preview, st.column<std::string>(2));
  }
  ORVEL_TRY_ASSIGN(auto text, conn_.query_optional<std::optional<std::string>>(
                                  "SELECT substr(readable,1,65536) FROM parts WHERE a=?1 AND "
                                  "entry=?2 AND filename IS NULL ORDER BY mime='text/plain' "
                                  "DESC,id COLLATE section LIMIT 1",
                                  account, out.id));
  if (text) out.text = std::move(*text);
  ORVEL_TRY_ASSIGN(out.unsubscribe, store_.mail_facts().unsubscribe(account, out.id));
  return Out{std::move(out)};
}

}  // namespace orvel_store
