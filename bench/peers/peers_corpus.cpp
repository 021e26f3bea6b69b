// The search corpus shared with the peer tools, and the engine's side of the
// comparison.
//
//   peers_corpus make DIR MESSAGES
//     DIR/profile: a profile of the demonstration mailbox copied until it holds
//     MESSAGES messages (each copy a month older, its ids tagged), every body
//     stored, and the search index filled; DIR/Maildir: the same messages as
//     one file each. Prints the intake and indexing rates.
//   peers_corpus engine DIR QUERY...
//     Starts the engine on DIR/profile and times the first search page (50
//     hits, the command line's scope) of each query, warm; prints one line a
//     query: the median and the fastest in milliseconds, and the hit count.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/command/reading.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/engine.hpp"
#include "orvel_source/records.hpp"
#include "orvel_store/store.hpp"
#include "source_synthetic/synthetic.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvel_source::Change;
using orvel_source::ChangePage;

constexpr std::int64_t kEpoch = 1709285400000;  // 2024-03-01T09:30:00Z
constexpr std::int64_t kMonth = 30LL * 86400000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "peers_corpus: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
auto must(R&& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(*r);
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

orvel_source::CollectionRole role_of(orvel_core::model::MailboxRole role) {
  using R = orvel_core::model::MailboxRole;
  switch (role) {
    case R::Inbox: return orvel_source::CollectionRole::Inbox;
    case R::Archive: return orvel_source::CollectionRole::Archive;
    case R::Trash: return orvel_source::CollectionRole::Trash;
    case R::Custom: break;
  }
  return orvel_source::CollectionRole::Custom;
}

std::string mailbox(const orvel_core::model::Address& a) {
  if (a.name.empty()) return "<" + a.email + ">";
  return "\"" + a.name + "\" <" + a.email + ">";
}

std::string mailboxes(const std::vector<orvel_core::model::Address>& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ", ";
    out += mailbox(a);
  }
  return out;
}

std::string rfc_date(std::int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// One message as a plain-text mail file, with the texts the profile indexes.
std::string mail_file(const std::string& id, const std::string& subject,
                      const orvel_core::model::Message& m, std::int64_t date) {
  std::string f;
  f += "From: " + mailbox(m.from) + "\n";
  if (!m.to.empty()) f += "To: " + mailboxes(m.to) + "\n";
  if (!m.cc.empty()) f += "Cc: " + mailboxes(m.cc) + "\n";
  f += "Subject: " + subject + "\n";
  f += "Date: " + rfc_date(date) + "\n";
  f += "Message-ID: <" + id + "@corpus.invalid>\n";
  f += "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n";
  f += m.text;
  if (f.back() != '\n') f += '\n';
  return f;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) die("cannot write " + path.string());
}

int make(const fs::path& dir, std::size_t wanted) {
  const fs::path profile = dir / "profile";
  const fs::path maildir = dir / "Maildir";
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir / sub);

  auto store = must(orvel_store::Store::create(profile, std::nullopt, false), "create the profile");
  using Step = orvel_store::Result<void> (orvel_store::Store::*)();
  for (Step step : {&orvel_store::Store::init_credentials, &orvel_store::Store::init_google,
                    &orvel_store::Store::init_outbox, &orvel_store::Store::init_submissions,
                    &orvel_store::Store::init_attachments, &orvel_store::Store::init_search,
                    &orvel_store::Store::init_local_journal})
    must((store.*step)(), "prepare the profile");

  auto sources = source_synthetic::accounts(7, kEpoch, 0, 20);
  for (const auto& s : sources) {
    orvel_source::Discovery d;
    d.account = s->account.id;
    d.name = s->account.name;
    d.kind = "imap";
    d.identity = {s->account.owner, s->account.address};
    for (const auto& m : s->mailboxes) d.collections.push_back({m.id.value, m.name, role_of(m.role)});
    must(store.register_discovery(d), "register an account");
  }

  // Each copy of the mailbox, account by account, as pages of about 2,000
  // changes, then every body stored (one transaction a message, as a fetched
