#include "orvel_store/outbox.hpp"

namespace orvel_store::outbox {

Result<void> assign(Connection& conn, std::string_view account, std::string_view entry,
                    std::string_view field, bool value) {
  Result<std::int64_t> r = std::int64_t{0};
  if (field.starts_with("box:")) {
    const std::string_view box = field.substr(4);
    r = value ? conn.execute(
                    "INSERT OR IGNORE INTO memberships SELECT ?1,?2,?3 WHERE EXISTS(SELECT 1 FROM "
                    "entries WHERE a=?1 AND id=?2) AND EXISTS(SELECT 1 FROM collections WHERE "
                    "a=?1 AND id=?3)",
                    account, entry, box)
              : conn.execute("DELETE FROM memberships WHERE a=?1 AND entry=?2 AND box=?3", account,
                             entry, box);
  } else if (field == "unread") {
    r = conn.execute("UPDATE entries SET unread=?3 WHERE a=?1 AND id=?2", account, entry, value);
  } else if (field == "starred") {
    r = conn.execute("UPDATE entries SET starred=?3 WHERE a=?1 AND id=?2", account, entry, value);
  } else {
    return Err(Error(Error::Invalid{"unknown field"}));
  }
  ORVEL_TRY(r);
  return {};
}

}  // namespace orvel_store::outbox
