// One hundred sends through a Postfix on loopback, from the end of their undo
// hold to the receiver's INBOX, beside Python's smtplib submitting the same
// hundred frozen messages to the same server and timed to the same INBOX.
//
// Our side goes the product's whole way: each message is a draft begun,
// written and sent through the engine's own commands (frozen, then held for
// the undo window); once all are held their hold ends, and the owner's sync
// turn of the account delivers them one after the other over SMTP (a fresh
// implicit-TLS connection each, as the engine's delivery makes), with the
// sent copies filed in the sender's Sent folder afterwards. The clock runs
// from the end of the hold until the receiver's INBOX holds all hundred, as
// an independent client sees it (imaplib, bench/peers/inbox_send.py, looking
// at the folder's count every 2 ms). smtplib's side submits the frozen bytes
// and envelopes of the same messages, each on a fresh connection, and is
// timed by the same script to the same count. The two sides take turns, in
// rounds whose order alternates, on one Postfix and its Dovecot.
//
// Reported: each side's messages per second (the median round), their ratio
// (ours over smtplib's: above 1 is faster), and each round on the error
// stream.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "folder.hpp"
#include "harness.hpp"
#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_engine/providers/providers.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/sending/deliveries.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/store.hpp"
#include "script_server.hpp"
#include "source_imap/entry_id.hpp"

namespace {

namespace cmd = orvel_api::command;
namespace task = orvel_core::task;
namespace w = orvel_engine::worker;
using orvel_api::answer::Answer;
using Clock = std::chrono::steady_clock;

constexpr int kSends = 100;
constexpr int kRounds = 4;
constexpr std::string_view kHandle = "77777777-1111-4222-8333-444444444444";

using bench::Harness;

// Routes the worker's pages and finished jobs, as the owner loop does, until
// no job runs.
void drive(task::Runtime& rt, Harness& h) {
  rt.block_on([](Harness& h) -> boost::asio::awaitable<void> {
    w::Worker& wk = *h.worker;
    while (!wk.jobs.is_empty()) {
      auto got = co_await task::select(task::recv(*h.pushes), task::join_next(wk.jobs));
      if (got.index() == 0) {
        auto push = std::move(std::get<0>(got));
        if (push) co_await wk.push_page(std::move(*push));
      } else {
        auto job = std::move(std::get<1>(got));
        if (job && *job) co_await wk.finish(std::move(**job));
      }
    }
    while (h.pushes->try_recv()) {
    }
  }(h));
}

// Gives the command, routes the jobs it starts, and returns its answer.
std::optional<Answer> run(task::Runtime& rt, Harness& h, cmd::Command c) {
  auto [tx, rx] = task::oneshot<w::Outcome>();
  const std::uint64_t id = h.worker->ask(std::move(tx));
  auto now = rt.block_on(h.worker->command(id, std::move(c), orvel_engine::api::Asker::Local));
  if (!now) {
    drive(rt, h);
    if (auto later = rx.try_take()) now = std::move(*later);
  }
  if (!now || !*now) return std::nullopt;
  return std::move(**now);
}

// A draft to Bob begun, written and sent through the engine's commands; the
// id of its held submission, or none.
std::optional<std::int64_t> held_send(task::Runtime& rt, Harness& h, int n) {
  auto begun = run(rt, h, cmd::Command(cmd::BeginDraft{std::nullopt, "mail", orvel_mail::Mode::New, {}, {}}));
  const auto* d = begun ? std::get_if<Answer::Draft>(&begun->v) : nullptr;
  if (!d) return std::nullopt;
  orvel_mail::Fields fields;
  fields.to = {"Bob <bob@example.org>"};
  fields.subject = "Figures for the quarter, letter " + std::to_string(n);
  for (int i = 0; i < 40; ++i)
    fields.body += "Line " + std::to_string(i) + " of the figures, with a few words on each row.\n";
  auto put = run(rt, h,
                 cmd::Command(cmd::PutDraft{d->value.draft.id, "mail", orvel_mail::Mode::New, {}, {},
                                            d->value.draft.revision, fields, ""}));
  const auto* stored = put ? std::get_if<Answer::Draft>(&put->v) : nullptr;
  if (!stored) return std::nullopt;
  auto sent = run(rt, h, cmd::Command(cmd::SendDraft{stored->value.draft.id, stored->value.draft.revision}));
  const auto* s = sent ? std::get_if<Answer::Submission>(&sent->v) : nullptr;
  if (!s || s->value.state != "held") return std::nullopt;
  return s->value.id;
}

// The receiver's INBOX as inbox_send.py watches it, in a process of its own
// started before the clock: `done()` waits until it has seen `target`
// messages and answers when it saw them.
class InboxWatch {
 public:
  InboxWatch(const std::filesystem::path& dovecot, int target) {
    const std::string command = std::string("python3 '") + ORVEL_SOURCE_DIR + "/bench/peers/inbox_send.py' wait '" +
                                dovecot.string() + "' bob " + std::to_string(target);
    pipe_ = ::popen(command.c_str(), "r");
    if (pipe_ && line() == "ready") {
      ready_ = true;
      reader_ = std::thread([this] {
        ok_ = line() == "done";
        at_ = Clock::now();
        seen_.store(true);
      });
    }
  }
  ~InboxWatch() {
    if (reader_.joinable()) reader_.join();
    if (pipe_) ::pclose(pipe_);
  }
  InboxWatch(const InboxWatch&) = delete;
  InboxWatch& operator=(const InboxWatch&) = delete;

