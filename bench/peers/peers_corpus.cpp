// The search corpus shared with the peer tools, and the engine's side of the
// comparison.
//
//   peers_corpus make DIR MESSAGES
//     DIR/profile: a profile of MESSAGES generated messages (corpus.hpp),
//     every body stored, and the search index filled; DIR/Maildir: the same
//     messages as one file each; DIR/queries: the queries of the comparison,
//     one a line, tab-separated: name, ours, notmuch's, mu's, and the messages
//     and conversations the mail says each must find. Prints the rates of
//     taking the records in and of indexing them.
//   peers_corpus engine DIR QUERY...
//     Starts the engine on DIR/profile and times the first search page (50
//     hits, the command line's scope) of each query, warm; prints one line a
//     query: the median and the fastest in milliseconds, the hits of the
//     page, the search's total of conversations and whether it found more.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/command/reading.hpp"
#include "orvel_core/time.hpp"
#include "orvel_source/records.hpp"
#include "orvel_store/store.hpp"
#include "source_synthetic/synthetic.hpp"

#include "../running.hpp"
#include "corpus.hpp"

namespace {

namespace fs = std::filesystem;
using corpus::Clock;
using corpus::seconds_since;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "peers_corpus: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
auto must(R&& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(*r);
}

std::string mailbox(const corpus::Person& p) { return "\"" + p.name + "\" <" + p.address + ">"; }

std::string mailboxes(const corpus::Corpus& c, const std::vector<std::size_t>& list) {
  std::string out;
  for (auto p : list) {
    if (!out.empty()) out += ", ";
    out += mailbox(c.people[p]);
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

std::string message_id(const corpus::Mail& m, std::size_t index) {
  return "<c" + std::to_string(m.thread) + "-m" + std::to_string(index) + "@corpus.test>";
}

// One message as a plain-text mail file, threaded by its references.
std::string mail_file(const corpus::Corpus& c, const corpus::Mail& m) {
  std::string f;
  f += "From: " + mailbox(c.people[m.from]) + "\n";
  f += "To: " + mailboxes(c, m.to) + "\n";
  if (!m.cc.empty()) f += "Cc: " + mailboxes(c, m.cc) + "\n";
  f += "Subject: " + corpus::subject_text(c, m) + "\n";
  f += "Date: " + rfc_date(m.date_ms) + "\n";
  f += "Message-ID: " + message_id(m, m.index) + "\n";
  if (m.index) {
    f += "In-Reply-To: " + message_id(m, m.index - 1) + "\n";
    std::string refs;
    for (std::size_t i = 0; i < m.index; ++i) refs += (i ? " " : "") + message_id(m, i);
    f += "References: " + refs + "\n";
  }
  f += "MIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: 7bit\n\n";
  f += corpus::body_text(c, m);
  return f;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) die("cannot write " + path.string());
}

int make(const fs::path& dir, std::size_t wanted) {
  const fs::path maildir = dir / "Maildir";
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir / sub);
  auto store = must(orvel_store::Store::create(dir / "profile", std::nullopt, false),
                    "create the profile");
  const corpus::Corpus c = corpus::generate(wanted);
  std::size_t n = 0;
  auto filled = corpus::fill(store, c, [&](const corpus::Mail& m) {
    write_file(maildir / "cur" / (std::to_string(n++) + ".corpus:2,S"), mail_file(c, m));
  });
  if (!filled) die(filled.error());

  std::string lines;
  for (const auto& q : corpus::queries(c)) {
    lines += q.name + "\t" + q.ours + "\t" + q.notmuch + "\t" + q.mu + "\t" + std::to_string(q.messages) +
             "\t" + std::to_string(q.conversations) + "\n";
  }
  write_file(dir / "queries", lines);

  const auto& t = *filled;
  std::printf("messages %zu\nconversations %zu\n", t.messages, c.threads);
  std::printf("intake_s %.3f\nbodies_s %.3f\nindex_s %.3f\n", t.intake_s, t.bodies_s, t.index_s);
  std::printf("index_msgs_per_s %.0f\n", t.messages / t.index_s);
  std::printf("intake_index_msgs_per_s %.0f\n", t.messages / (t.intake_s + t.index_s));
  std::printf("all_msgs_per_s %.0f\n", t.messages / (t.intake_s + t.bodies_s + t.index_s));
  return 0;
}

// The engine's first search page: its hits, its total and whether it found
// more; none for a fault.
struct Found {
  std::size_t hits = 0, total = 0;
  bool more = false;
};

std::optional<Found> search(bench::Running& running, const std::string& text) {
  orvel_api::command::SearchMail s;
  s.text = text;
  s.scope = "@live";
  s.limit = 50;
  auto r = running.reply(orvel_api::command::Command(std::move(s)));
  if (!r || !*r) return std::nullopt;
  if (auto* page = std::get_if<orvel_api::answer::Answer::SearchPage>(&(*r)->v))
    return Found{page->value.hits.size(), page->value.total, page->value.more};
  return Found{};
}

int engine(const fs::path& dir, const std::vector<std::string>& queries) {
  bench::Running running(dir / "profile");
  for (const auto& q : queries) {
    // As the command line does, a finished text ends in a space.
    const std::string text = q + " ";
    std::optional<Found> hits;
    for (int i = 0; i < 5; ++i) hits = search(running, text);
    if (!hits) die("the engine answered a fault for: " + q);
    std::vector<double> ms;
    for (int i = 0; i < 31; ++i) {
      const auto t = Clock::now();
      search(running, text);
      ms.push_back(seconds_since(t) * 1000);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%.3f %.3f %zu %zu%s %s\n", ms[ms.size() / 2], ms.front(), hits->hits, hits->total,
                hits->more ? "+" : "", q.c_str());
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
