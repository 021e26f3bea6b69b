// Reading a draft's server-copy record.

#include "orvel_store/sending/draft_remote.hpp"

#include <tuple>

#include "orvel_store/sending/outbox.hpp"

namespace orvel_store {

using draft_remote::DraftRemote;

Result<std::optional<DraftRemote>> sending::Outbox::draft_remote(std::string_view id) {
  ORVEL_TRY_ASSIGN(auto st, conn_.prepare("SELECT "
                                          "a,server,entry,mid,saved_rev,saved_ms,state,remote_"
                                          "ms,attempt,next_ms,reason,force,other,marker "
                                          "FROM draft_remote WHERE id=?1"));
  ORVEL_TRY(st.bind_all(id));
  ORVEL_TRY_ASSIGN(auto has, st.step());
  if (!has) return std::optional<DraftRemote>{};
  using Text = std::optional<std::string>;
  using Ms = std::optional<std::int64_t>;
  ORVEL_TRY_ASSIGN(auto row, (st.row<std::string, Text, Text, Text, std::int64_t, Ms, std::string,
                                     Ms, std::int64_t, Ms, Text, bool, Text, Text>()));
  return std::apply(
      [](auto&&... column) {
        return std::optional<DraftRemote>{DraftRemote{std::move(column)...}};
      },
      std::move(row));
}

}  // namespace orvel_store
