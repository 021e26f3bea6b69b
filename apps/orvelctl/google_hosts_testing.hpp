#pragma once

// For the tests of a Google account on a normal profile: where Google's own
// host names lead to loopback (tests/servers/dns.sh with tests/servers/names.sh)
// and a Secret Service answers on the session bus (tests/servers/keyring.sh),
// Google's stand-in listens on port 443 under those names with a certificate
// of its test authority, which the program trusts through SSL_CERT_FILE:
// tests/servers/google_account.py, a process of its own (`GoogleProcess`),
// or the in-tree Gmail stand-in (`GoogleHosts`) where a test fills the
// mailbox itself. The
// engine runs in this process on the profile and signs the account in as the
// person would: the browser (tests/servers/ms_identity.py browse, a process
// of its own) opens the address the engine hands out and is sent back to the
// engine's loopback listener.

#include <gtest/gtest.h>
#include <netdb.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "orvel_api/command/command.hpp"
#include "orvel_core/task/channel.hpp"
#include "orvel_engine/api.hpp"
#include "orvel_engine/engine.hpp"
#include "orvel_engine/providers/providers.hpp"
#include "orvel_platform/secrets.hpp"
#include "orvel_store/store.hpp"
#include "orvel_testing/servers.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/reading/view_commands.hpp"
#include "source_gmail/http/loopback_testing.hpp"
#include "source_gmail/stand_in/gmail_stand_in.hpp"

namespace orvelctl::engine::testing {

inline constexpr std::string_view kGoogleAddress = "me@example.com";
inline constexpr std::string_view kGoogleNames = "DNS:accounts.google.com,DNS:oauth2.googleapis.com,DNS:gmail.googleapis.com";

// Whether `name` is served here and leads to loopback.
inline bool leads_here(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, "443", &hints, &found) != 0) return false;
  const bool here = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  ::freeaddrinfo(found);
  return here;
}

// Why the Google host tests cannot run here; none when they can.
inline std::optional<std::string> google_hosts_missing() {
  if (!std::getenv("ORVEL_DNS_NAMESPACE")) return "runs under tests/servers/dns.sh and names.sh";
  if (!leads_here("gmail.googleapis.com")) return "Google's names do not lead to loopback here";
  auto secret_service = orvel_platform::secrets::linux_files::has_secret_service();
  if (!secret_service || !*secret_service) return "needs a Secret Service (tests/servers/keyring.sh)";
  return std::nullopt;
}

// The stand-in under Google's names, its authority trusted through
// SSL_CERT_FILE, and the OAuth client file of the account beside a fresh
// private profile folder.
class GoogleHosts {
 public:
  GoogleHosts()
      : gmail(ca, std::string(kGoogleAddress), source_gmail::stand_in::Place{443, std::string(kGoogleNames)}) {
    std::filesystem::create_directories(profile);
    ::chmod(profile.c_str(), 0700);
    ca_file = tmp.path() / "ca.pem";
    FILE* f = std::fopen(ca_file.c_str(), "w");
    PEM_write_X509(f, ca.cert.get());
    std::fclose(f);
    ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    client_file = tmp.path() / "client.env";
    std::ofstream(client_file) << "GOOGLE_CLIENT_ID=123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com"
                               << "\nGOOGLE_CLIENT_SECRET=GOCSPX-abcdefghijklmnopqrstuvwxyz12"
                               << "\nGOOGLE_REDIRECT_URI=http://127.0.0.1:"
                               << source_gmail::http::testing::closed_loopback_port() << "/cb\n";
    gmail.add_label("INBOX", "INBOX");
    gmail.add_label("SENT", "SENT");
    gmail.add_label("TRASH", "TRASH");
  }
  ~GoogleHosts() { ::unsetenv("SSL_CERT_FILE"); }
  GoogleHosts(const GoogleHosts&) = delete;
  GoogleHosts& operator=(const GoogleHosts&) = delete;

  orvel_testing::TempDir tmp{"orvel-google-hosts"};
  std::filesystem::path profile = tmp.path() / "profile";
  std::filesystem::path ca_file;
  std::filesystem::path client_file;
  source_gmail::stand_in::Authority ca;
  source_gmail::stand_in::GmailStandIn gmail;
};

// Runs `argv` (the program's full path first) with `env` added to this
// process's environment; its id, or -1.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

inline std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Google's stand-in as a process of its own (tests/servers/google_account.py)
// on port 443 under Google's names, with a certificate of a test authority
// (tests/servers/ca.sh) trusted through SSL_CERT_FILE; the OAuth client file
// of the account beside a fresh private profile folder.
class GoogleProcess {
 public:
  static constexpr std::string_view kClientId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
  static constexpr std::string_view kClientSecret = "GOCSPX-abcdefghijklmnopqrstuvwxyz12";

