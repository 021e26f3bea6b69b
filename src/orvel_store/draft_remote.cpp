// Reading a draft's server-copy record.

#include "orvel_store/draft_remote.hpp"

#include <tuple>

namespace orvel_store::draft_remote {

Result<std::optional<DraftRemote>> read(Store& store, std::string_view id) {
  auto st = store.connection().prepare(
      "SELECT a,server,entry,mid,saved_rev,saved_ms,state,remote_ms,attempt,next_ms,reason,force,other,marker "
      "FROM draft_remote WHERE id=?1");
  if (!st) return Err(std::move(st).error());
  if (auto b = st->bind_all(id); !b) return Err(std::move(b).error());
  auto has = st->step();
  if (!has) return Err(std::move(has).error());
  if (!*has) return std::optional<DraftRemote>{};
  using Text = std::optional<std::string>;
  using Ms = std::optional<std::int64_t>;
  auto row = st->row<std::string, Text, Text, Text, std::int64_t, Ms, std::string, Ms, std::int64_t, Ms, Text, bool,
                     Text, Text>();
  if (!row) return Err(std::move(row).error());
  return std::apply([](auto&&... column) { return std::optional<DraftRemote>{DraftRemote{std::move(column)...}}; },
                    std::move(*row));
}

}  // namespace orvel_store::draft_remote
