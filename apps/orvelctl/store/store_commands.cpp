#include "orvelctl/store/store_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_store/cli_queries.hpp"
#include "orvel_store/health/checkup.hpp"
#include "orvel_store/markup.hpp"
#include "orvel_store/queries/queries.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/salvage.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/space.hpp"
#include "orvel_store/store.hpp"
#include "orvel_text/utf8.hpp"
#include "orvelctl/sync/sync.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::store_commands {

namespace {

namespace fs = std::filesystem;
using orvel_core::Err;
using orvel_core::json::debug_text;
using orvel_store::Store;

constexpr std::size_t kPage = 100;

Outcome fail(const orvel_store::Error& e) { return Err(e.message()); }

orvel_core::Result<Store, std::string> open(const fs::path& dir, bool writable) {
  auto s = Store::open(dir, writable);
  if (!s) return Err(s.error().message());
  return std::move(*s);
}

// The read-only store of the last read command, when reads are left open.
bool leave_reads = false;
std::optional<Store>& left_open() {
  static std::optional<Store> store;
  return store;
}

// Hands a read-only store over to left_open when its command returns, after
// the command's statements are gone; a writable one closes there as always.
class LeaveOpen {
 public:
  LeaveOpen(orvel_core::Result<Store, std::string>& opened, bool writable)
      : opened_(opened), leave_(leave_reads && !writable) {}
  LeaveOpen(const LeaveOpen&) = delete;
  LeaveOpen& operator=(const LeaveOpen&) = delete;
  ~LeaveOpen() {
    if (leave_ && opened_) left_open() = std::move(*opened_);
  }

 private:
  orvel_core::Result<Store, std::string>& opened_;
  bool leave_;
};

#define CLI_OPEN(var, dir, writable)       \
  auto var##_r = open(dir, writable);      \
  if (!var##_r) return Err(std::move(var##_r).error()); \
  const LeaveOpen var##_left(var##_r, writable); \
  Store& var = *var##_r

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now() - since).count());
}

}  // namespace

void leave_reads_open() { leave_reads = true; }

bool read_left_open() { return left_open().has_value(); }

Outcome stats(const fs::path& dir, Words words, std::ostream& out) {
  CLI_OPEN(store, dir, false);
  auto counts = store.queries().stats();
  if (!counts) return fail(counts.error());
  const std::string line = "accounts=" + std::to_string(counts->first) +
                           ",conversations=" + std::to_string(counts->second);
  out << line << '\n';
  if (words.size() == 3 && words[2] != line)
    return Err("expected " + std::string(words[2]) + ", got " + line);
  return {};
}

Outcome list(const fs::path& dir, Words words, std::ostream& out) {
  CLI_OPEN(store, dir, false);
  const std::string_view box = words[2];
  if (words.size() == 3) {
    auto rows = store.queries().list(box, std::nullopt, kPage);
    if (!rows) return fail(rows.error());
    for (const auto& row : *rows)
      if (auto p = print_row(row, out); !p) return p;
    return {};
  }
  const std::string_view wanted = words[4];
  std::optional<orvel_store::query::Row> after;
  for (;;) {
    auto rows = store.queries().list(box, after, kPage);
    if (!rows) return fail(rows.error());
    for (const auto& row : *rows)
      if (row.id == wanted) return print_row(row, out);
    if (rows->size() < kPage)
      return Err("scope " + std::string(box) + " does not contain " + std::string(wanted));
    after = rows->back();
  }
}

Outcome search(const fs::path& dir, Words words, std::ostream& out) {
  CLI_OPEN(store, dir, false);
  auto rows = store.searcher().search(words[1], kPage);
  if (!rows) return fail(rows.error());
  for (const auto& row : *rows)
    if (auto p = print_row(row, out); !p) return p;
  return {};
}

Outcome archive(const fs::path& dir, Words words, std::ostream& out) {
  CLI_OPEN(store, dir, true);
  auto op = store.queries().archive(words[2]);
  if (!op) return fail(op.error());
  out << *op << '\n';
  return {};
}

Outcome op_show(const fs::path& dir, Words words, std::ostream& out) {
  auto id = words::parse_i64(words[2]);
  if (!id) return Err(std::move(id).error());
  CLI_OPEN(store, dir, false);
  auto state = store.queries().op_state(*id);
  if (!state) return fail(state.error());
  out << "op=" << words[2] << " state=" << *state << '\n';
  if (words.size() == 5 && words[4] != *state)
    return Err("expected " + std::string(words[4]) + ", got " + *state);
  return {};
}

Outcome undo(const fs::path& dir, Words words, std::ostream& out) {
  auto id = words::parse_i64(words[1]);
  if (!id) return Err(std::move(id).error());
  CLI_OPEN(store, dir, true);
  auto inverse = store.queries().undo(*id);
  if (!inverse) return fail(inverse.error());
  if (*inverse)
    out << "op=" << **inverse << " state=queued inverse_of=" << words[1] << '\n';
  else
    out << "op=" << words[1] << " state=canceled\n";
  return {};
}

Outcome compact(const fs::path& dir, Words, std::ostream& out) {
  const auto start = std::chrono::steady_clock::now();
  {
    CLI_OPEN(store, dir, true);
    if (auto c = store.checkup().compact(); !c) return fail(c.error());
  }
  out << "compacted ms=" << elapsed_ms(start) << '\n';
  return {};
}

