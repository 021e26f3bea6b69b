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
  const fs::path maildir = dir / "Maildir";
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir / sub);
  auto store = must(orvel_store::Store::create(dir / "profile", std::nullopt, false),
                    "create the profile");
  std::size_t n = 0;
  auto filled = corpus::fill(store, wanted, [&](const std::string& id, const std::string& subject,
                                                const orvel_core::model::Message& m,
                                                std::int64_t date) {
    write_file(maildir / "cur" / (std::to_string(n++) + ".corpus:2,S"),
               mail_file(id, subject, m, date));
  });
  if (!filled) die(filled.error());

  const auto& t = *filled;
  std::printf("messages %zu\n", t.messages);
  std::printf("intake_s %.3f\nbodies_s %.3f\nindex_s %.3f\n", t.intake_s, t.bodies_s, t.index_s);
  std::printf("index_msgs_per_s %.0f\n", t.messages / t.index_s);
  std::printf("intake_index_msgs_per_s %.0f\n", t.messages / (t.intake_s + t.index_s));
  std::printf("all_msgs_per_s %.0f\n", t.messages / (t.intake_s + t.bodies_s + t.index_s));
  return 0;
}

// The hit count of the engine's first search page, or none for a fault.
std::optional<std::size_t> search(bench::Running& running, const std::string& text) {
  orvel_api::command::SearchMail s;
  s.text = text;
  s.scope = "@live";
  s.limit = 50;
  auto r = running.reply(orvel_api::command::Command(std::move(s)));
  if (!r || !*r) return std::nullopt;
  if (auto* page = std::get_if<orvel_api::answer::Answer::SearchPage>(&(*r)->v)) return page->value.hits.size();
  return std::size_t{0};
}

int engine(const fs::path& dir, const std::vector<std::string>& queries) {
  bench::Running running(dir / "profile");
  for (const auto& q : queries) {
    // As the command line does, a finished text ends in a space.
    const std::string text = q + " ";
    std::optional<std::size_t> hits;
    for (int i = 0; i < 5; ++i) hits = search(running, text);
    if (!hits) die("the engine answered a fault for: " + q);
    std::vector<double> ms;
    for (int i = 0; i < 31; ++i) {
      const auto t = Clock::now();
      search(running, text);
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
