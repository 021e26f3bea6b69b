#pragma once

// The account commands' test rig: a worker on a fresh profile with
// credential files, a stand-in IMAP server that keeps the sessions asked of
// it, a resolver that finds public addresses, and the IMAP settings and
// commands the tests give it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/hosts.hpp"
#include "orvel_engine/worker/accounts/imap_testing.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/accounts/smtp_testing.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker::account_commands_testing {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
namespace task = orvel_core::task;
using orvel_api::accounts::AccountInput;
using orvel_api::accounts::ImapInput;
using orvel_api::accounts::MailIdentity;
using orvel_api::answer::Answer;
using orvel_api::answer::Notice;
using orvel_core::Err;
using orvel_core::SecretText;
using orvel_source::SourceError;
using testing::WorkerRig;

constexpr std::string_view kPassword = "Kn0wn-Passw0rd-7f3a";
constexpr std::string_view kImapHandle = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kSmtpHandle = "66666666-7777-4888-9999-aaaaaaaaaaaa";

inline ImapInput imap(std::string user = "me@example.com") {
  ImapInput in;
  in.name = "Work";
  in.host = "imap.example.com";
  in.user = std::move(user);
  in.port = 993;
  in.password = SecretText(kPassword);
  return in;
}

// A worker on a fresh profile with credential files, its jobs on a runtime
// of its own, a stand-in IMAP server that keeps the sessions asked of it,
// and a resolver that finds public addresses.
struct Rig : testing::AccountRig {
  explicit Rig(bool files = true)
      : AccountRig(files, {&orvel_store::schema::Steps::init_credentials,
                           &orvel_store::schema::Steps::init_google,
                           &orvel_store::schema::Steps::init_outbox,
                           &orvel_store::schema::Steps::init_submissions,
                           &orvel_store::schema::Steps::init_identity_facts}) {
    w().accounts().providers().sessions = server;
    w().accounts().providers().resolver = std::make_shared<testing::ScriptedResolver>(addresses);
  }

  // IMAP account "mail" (with an outgoing password), watched, its secrets
  // stored.
  void imap_account(bool secret = true, bool smtp_secret = true) {
    ASSERT_TRUE(rig.sql(
        "INSERT INTO accounts VALUES('mail','Work','imap','Me','me@example.com',0,'folders',1);"
        "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
        "VALUES('mail','imap.example.com',993,'implicit','me@example.com',NULL,'" +
        std::string(kImapHandle) +
        "',0,'IMAP4rev1');"
        "INSERT INTO smtp_settings VALUES('mail','smtp.example.com',465,0,'me','" +
        std::string(kSmtpHandle) + "','acct',0);"
        "INSERT INTO collections VALUES('mail','mail:inbox','Inbox','inbox');"));
    if (secret) put(kImapHandle);
    if (smtp_secret) put(kSmtpHandle);
    w().accounts().track("mail");
  }
  void put(std::string_view handle) { AccountRig::put(handle, kPassword); }

  // The sessions the IMAP server was asked for.
  std::size_t dials() const { return server->calls.size(); }

  std::shared_ptr<testing::StandInImap> server = std::make_shared<testing::StandInImap>();
  std::shared_ptr<testing::SmtpScript> addresses = std::make_shared<testing::SmtpScript>();
};

inline cmd::Command test_imap(ImapInput in) { return cmd::Command(cmd::Test{AccountInput(AccountInput::Imap{std::move(in)})}); }
inline cmd::Command add_imap(ImapInput in) { return cmd::Command(cmd::Add{AccountInput(AccountInput::Imap{std::move(in)})}); }
inline cmd::Command prepare(ImapInput in, std::optional<MailIdentity> identity = std::nullopt) {
  return cmd::Command(cmd::PrepareImap{std::move(in), std::move(identity)});
}

const Outcome kInvalid = Err(Fault(Fault::Invalid{}));

inline orvel_api::accounts::TestedImap prepared_key(const Outcome& o) {
  EXPECT_TRUE(o);
  if (!o) return {};
  const auto* p = std::get_if<Answer::Prepared>(&o->v);
  EXPECT_TRUE(p);
  return p ? p->value : orvel_api::accounts::TestedImap{};
}

}  // namespace orvel_engine::worker::account_commands_testing

namespace orvel_core {
// Outcomes in failure messages: the fault, or the answer's kind.
inline void PrintTo(const orvel_engine::worker::Outcome& o, std::ostream* os) {
  if (!o) {
    *os << "fault " << o.error().code();
  } else {
    *os << "answer #" << o->v.index();
  }
}
}  // namespace orvel_core