  bool ready() const { return ready_; }
  std::optional<Clock::time_point> done() {
    if (reader_.joinable()) reader_.join();
    if (!ok_) return std::nullopt;
    return at_;
  }

 private:
  std::string line() {
    std::string out;
    for (int c = std::fgetc(pipe_); c != EOF && c != '\n'; c = std::fgetc(pipe_)) out.push_back(static_cast<char>(c));
    return out;
  }

  FILE* pipe_ = nullptr;
  bool ready_ = false;
  bool ok_ = false;
  std::atomic<bool> seen_{false};
  Clock::time_point at_;
  std::thread reader_;
};

// The receiver's INBOX count, or -1.
int inbox_count(const std::filesystem::path& dovecot) {
  const std::string command = std::string("python3 '") + ORVEL_SOURCE_DIR + "/tests/servers/imap_put.py' status '" +
                              dovecot.string() + "' bob INBOX";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  char name[64];
  long value = 0;
  int count = -1;
  while (std::fscanf(p, "%63s %ld", name, &value) == 2)
    if (std::string(name) == "MESSAGES") count = static_cast<int>(value);
  return ::pclose(p) == 0 ? count : -1;
}

// smtplib's side: the seconds from its first connection until the INBOX
// holds `target` messages, or none.
std::optional<double> smtplib_round(const std::filesystem::path& dovecot, std::uint16_t port,
                                    const std::filesystem::path& frozen, int target) {
  const std::string command = std::string("python3 '") + ORVEL_SOURCE_DIR + "/bench/peers/inbox_send.py' send '" +
                              dovecot.string() + "' bob " + std::to_string(target) + " " + std::to_string(port) +
                              " alice secret '" + frozen.string() + "'";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  double seconds = 0;
  const bool read = std::fscanf(p, "%lf", &seconds) == 1;
  if (::pclose(p) != 0 || !read) return std::nullopt;
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void SendsBesideSmtplib(benchmark::State& state) {
  // A Postfix of its own, with the Dovecot that signs users in and takes the
  // mail. While it lives the process, and every program it starts, trusts
  // the server's authority alone.
  const bench::ScriptServer server("postfix.sh", "postfix");
  const std::uint16_t submissions = server.port("submissions");
  if (submissions == 0) {
    state.SkipWithError("Postfix did not start");
    return;
  }
  const std::filesystem::path dovecot = server.dir() / "dovecot";
  ::setenv("SSL_CERT_FILE", (dovecot / "tls" / "ca.pem").c_str(), 1);
  std::uint16_t imaps = 0;
  {
    std::ifstream ports(dovecot / "ports");
    std::string name;
    unsigned value = 0;
    while (ports >> name >> value)
      if (name == "imaps") imaps = static_cast<std::uint16_t>(value);
  }
  if (imaps == 0) {
    state.SkipWithError("Dovecot did not start");
    return;
  }

  auto rt = task::Runtime::build({});
  if (!rt) {
    state.SkipWithError("no runtime");
    return;
  }
  bench::Folder folder;
  ::chmod(folder.path.c_str(), 0700);
  Harness h(folder.path, {&orvel_store::schema::Steps::init_credentials, &orvel_store::schema::Steps::init_google,
          &orvel_store::schema::Steps::init_outbox, &orvel_store::schema::Steps::init_submissions,
          &orvel_store::schema::Steps::init_attachments, &orvel_store::schema::Steps::init_search,
          &orvel_store::schema::Steps::init_local_journal});
  if (!h.worker) {
    state.SkipWithError("no worker");
    return;
  }
  w::Worker& wk = *h.worker;
  ::chmod(wk.profile.c_str(), 0700);

  // The account "mail": alice@example.org on the Postfix's Dovecot, her
  // password among the profile's credential files, sending through the
  // submission port with implicit TLS; the server files no sent copy, as
  // the account has learned, so the program files it.
  const std::string sent = source_imap::folder_id("mail", "Sent");
  const bool made =
      w::secrets::enable_files(wk.profile) &&
      wk.store.connection().batch(
          "INSERT INTO accounts VALUES('mail','Work','imap','Alice','alice@example.org',0,'folders',1);"
          "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
          "VALUES('mail','127.0.0.1'," +
          std::to_string(imaps) + ",'implicit','alice',NULL,'" + std::string(kHandle) +
          "',0,'IMAP4rev1');"
          "INSERT INTO collections VALUES('mail','" +
          sent + "','Sent','sent');" + "INSERT INTO smtp_settings VALUES('mail','127.0.0.1'," +
          std::to_string(submissions) + ",0,'alice',NULL,'" + sent + "',1);");
  if (!made) {
    state.SkipWithError("the account was not made");
    return;
  }
  {
    auto item = w::secrets::open(wk.profile, kHandle, "127.0.0.1", false, false);
    if (!item || !(*item)->put("secret")) {
      state.SkipWithError("the password was not stored");
      return;
    }
  }
  wk.accounts().track("mail");
  orvel_engine::providers::apply(*orvel_engine::providers::product(), wk.accounts());

  std::vector<double> ours_per_s;
  std::vector<double> peer_per_s;
  std::string failure;
  for (auto _ : state) {
    for (int round = 0; round < kRounds && failure.empty(); ++round) {
      // A hundred messages frozen and held, their bytes and envelopes kept
      // for smtplib.
      const std::filesystem::path frozen = folder.path / ("frozen-" + std::to_string(round));
      std::filesystem::create_directories(frozen);
      std::ofstream list(frozen / "list");
      for (int i = 0; i < kSends && failure.empty(); ++i) {
        const auto id = held_send(**rt, h, round * kSends + i);
        if (!id) {
          failure = "a draft was not sent";
          break;
        }
        auto p = wk.store.outbox().payload(*id);
        if (!p) {
          failure = "a held message did not read: " + p.error().message();
          break;
        }
        const std::string name = std::to_string(i) + ".eml";
        std::ofstream(frozen / name, std::ios::binary) << p->raw;
        list << name << '\t' << p->sender;
        for (const auto& to : p->envelope) list << '\t' << to;
        list << '\n';
      }
      list.close();
      if (!failure.empty()) break;

      const auto ours = [&]() -> std::optional<double> {
        const int before = inbox_count(dovecot);
        if (before < 0) return std::nullopt;
        InboxWatch watch(dovecot, before + kSends);
        if (!watch.ready()) return std::nullopt;
        // The undo hold of every held message ends now; the account's turn
        // delivers them.
        if (!wk.store.connection().batch("UPDATE submission SET due=0 WHERE state='held'")) return std::nullopt;
        const Clock::time_point from = Clock::now();
        const bool started = (*rt)->block_on([](w::Worker& wk) -> boost::asio::awaitable<bool> {
          co_return static_cast<bool>(wk.sync().start_sync(std::string("mail"), std::nullopt, std::nullopt));
        }(wk));
        if (!started) return std::nullopt;
        drive(**rt, h);
        const auto to = watch.done();
        if (!to) return std::nullopt;
        return std::chrono::duration<double>(*to - from).count();
      };
      const auto theirs = [&]() -> std::optional<double> {
        const int before = inbox_count(dovecot);
        if (before < 0) return std::nullopt;
        return smtplib_round(dovecot, submissions, frozen, before + kSends);
      };
      std::optional<double> ours_s;
      std::optional<double> theirs_s;
      if (round % 2 == 0) {
        ours_s = ours();
        theirs_s = theirs();
      } else {
        theirs_s = theirs();
        ours_s = ours();
      }
      if (!ours_s) {
        failure = "our sends did not all arrive";
        break;
      }
      if (!theirs_s) {
        failure = "smtplib's submissions did not all arrive";
        break;
      }
      auto left = wk.store.connection().query_one<std::int64_t>(
          "SELECT count(*) FROM submission WHERE state!='accepted' OR filing!='filed'");
      if (!left || *left != 0) {
        failure = "some sends were not accepted and filed";
        break;
      }
      ours_per_s.push_back(kSends / *ours_s);
      peer_per_s.push_back(kSends / *theirs_s);
      std::fprintf(stderr, "round %d: ours %.1f messages/s, smtplib %.1f messages/s\n", round + 1,
                   ours_per_s.back(), peer_per_s.back());
    }
  }
  wk.jobs.abort_all();
  (*rt)->shutdown();
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  const double ours = median(ours_per_s);
  const double theirs = median(peer_per_s);
  state.counters["ours_per_s"] = ours;
  state.counters["smtplib_per_s"] = theirs;
  state.counters["per_s_ratio"] = theirs > 0 ? ours / theirs : 0;
  state.counters["sends"] = static_cast<double>(kSends * (ours_per_s.size() + peer_per_s.size()));
}
BENCHMARK(SendsBesideSmtplib)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