Outcome db_repair(const fs::path& dir, Words, std::ostream& out) {
  // The marker makes the writable open run the check and repair.
  const fs::path marker = dir / "check-on-open";
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err(std::string(std::strerror(errno)));
  ::close(fd);
  auto store = Store::open(dir, true);
  if (!store) {
    out << "error=" << store.error().message()
        << " unrepairable=" << debug_text(orvel_store::salvage::failed(dir)) << '\n';
    return {};
  }
  auto report = store->checkup().last_repair();
  if (!report) return fail(report.error());
  out << "opened repaired=" << debug_text(*report) << '\n';
  return {};
}

Outcome integrity(const fs::path& dir, Words, std::ostream& out) {
  auto health = orvel_store::salvage::health(dir);
  if (!health) return fail(health.error());
  std::vector<std::string> unreadable;
  for (const auto& [name, kind] : health->unreadable)
    unreadable.push_back(name + ":" + std::string(orvel_store::kind_word(kind)));
  out << "ok=" << (health->ok() ? "true" : "false") << " integrity=" << debug_text(health->integrity)
      << " unreadable=" << debug_text(unreadable)
      << " foreign_key_violations=" << health->foreign_key_violations << '\n';
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Err(ec.message());
  std::vector<std::string> kept;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name;
    orvel_text::append_lossy_utf8(name, it->path().filename().native());
    constexpr std::string_view kDamaged = "orvel.sqlite.damaged-";
    if (name == "check-on-open" || (name.size() > 20 && name.starts_with(kDamaged)))
      kept.push_back(name);
  }
  out << "kept=" << debug_text(kept) << '\n';
  return {};
}

Outcome markup_pass(const fs::path& dir, Words, std::ostream& out) {
  CLI_OPEN(store, dir, true);
  const auto start = std::chrono::steady_clock::now();
  orvel_store::MarkupPass total;
  for (;;) {
    auto pass = orvel_store::markup::pass(store, 500);
    if (!pass) return fail(pass.error());
    if (pass->read == 0) break;
    total.read += pass->read;
    total.facts += pass->facts;
  }
  out << "read=" << total.read << " facts=" << total.facts << " ms=" << elapsed_ms(start) << '\n';
  return {};
}

Outcome markup_count(const fs::path& dir, Words, std::ostream& out) {
  CLI_OPEN(store, dir, false);
  auto counts = orvel_store::markup::counts(store);
  if (!counts) return fail(counts.error());
  out << "messages_read=" << counts->messages_read << " with_markup=" << counts->with_markup << '\n';
  for (const auto& g : counts->groups)
    out << "kind=" << g.kind << " sender=" << g.sender
        << " target_is_authenticated_domain=" << g.target_is_authenticated_domain << " n=" << g.n
        << '\n';
  return {};
}

Outcome markup(const fs::path& dir, Words words, std::ostream& out) {
  CLI_OPEN(store, dir, false);
  auto domain = store.reader_reads().authenticated_domain(words[1], words[2]);
  if (!domain) return fail(domain.error());
  out << "authenticated_domain=" << debug_text(*domain) << '\n';
  auto facts = store.reader_reads().markup(words[1], words[2]);
  if (!facts) return fail(facts.error());
  for (const auto& f : *facts)
    out << "kind=" << f.kind << " name=" << debug_text(f.name) << " target=" << debug_text(f.target)
        << " domain=" << debug_text(f.domain) << '\n';
  return {};
}

Outcome schema(const fs::path& dir, Words words, std::ostream& out) {
  auto report = orvel_store::schema_report(dir);
  if (!report) return fail(report.error());
  if (!*report) return Err(std::string("no profile"));
  const auto& r = **report;
  if (words.size() == 2) {
    for (const auto& t : r.tables)
      if (t.kind == orvel_store::TableKind::Derived) out << t.name << '\n';
    return {};
  }
  out << "schema=" << r.user_version << " min_reader="
      << (r.min_reader ? std::to_string(*r.min_reader) : std::string("none"))
      << " this_build=" << orvel_store::kSchemaVersion << '\n';
  for (const auto& t : r.tables)
    out << "table=" << t.name << " kind=" << orvel_store::kind_word(t.kind) << " rows=" << t.rows
        << '\n';
  static constexpr std::array<std::string_view, 7> kFullText = {
      "entry_fts",         "entry_fts_data",   "entry_fts_idx",   "entry_fts_content",
      "entry_fts_docsize", "entry_fts_config", "mail_fts_content"};
  for (auto name : kFullText) {
    bool present = false;
    for (const auto& t : r.tables) present = present || t.name == name;
    if (!present) out << "table=" << name << " kind=derived rows=gone\n";
  }
  return {};
}

Outcome demo_init(const fs::path& dir, Words words, std::ostream& out) {
  auto at = words::parse_instant(words[5]);
  if (!at) return Err(std::move(at).error());
  auto seed = words::parse_u32(words[3]);
  if (!seed) return Err(std::move(seed).error());
  auto scale = words::parse_u64(words[7]);
  if (!scale) return Err(std::move(scale).error());
  {
    auto store = Store::create(
        dir, orvel_store::Demo{*seed, at->ms, at->offset_s, static_cast<std::size_t>(*scale)}, false);
    if (!store) return fail(store.error());
  }
  out << "initialized seed=" << *seed << " at=" << words[5] << " scale=" << *scale << '\n';
  return {};
}

Outcome sync_once(const fs::path& dir, Words, std::ostream& out) {
  CLI_OPEN(store, dir, true);
  return sync(store, out);
}

}  // namespace orvelctl::store_commands