// body is stored); the files are written as they go.
  std::size_t messages = 0;
  double intake_s = 0, bodies_s = 0;
  for (std::size_t copy = 0; messages < wanted; ++copy) {
    const std::string tag = copy ? "-" + std::to_string(copy) : "";
    const std::int64_t shift = static_cast<std::int64_t>(copy) * kMonth;
    for (const auto& s : sources) {
      if (messages >= wanted) break;
      struct Body {
        std::string entry, part, text;
      };
      std::vector<Body> bodies;
      ChangePage page;
      auto flush = [&](bool last) {
        page.end = last ? orvel_source::PageEnd{orvel_source::PageEnd::Done{"copy" + tag}}
                        : orvel_source::PageEnd{orvel_source::PageEnd::More{std::to_string(messages)}};
        const auto t = Clock::now();
        must(store.ingest(s->account.id, "bench", page), "take in a page");
        intake_s += seconds_since(t);
        page.changes.clear();
      };
      for (const auto& t : s->threads) {
        if (messages >= wanted) break;
        const std::string conversation = t.id.value + tag;
        page.changes.push_back(Change::Conversation{
            orvel_source::Conversation{conversation, t.subject, "People", t.date - shift, t.team}});
        const auto& list = *t.messages;
        for (std::size_t i = 0; i < list.size() && messages < wanted; ++i) {
          const auto& m = list[i];
          Change c = source_synthetic::entry(t, m, i + 1 == list.size());
          auto& e = std::get<Change::Entry>(c.v).value;
          e.id += tag;
          e.conversation = conversation;
          e.date_ms -= shift;
          bodies.push_back({e.id, e.parts.front().id, m.text});
          write_file(maildir / "cur" / (std::to_string(messages) + ".corpus:2,S"),
                     mail_file(e.id, t.subject, m, e.date_ms));
          page.changes.push_back(std::move(c));
          ++messages;
        }
        if (page.changes.size() >= 2000) flush(false);
      }
      flush(true);
      const auto t = Clock::now();
      for (const auto& b : bodies)
        must(store.cache_body(s->account.id, b.entry, b.part, b.text, b.text), "store a body");
      bodies_s += seconds_since(t);
    }
  }

  const auto t = Clock::now();
  // In batches, each its own transaction, as the engine's upkeep runs it.
  for (;;) {
    must(store.index_some(), "fill the index");
    if (must(store.connection().query_one<std::int64_t>("SELECT count(*) FROM search_dirty"),
             "count the rows left") == 0)
      break;
  }
  const double index_s = seconds_since(t);
  must(store.enable_projection(3600), "publish the read model");
  must(store.connection().execute("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");

  std::printf("messages %zu\n", messages);
  std::printf("intake_s %.3f\nbodies_s %.3f\nindex_s %.3f\n", intake_s, bodies_s, index_s);
  std::printf("index_msgs_per_s %.0f\n", messages / index_s);
  std::printf("intake_index_msgs_per_s %.0f\n", messages / (intake_s + index_s));
  std::printf("all_msgs_per_s %.0f\n", messages / (intake_s + bodies_s + index_s));
  return 0;
}

// A running engine and the answers it sends back.
class Running {
 public:
  explicit Running(const fs::path& profile) {
    orvel_engine::api::Options o;
    o.profile = profile;
    o.this_is_the_profile = true;
    auto started = orvel_engine::Engine::start(std::move(o), [this] {
      std::lock_guard lk(m_);
      woken_ = true;
      cv_.notify_one();
    });
    if (!started) die("the engine did not start");
    engine_ = std::move(*started);
    for (bool ready = false; !ready;) {
      wait();
      while (auto e = engine_->try_event())
        ready |= std::holds_alternative<orvel_api::answer::Event::Ready>(e->v);
    }
  }
  ~Running() { orvel_engine::Engine::join(std::move(engine_)); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // The hit count of the first page, or none for a fault.
  std::optional<std::size_t> search(const std::string& text) {
    orvel_api::command::SearchMail s;
    s.text = text;
    s.scope = "@live";
    s.limit = 50;
    auto id = engine_->submit(orvel_api::command::Command(std::move(s)));
    if (!id) return std::nullopt;
    for (;;) {
      while (auto e = engine_->try_event()) {
        auto* r = std::get_if<orvel_api::answer::Event::Reply>(&e->v);
        if (!r || r->id != *id) continue;
        if (!r->result) return std::nullopt;
        if (auto* page = std::get_if<orvel_api::answer::Answer::SearchPage>(&r->result->v))
          return page->value.hits.size();
        return std::size_t{0};
      }
      wait();
    }
  }

 private:
  void wait() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return woken_; });
    woken_ = false;
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool woken_ = false;
  std::unique_ptr<orvel_engine::Engine> engine_;
};

int engine(const fs::path& dir, const std::vector<std::string>& queries) {
  Running running(dir / "profile");
  for (const auto& q : queries) {
    // As the command line does, a finished text ends in a space.
    const std::string text = q + " ";
    std::optional<std::size_t> hits;
    for (int i = 0; i < 5; ++i) hits = running.search(text);
    if (!hits) die("the engine answered a fault for: " + q);
    std::vector<double> ms;
    for (int i = 0; i < 31; ++i) {
      const auto t = Clock::now();
      running.search(text);
      ms.push_back(seconds_since(t) * 1000);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%.3f %.3f %zu %s\n", ms[ms.size() / 2], ms.front(), *hits, q.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "make") return make(args[1], std::stoul(args[2]));
  if (args.size() >= 3 && args[0] == "engine")
    return engine(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  std::fprintf(stderr, "usage: peers_corpus make DIR MESSAGES | peers_corpus engine DIR QUERY...\n");
  return 2;
}
