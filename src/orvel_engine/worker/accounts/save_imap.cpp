// Saving a tested IMAP account: its rows, its password and its mailboxes.
// The password goes into the credential store under a handle reserved first,
// so a failure part-way leaves at most a reservation that the credential
// upkeep deletes, never a secret nobody names.

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"

namespace orvel_engine::worker {

using orvel_core::Err;
using orvel_core::Result;

namespace {

std::string new_handle() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

orvel_store::imap::ImapAccount imap_record(const orvel_api::accounts::ImapInput& input, const std::string& id,
                                           const std::string& capabilities, bool fixture, bool public_only) {
  orvel_store::imap::ImapAccount a;
  a.a = id;
  a.name = input.name;
  a.host = input.host;
  a.port = input.port;
  a.tls = input.tls == orvel_api::provider::Tls::Starttls ? "starttls" : "implicit";
  a.username = input.user;
  a.credential = new_handle();
  a.server_caps = capabilities;
  a.test_ca = input.test_ca;
  a.fixture_file = fixture;
  a.imap_public_only = public_only;
  return a;
}

}  // namespace

Result<void, Fault> Accounts::save(orvel_api::accounts::ImapInput input, const orvel_source::Discovery& discovery,
                                   const std::string& capabilities, bool public_only) {
  // The outgoing server given with the account is the sending set-up's
  // first try; it stays even when the account is refused below.
  if (input.smtp) {
    auto server = std::move(*input.smtp);
    input.smtp.reset();
    if (public_only) server.chosen = false;
    outgoing_setup.hint(discovery.account, std::move(server));
  }
  auto all = owner_.store().account_book().imap_accounts();
  if (!all) return Err(orvel_store::to_fault(all.error()));
  for (const auto& a : *all)
    if (a.a == input.name || a.name == input.name) return Err(Fault(Fault::Invalid{}));
  ORVEL_TRY_ASSIGN(auto google, google_config(input.name));
  if (google) return Err(Fault(Fault::Invalid{}));
  for (const auto& [request, pending] : sign_ins.pending())
    if (pending.input.name == input.name) return Err(Fault(Fault::Invalid{}));

  const auto record = imap_record(input, discovery.account, capabilities, owner_.settings().fixture, public_only);
  auto item = secrets::open(owner_.profile(), record.credential, record.host, owner_.settings().fixture,
                            owner_.settings().fixture);
  if (!item) return Err(secrets::account_fault(item.error()));
  if (auto r = owner_.store().account_book().reserve_credential(record); !r) return Err(orvel_store::to_fault(r.error()));
  if (auto put = (*item)->put(input.password.expose()); !put) {
    if (!(*item)->remove()) return Err(Fault(Fault::Credentials{}));
    if (auto r = owner_.store().account_book().forget_reservation(record.credential); !r) return Err(orvel_store::to_fault(r.error()));
    return Err(Fault(Fault::Credentials{}));
  }
  if (auto added = owner_.store().account_book().add_imap(record, discovery); !added) {
    if (!(*item)->remove()) return Err(Fault(Fault::Credentials{}));
    if (auto r = owner_.store().account_book().forget_reservation(record.credential); !r) return Err(orvel_store::to_fault(r.error()));
    return Err(orvel_store::to_fault(added.error()));
  }
  if (input.receive_only) {
    if (auto r = owner_.store().account_book().set_receive_only(record.a); !r) return Err(orvel_store::to_fault(r.error()));
  }
  track(record.a);
  needs_.start_network_monitor();
  ORVEL_TRY(owner_.changed({}, {}, Changed{.directory = true, .list = true, .reader = true, .whole_account = true}));
  notify_account(record.a);
  return {};
}

}  // namespace orvel_engine::worker
