#pragma once

// Real servers for tests, started from the scripts in tests/servers/ of this
// checkout: a test certificate authority the process trusts, and a Dovecot
// IMAP server on loopback with its users and a way to add mail behind the
// program's back. Test code only; one test thread uses each value.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_testing/temp_dir.hpp"

namespace orvel_testing {

// The root folder of the checkout the tests were built from.
std::filesystem::path source_root();

struct Ran {
  int status = -1;  // the exit status; -1 when the program did not run or end normally
  std::string out;  // what it wrote to standard output
};
// Runs a program (argv[0] looked up on PATH, no shell) with `input` on its
// standard input; its standard error goes to the test's.
Ran run_program(const std::vector<std::string>& argv, std::string_view input = {});

// A certificate authority of its own and a server certificate it signed (for
// localhost, 127.0.0.1 and ::1), in a temporary folder. While it lives, the
// process trusts that authority alone through SSL_CERT_FILE, so set it up
// before any TLS context is made.
class TestAuthority {
 public:
  TestAuthority();
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  bool ok() const { return ok_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path ca_pem() const { return dir_ / "ca.pem"; }
  std::filesystem::path server_pem() const { return dir_ / "server.pem"; }
  std::filesystem::path server_key() const { return dir_ / "server.key"; }

 private:
  TempDir dir_{"orvel-ca"};
  std::optional<std::string> saved_cert_file_;
  bool ok_ = false;
};

struct MailUser {
  std::string name;
  std::string password;
  std::string token;  // the bearer token XOAUTH2 and OAUTHBEARER accept for it
};

// A Dovecot on loopback from tests/servers/dovecot.sh, stopped when dropped.
// Its certificate is signed by `authority` when one is given (so a process
// that trusts that authority trusts the server), else by an authority of its
// own in dir()/tls.
class Dovecot {
 public:
  explicit Dovecot(const TestAuthority* authority = nullptr);
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  // False when the server did not start; error() then says why.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // The certificate names localhost and 127.0.0.1; the server listens on 127.0.0.1.
  std::string host() const { return "127.0.0.1"; }
  std::uint16_t imaps_port() const { return imaps_port_; }  // implicit TLS
  std::uint16_t imap_port() const { return imap_port_; }    // plain, STARTTLS offered
  // alice (password "secret") first, then bob.
  const std::vector<MailUser>& users() const { return users_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path ca_pem() const { return dir_ / "tls" / "ca.pem"; }

  // Appends a message to a user's folder over IMAP, not through the program
  // under test; the message's UID, or none when the append failed.
  std::optional<std::uint32_t> put(std::string_view user, std::string_view folder,
                                   std::string_view message,
                                   const std::vector<std::string>& flags = {});
  // Appends a message with the INTERNALDATE `date` ("01-May-2024 10:00:00
  // +0000"), so arrival order never rests on the clock's second.
  std::optional<std::uint32_t> put_dated(std::string_view user, std::string_view folder,
                                         std::string_view message, std::string_view date);
  // What tests/servers/imap_put.py prints for `command` on a user's mail,
  // with `rest` after the folder and user and `input` on its standard input.
  Ran tool(std::string_view user, std::string_view command, const std::vector<std::string>& rest = {},
           std::string_view input = {}) const;
  // The UID and Subject of every message in a user's folder.
  std::vector<std::pair<std::uint32_t, std::string>> list(std::string_view user,
                                                          std::string_view folder);

 private:
  TempDir dir_{"orvel-dovecot"};
  bool ok_ = false;
  std::string error_;
  std::uint16_t imaps_port_ = 0;
  std::uint16_t imap_port_ = 0;
  std::vector<MailUser> users_;
};

// A Postfix submission server on loopback from tests/servers/postfix.sh,
// stopped when dropped, with a Dovecot of its own that checks sign-ins and
// receives over LMTP every message for the domain example.org
// (alice@example.org and bob@example.org are the users of that Dovecot).
// Certificates as for Dovecot.
class Postfix {
 public:
  explicit Postfix(const TestAuthority* authority = nullptr);
  ~Postfix();
  Postfix(const Postfix&) = delete;
  Postfix& operator=(const Postfix&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  std::string host() const { return "127.0.0.1"; }
  std::uint16_t submissions_port() const { return submissions_port_; }  // implicit TLS
  std::uint16_t submission_port() const { return submission_port_; }    // STARTTLS required
  // alice (password "secret") first, then bob.
  const std::vector<MailUser>& users() const { return users_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path ca_pem() const { return dir_ / "dovecot" / "tls" / "ca.pem"; }
  // The largest message Postfix takes, in bytes.
  static constexpr std::uint64_t kSizeLimit = 1048576;

  // The bytes of every message in a user's INBOX, oldest first, read over
  // IMAP once at least `count` have been delivered (delivery is queued), or
  // what is there once Postfix's queues are empty (or after ten seconds).
  std::vector<std::string> inbox(std::string_view user, std::size_t count = 1);

 private:
  TempDir dir_{"orvel-postfix"};
  bool ok_ = false;
  std::string error_;
  std::uint16_t submissions_port_ = 0;
  std::uint16_t submission_port_ = 0;
  std::vector<MailUser> users_;
};

}  // namespace orvel_testing