  GoogleProcess() {
    std::filesystem::create_directories(profile);
    ::chmod(profile.c_str(), 0700);
    const auto servers = orvel_testing::source_root() / "tests/servers";
    const pid_t ca = spawn({"/bin/bash", (servers / "ca.sh").string(), folder.string(), "accounts.google.com",
                            "oauth2.googleapis.com", "gmail.googleapis.com"},
                           {});
    int status = 0;
    ::waitpid(ca, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ca.sh failed";
    pid_ = spawn({"/usr/bin/python3", (servers / "google_account.py").string(), "serve", folder.string()},
                 {{"GOOGLE_PORT", "443"},
                  {"GOOGLE_CLIENT_ID", std::string(kClientId)},
                  {"GOOGLE_CLIENT_SECRET", std::string(kClientSecret)},
                  {"GOOGLE_ADDRESS", std::string(kGoogleAddress)}});
    for (int i = 0; i < 400 && !std::filesystem::exists(folder / "port"); ++i) ::usleep(25'000);
    EXPECT_TRUE(std::filesystem::exists(folder / "port")) << "Google's stand-in did not start";
    ::setenv("SSL_CERT_FILE", (folder / "ca.pem").c_str(), 1);
    client_file = tmp.path() / "client.env";
    std::ofstream(client_file) << "GOOGLE_CLIENT_ID=" << kClientId << "\nGOOGLE_CLIENT_SECRET=" << kClientSecret
                               << "\nGOOGLE_REDIRECT_URI=http://127.0.0.1:"
                               << source_gmail::http::testing::closed_loopback_port() << "/cb\n";
  }
  ~GoogleProcess() {
    ::unsetenv("SSL_CERT_FILE");
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  GoogleProcess(const GoogleProcess&) = delete;
  GoogleProcess& operator=(const GoogleProcess&) = delete;

  // The refresh tokens it gave, in order.
  std::vector<std::string> grants() const {
    std::vector<std::string> out;
    std::istringstream in(file_text(folder / "grants"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }
  // Its request log, one JSON line a request.
  std::string requests() const { return file_text(folder / "requests"); }
  // While held, the code exchange waits.
  void hold(bool on) const {
    if (on)
      std::ofstream(folder / "hold") << "";
    else
      std::filesystem::remove(folder / "hold");
  }

  orvel_testing::TempDir tmp{"orvel-google-process"};
  std::filesystem::path profile = tmp.path() / "profile";
  std::filesystem::path folder = tmp.path() / "google";
  std::filesystem::path client_file;

 private:
  pid_t pid_ = -1;
};

// The engine of a profile, started in this process as the program starts
// it, with its client and link; joined when this ends.
class RunningEngine {
 public:
  explicit RunningEngine(const std::filesystem::path& profile) {
    auto [wake_tx, wake_rx] = orvel_core::task::channel<Wake>(1);
    orvel_engine::api::Options o;
    o.profile = profile;
    o.this_is_the_profile = true;
    o.providers = orvel_engine::providers::product();
    auto engine = orvel_engine::Engine::start(
        std::move(o), [tx = std::move(wake_tx)]() mutable { (void)tx.try_send(Wake{}); });
    EXPECT_TRUE(engine) << (engine ? "" : engine.error().message());
    if (!engine) return;
    client.emplace(std::move(*engine), std::move(wake_rx), profile, std::chrono::steady_clock::now(), std::nullopt,
                   false, lines);
    link.emplace(*client);
  }
  ~RunningEngine() {
    link.reset();
    if (client) orvel_engine::Engine::join(client->take_engine());
  }
  RunningEngine(const RunningEngine&) = delete;
  RunningEngine& operator=(const RunningEngine&) = delete;

  std::ostringstream lines;
  std::optional<Client> client;
  std::optional<ClientLink> link;
};

// The browser: opens `url` and follows its one redirect; what it printed.
inline std::string browse(const std::string& url) {
  const std::string script = (orvel_testing::source_root() / "tests/servers/ms_identity.py").string();
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::execl("/usr/bin/python3", "python3", script.c_str(), "browse", url.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return said;
}

// Adds the Google account `kGoogleAddress` through the engine's sign-in,
// the browser sent to the address it hands out; the answer, and what the
// browser was told in `page`.
inline orvel_core::Result<orvel_api::answer::Answer, std::string> add_google(Link& link,
                                                                            const std::filesystem::path& client_file,
                                                                            std::string* page = nullptr,
                                                                            std::string_view address = kGoogleAddress) {
  using orvel_api::answer::Event;
  namespace accounts = orvel_api::accounts;
  auto id = link.submit(orvel_api::command::Add{accounts::AccountInput(
      accounts::AccountInput::Google{accounts::GoogleInput{std::string(address), client_file.string(),
                                                           std::nullopt, false}})});
  if (!id) return orvel_core::Err(id.error().message());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    auto event = link.next(deadline);
    if (!event) return orvel_core::Err(std::string("no answer"));
    if (const auto* step = std::get_if<Event::SignIn>(&event->v); step && step->request == *id) {
      const std::string said = browse(step->text);
      if (page) *page = said;
      continue;
    }
    const auto* reply = std::get_if<Event::Reply>(&event->v);
    if (!reply || reply->id != *id) continue;
    if (!reply->result) return orvel_core::Err(reply->result.error().message());
    return *reply->result;
  }
}

// The id of the account of kind "google" named `address`; empty when there
// is none.
inline std::string google_account_id(Link& link, std::string_view address = kGoogleAddress) {
  auto page = link.directory();
  if (!page) return "";
  for (const auto& a : page->accounts)
    if (a.info.kind == "google" && a.info.name == address) return a.info.id;
  return "";
}

}  // namespace orvelctl::engine::testing
