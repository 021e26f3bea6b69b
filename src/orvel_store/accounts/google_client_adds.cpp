// A checked Google client taken into the profile: the reservation of its
// secret's handle, then its row. Writes need the writable store.

#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/google_clients.hpp"

namespace orvel_store {

Result<void> accounts::AccountBook::reserve_handle(std::string_view handle, std::string_view host, bool fixture) {
  ORVEL_TRY(conn_.execute("INSERT INTO pending_credential VALUES(?1,?2,?3)", handle, host, fixture));
  return {};
}

Result<std::optional<std::string>> accounts::AccountBook::add_google_client(const google_clients::StoredClient& client) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  // One registration is stored once: the same project and hint name it.
  ORVEL_TRY_ASSIGN(auto same, conn_.query_rows<std::string>(
                                  "SELECT name FROM google_clients WHERE project=?1 AND hint=?2", client.project,
                                  client.hint));
  if (!same.empty()) return std::optional<std::string>(std::move(std::get<0>(same.front())));
  ORVEL_TRY(conn_.execute(
      "INSERT INTO google_clients(id,name,hint,project,domain,credential,host,added_ms,client_id) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
      client.id, client.name, client.hint, client.project, client.domain, client.credential, client.host,
      client.added_ms, client.client_id));
  ORVEL_TRY(tx.commit());
  return std::optional<std::string>();
}

}  // namespace orvel_store
