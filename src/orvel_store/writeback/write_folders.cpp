// The folders of an IMAP account whose flags the write-back may change, as
// the account's server last listed them.

#include <string>
#include <utility>
#include <vector>

#include "orvel_source/account_records.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_store {

using orvel_source::WritableFolder;

Result<std::vector<WritableFolder>> writeback::WriteBack::flag_folders(std::string_view account) {
  ORVEL_TRY_ASSIGN(
      auto st,
      conn_.prepare(
          "SELECT f.box,f.flags,f.star FROM write_folder f WHERE f.a=?1 AND EXISTS(SELECT 1 FROM "
          "collections c WHERE c.a=f.a AND c.id=f.box) ORDER BY f.box"));
  ORVEL_TRY(st.bind_all(account));
  std::vector<WritableFolder> folders;
  for (;;) {
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) break;
    ORVEL_TRY_ASSIGN(auto row, (st.row<std::string, bool, bool>()));
    auto& [id, read, star] = row;
    folders.push_back(WritableFolder{std::move(id), read, star});
  }
  return folders;
}

Result<bool> writeback::WriteBack::refresh_write_folders(std::string_view account,
                                                         const std::vector<WritableFolder>& folders) {
  ORVEL_TRY_ASSIGN(auto stored, flag_folders(account));
  if (stored == folders) return false;

  Connection& conn = conn_;
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn));
  ORVEL_TRY(conn.execute("DELETE FROM write_folder WHERE a=?1", account));
  for (const auto& f : folders) {
    ORVEL_TRY(conn.execute("INSERT INTO write_folder(a,box,flags,star) VALUES(?1,?2,?3,?4)",
                           account, f.id, f.read, f.star));
  }
  // Readers see the new write rights with the next revision.
  if (store_.projection()) ORVEL_TRY(store_.read_model().publish_inner({}));
  ORVEL_TRY(tx.commit());
  return true;
}

}  // namespace orvel_store
