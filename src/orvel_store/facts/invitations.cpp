// Kept invitation answers (their table is made with the identity tables).
// The reply's submission id is kept as written and reported only while that
// submission can still be withdrawn.

#include "orvel_store/facts/invitations.hpp"

#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

Result<std::optional<identity::InviteAnswer>> facts::MailFacts::invite_answer(std::string_view account, std::string_view uid,
                                                                  std::string_view instance) {
  // A profile from before answers were kept has none.
  ORVEL_TRY_ASSIGN(auto kept, conn_.has_object("invite_answer"));
  if (!kept) return std::optional<identity::InviteAnswer>();
  ORVEL_TRY_ASSIGN(auto st, conn_.prepare(
                                "SELECT i.answer,i.at_ms,i.sequence,i.start_ms,i.end_ms,i.location,"
                                "CASE WHEN EXISTS(SELECT 1 FROM submission s WHERE s.id=i.held AND s.state IN ('held','scheduled')) "
                                "THEN i.held END "
                                "FROM invite_answer i WHERE i.a=?1 AND i.uid=?2 AND i.instance=?3"));
  ORVEL_TRY(st.bind_all(account, uid, instance));
  ORVEL_TRY_ASSIGN(auto has, st.step());
  if (!has) return std::optional<identity::InviteAnswer>();
  identity::InviteAnswer a;
  ORVEL_TRY_ASSIGN(a.answer, st.column<std::string>(0));
  ORVEL_TRY_ASSIGN(a.at_ms, st.column<std::int64_t>(1));
  ORVEL_TRY_ASSIGN(a.sequence, st.column<std::int64_t>(2));
  ORVEL_TRY_ASSIGN(a.start_ms, st.column<std::optional<std::int64_t>>(3));
  ORVEL_TRY_ASSIGN(a.end_ms, st.column<std::optional<std::int64_t>>(4));
  ORVEL_TRY_ASSIGN(a.location, st.column<std::string>(5));
  ORVEL_TRY_ASSIGN(a.held, st.column<std::optional<std::int64_t>>(6));
  return std::optional<identity::InviteAnswer>(std::move(a));
}

Result<void> facts::MailFacts::set_invite_answer(std::string_view account, std::string_view uid, std::string_view instance,
                                      const identity::InviteAnswer& answer) {
  ORVEL_TRY(conn_.execute(
      "INSERT OR REPLACE INTO invite_answer(a,uid,instance,answer,at_ms,sequence,start_ms,end_ms,location,held) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
      account, uid, instance, answer.answer, answer.at_ms, answer.sequence, answer.start_ms, answer.end_ms,
      answer.location, answer.held));
  return {};
}

}  // namespace orvel_store
