// The record layer on a list-page-shaped record: 50 rows of mixed fields,
// written generically and by hand, read from text, bytes and a value tree.
// The record reader is also timed on text it has no fast path for (keys in
// another order, indented text), and the value-tree parser beside RapidJSON's
// DOM on the same page (a reference point only; the system does not use it).

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <rapidjson/document.h>

#include "orvel_core/json/json.hpp"

namespace bench_json {

namespace json = orvel_core::json;

enum class Importance : uint8_t { Low, Normal, High };
BOOST_DESCRIBE_ENUM(Importance, Low, Normal, High)

struct Sender {
  std::string name;
  std::string address;
  bool operator==(const Sender&) const = default;
};
ORVEL_RECORD(Sender, name, address)

struct Snooze {
  int64_t until_ms = 0;
  std::string reason;
  bool operator==(const Snooze&) const = default;
};
ORVEL_RECORD(Snooze, until_ms, reason)

struct Badge {
  struct None {
    static constexpr std::string_view tag = "None";
    bool operator==(const None&) const = default;
  };
  struct Count {
    static constexpr std::string_view tag = "Count";
    uint32_t value = 0;
    bool operator==(const Count&) const = default;
  };
  struct Label {
    static constexpr std::string_view tag = "Label";
    std::string name;
    std::string color;
    bool operator==(const Label&) const = default;
  };
  using Variant = std::variant<None, Count, Label>;
  Variant v;
  bool operator==(const Badge&) const = default;
};
ORVEL_RECORD(Badge::Label, name, color)
ORVEL_SUM(Badge)

struct Row {
  uint64_t id = 0;
  uint64_t thread_id = 0;
  std::string subject;
  std::string snippet;
  Sender from;
  int64_t date_ms = 0;
  int64_t received_ms = 0;
  uint32_t message_count = 0;
  uint32_t unread_count = 0;
  bool starred = false;
  bool has_attachments = false;
  std::optional<std::string> draft_text;
  std::optional<Snooze> snoozed;
  std::vector<std::string> labels;
  Importance importance = Importance::Normal;
  Badge badge;
  double score = 0;
  bool operator==(const Row&) const = default;
};
ORVEL_RECORD(Row, id, thread_id, subject, snippet, from, date_ms, received_ms, message_count, unread_count,
             starred, has_attachments, draft_text, snoozed, labels, importance, badge, score)

struct Page {
  std::string account;
  uint64_t total = 0;
  uint32_t offset = 0;
  bool more = false;
  std::optional<std::string> cursor;
  std::vector<Row> rows;
  bool operator==(const Page&) const = default;
};
ORVEL_RECORD(Page, account, total, offset, more, cursor, rows)

// ---- the page ----

uint64_t next(uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

Page make_page() {
  static constexpr std::string_view subjects[] = {
      "Re: Quarterly report \xE2\x80\x94 numbers for Q3 \"final\" version",
      "Fwd: Caf\xC3\xA9 meeting on Thursday at 10:30, bring the slides",
      "Gr\xC3\xB6\xC3\x9F" "e der Anlagen \xC3\xBC" "berpr\xC3\xBC" "fen bitte",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE4\xBB\xB6\xE5\x90\x8D: \xE4\xBC\x9A\xE8\xAD\xB0\xE3\x81\xAE\xE4\xBA\x88\xE5\xAE\x9A",
      "Your invoice #48213 is ready \xF0\x9F\x93\x84",
      "Build failed on main: C:\\build\\out\\log.txt",
      "Lunch?",
      "Weekly digest: 12 new posts in the design group",
  };
  static constexpr std::string_view snippets[] = {
      "Hi all, attached are the revised figures. The margin line moved a little after the "
      "last adjustment, see tab 3.\nLet me know before Friday whether we ship this one.",
      "Bonjour \xC3\xA0 tous, la r\xC3\xA9union est d\xC3\xA9plac\xC3\xA9" "e en salle B. Merci de "
      "confirmer votre pr\xC3\xA9sence avant midi\xE2\x80\xA6 \"\xC3\xA0 bient\xC3\xB4t\"",
      "The job stopped at step 4 of 7:\tlink error in module core. Full output below; the "
      "previous green build was two commits earlier.",
      "\xE3\x81\x8A\xE4\xB8\x96\xE8\xA9\xB1\xE3\x81\xAB\xE3\x81\xAA\xE3\x81\xA3\xE3\x81\xA6\xE3\x81"
      "\x8A\xE3\x82\x8A\xE3\x81\xBE\xE3\x81\x99\xE3\x80\x82 Please find the schedule for next week "
      "in the shared folder.",
      "Thanks for your order! Your parcel is on its way and should arrive within three to five "
      "working days. Track it any time from your account page.",
  };
  static constexpr std::string_view names[] = {"Ana Mar\xC3\xADn", "Jonas Becker", "\xE5\xB1\xB1\xE7\x94\xB0 \xE5\xA4\xAA\xE9\x83\x8E",
                                               "Build Bot", "Priya N."};
  static constexpr std::string_view labels[] = {"INBOX", "Work", "Receipts", "Family/Trips 2024", "Important"};

  uint64_t x = 0x9E3779B97F4A7C15ull;
  Page p;
  p.account = "ana@example.org";
  p.total = 4213;
  p.offset = 100;
  p.more = true;
  p.cursor = "c:1716000000000:88213";
  for (int i = 0; i < 50; ++i) {
    Row r;
    r.id = 1'000'000'000'000ull + next(x) % 1'000'000'000ull;
    r.thread_id = 2'000'000'000'000ull + next(x) % 1'000'000'000ull;
    r.subject = subjects[next(x) % std::size(subjects)];
    r.snippet = snippets[next(x) % std::size(snippets)];
    const auto& n = names[next(x) % std::size(names)];
    r.from = Sender{std::string(n), "sender" + std::to_string(i) + "@mail.example.com"};
    r.date_ms = 1'716'000'000'000 + static_cast<int64_t>(next(x) % 86'400'000);
    r.received_ms = r.date_ms + static_cast<int64_t>(next(x) % 60'000);
    r.message_count = static_cast<uint32_t>(1 + next(x) % 30);
    r.unread_count = static_cast<uint32_t>(next(x) % (r.message_count + 1));
    r.starred = next(x) % 4 == 0;
    r.has_attachments = next(x) % 3 == 0;
    if (i % 7 == 3) r.draft_text = "Sounds good \xE2\x80\x94 I'll send the \"v2\" tonight.";
    if (i % 9 == 5) r.snoozed = Snooze{r.date_ms + 3'600'000, "until tomorrow morning"};
    for (uint64_t k = 0, m = 1 + next(x) % 3; k < m; ++k) r.labels.emplace_back(labels[next(x) % std::size(labels)]);
    r.importance = static_cast<Importance>(next(x) % 3);
    switch (next(x) % 3) {
      case 0: r.badge.v = Badge::None{}; break;
      case 1: r.badge.v = Badge::Count{static_cast<uint32_t>(next(x) % 100)}; break;
      default: r.badge.v = Badge::Label{"urgent", "#d93025"}; break;
    }
    r.score = static_cast<double>(next(x) % 100'000) / 997.0;
    p.rows.push_back(std::move(r));
  }
  return p;
}

// ---- the same text, written by hand ----

// A literal of known length (no strlen at run time).
template <size_t N>
void lit(std::string& out, const char (&s)[N]) {
  out.append(s, N - 1);
}

void hand_quoted(std::string& out, std::string_view s) { json::append_quoted(out, s); }

void hand_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void hand_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void hand_row(std::string& out, const Row& r) {
  lit(out, "{\"id\":");
  hand_u64(out, r.id);
  lit(out, ",\"thread_id\":");
  hand_u64(out, r.thread_id);
  lit(out, ",\"subject\":");
  hand_quoted(out, r.subject);
  lit(out, ",\"snippet\":");
  hand_quoted(out, r.snippet);
  lit(out, ",\"from\":{\"name\":");
  hand_quoted(out, r.from.name);
  lit(out, ",\"address\":");
  hand_quoted(out, r.from.address);
  lit(out, "},\"date_ms\":");
  hand_i64(out, r.date_ms);
  lit(out, ",\"received_ms\":");
  hand_i64(out, r.received_ms);
  lit(out, ",\"message_count\":");
  hand_u64(out, r.message_count);
  lit(out, ",\"unread_count\":");
  hand_u64(out, r.unread_count);
  if (r.starred) lit(out, ",\"starred\":true");
  else lit(out, ",\"starred\":false");
  if (r.has_attachments) lit(out, ",\"has_attachments\":true");
  else lit(out, ",\"has_attachments\":false");
  lit(out, ",\"draft_text\":");
  if (r.draft_text) hand_quoted(out, *r.draft_text);
  else lit(out, "null");
  lit(out, ",\"snoozed\":");
  if (r.snoozed) {
    lit(out, "{\"until_ms\":");
    hand_i64(out, r.snoozed->until_ms);
    lit(out, ",\"reason\":");
    hand_quoted(out, r.snoozed->reason);
    out += '}';
  } else {
    lit(out, "null");
  }
  lit(out, ",\"labels\":[");
  for (size_t i = 0; i < r.labels.size(); ++i) {
    if (i) out += ',';
    hand_quoted(out, r.labels[i]);
  }
  lit(out, "],\"importance\":");
  switch (r.importance) {
    case Importance::Low: lit(out, "\"Low\""); break;
    case Importance::Normal: lit(out, "\"Normal\""); break;
    case Importance::High: lit(out, "\"High\""); break;
  }
  lit(out, ",\"badge\":");
  switch (r.badge.v.index()) {
    case 0: lit(out, "\"None\""); break;
    case 1:
      lit(out, "{\"Count\":");
      hand_u64(out, std::get<1>(r.badge.v).value);
      out += '}';
      break;
    default: {
      const auto& l = std::get<2>(r.badge.v);
      lit(out, "{\"Label\":{\"name\":");
      hand_quoted(out, l.name);
      lit(out, ",\"color\":");
      hand_quoted(out, l.color);
      lit(out, "}}");
    }
  }
  lit(out, ",\"score\":");
  json::append_f64(out, r.score);
  out += '}';
}

void hand_page(std::string& out, const Page& p) {
  lit(out, "{\"account\":");
  hand_quoted(out, p.account);
  lit(out, ",\"total\":");
  hand_u64(out, p.total);
  lit(out, ",\"offset\":");
  hand_u64(out, p.offset);
  if (p.more) lit(out, ",\"more\":true");
  else lit(out, ",\"more\":false");
  lit(out, ",\"cursor\":");
  if (p.cursor) hand_quoted(out, *p.cursor);
  else lit(out, "null");
  lit(out, ",\"rows\":[");
  for (size_t i = 0; i < p.rows.size(); ++i) {
    if (i) out += ',';
    hand_row(out, p.rows[i]);
  }
  lit(out, "]}");
}

// ---- the same content laid out differently ----

// Compact text re-indented by two spaces a level, one member or element a line,
// members kept in their order.
std::string indented(std::string_view text) {
  std::string out;
  int depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\') out += text[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; out += c; break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < text.size() && (text[i + 1] == '}' || text[i + 1] == ']')) break;
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        if (out.back() != '{' && out.back() != '[') {
          --depth;
          newline();
        }
        out += c;
        break;
      case ',': out += c; newline(); break;
      case ':': out += ": "; break;
      default: out += c;
    }
  }
  return out;
}

// ---- fixtures, checked once ----

struct Fixture {
  Page page;
  std::string text;
  json::Value tree;
  std::string sorted_text;    // members in ascending key order, not declared order
  std::string indented_text;  // declared order, indented

  Fixture() : page(make_page()) {
    text = json::to_text(page);
    std::string hand;
    hand_page(hand, page);
    if (hand != text) {
      std::fprintf(stderr, "bench_json: the hand-written text differs from the generic one\n");
      std::abort();
    }
    auto back = json::from_text<Page>(text);
    auto parsed = json::parse(text);
    if (!back || !(*back == page) || !parsed) {
      std::fprintf(stderr, "bench_json: the page does not read back\n");
      std::abort();
    }
    tree = std::move(*parsed);
    auto from_tree = json::from_value<Page>(tree);
    if (!from_tree || !(*from_tree == page) || !(json::to_value(page) == tree)) {
      std::fprintf(stderr, "bench_json: the value tree does not match the page\n");
      std::abort();
    }
    sorted_text = json::render(tree);
    indented_text = indented(text);
    for (const std::string* t : {&sorted_text, &indented_text}) {
      auto other = json::from_text<Page>(*t);
      auto other_tree = json::parse(*t);
      if (*t == text || !other || !(*other == page) || !other_tree || !(*other_tree == tree)) {
        std::fprintf(stderr, "bench_json: a re-laid-out text does not read back\n");
        std::abort();
      }
    }
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    if (d.HasParseError() || !d.IsObject() || d["rows"].Size() != page.rows.size()) {
      std::fprintf(stderr, "bench_json: RapidJSON does not read the page\n");
      std::abort();
    }
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Checked before any benchmark runs, whichever are selected.
[[maybe_unused]] const bool fixture_checked = (fixture(), true);

void bytes_per_iteration(benchmark::State& state, size_t n) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
  state.counters["page_bytes"] = static_cast<double>(n);
}

void BM_WriteGeneric(benchmark::State& state) {
  const auto& f = fixture();
  std::string out;
  out.reserve(f.text.size());
  for (auto _ : state) {
    out.clear();
    json::append_text(out, f.page);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  bytes_per_iteration(state, f.text.size());
}
BENCHMARK(BM_WriteGeneric);

void BM_WriteHandWritten(benchmark::State& state) {
  const auto& f = fixture();
  std::string out;
  out.reserve(f.text.size());
  for (auto _ : state) {
    out.clear();
    hand_page(out, f.page);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  bytes_per_iteration(state, f.text.size());
}
BENCHMARK(BM_WriteHandWritten);

void BM_ReadText(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto r = json::from_text<Page>(f.text);
    benchmark::DoNotOptimize(r);
  }
  bytes_per_iteration(state, f.text.size());
}
BENCHMARK(BM_ReadText);

// Keys in another order than declared: every key is looked up.
void BM_ReadTextSortedKeys(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto r = json::from_text<Page>(f.sorted_text);
    benchmark::DoNotOptimize(r);
  }
  bytes_per_iteration(state, f.sorted_text.size());
}
BENCHMARK(BM_ReadTextSortedKeys);

void BM_ReadTextIndented(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto r = json::from_text<Page>(f.indented_text);
    benchmark::DoNotOptimize(r);
  }
  bytes_per_iteration(state, f.indented_text.size());
}
BENCHMARK(BM_ReadTextIndented);

void BM_ReadBytes(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto r = json::from_bytes<Page>(std::string_view(f.text));
    benchmark::DoNotOptimize(r);
  }
  bytes_per_iteration(state, f.text.size());
}
BENCHMARK(BM_ReadBytes);

void BM_ParseValue(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto r = json::parse(f.text);
    benchmark::DoNotOptimize(r);
  }
  bytes_per_iteration(state, f.text.size());
}
BENCHMARK(BM_ParseValue);

void BM_ParseValueIndented(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto r = json::parse(f.indented_text);
    benchmark::DoNotOptimize(r);
  }
  bytes_per_iteration(state, f.indented_text.size());
}
BENCHMARK(BM_ParseValueIndented);

// The reference point for BM_ParseValue: RapidJSON's DOM with its default
// (pooled) allocator and flags, on the same text.
void BM_ParseRapidJsonDom(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(f.text.data(), f.text.size());
    benchmark::DoNotOptimize(d.HasParseError());
    benchmark::ClobberMemory();
  }
  bytes_per_iteration(state, f.text.size());
}
BENCHMARK(BM_ParseRapidJsonDom);

// Bytes are those of the page's text, so the figures compare with the text readers.
void BM_ReadFromValue(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto r = json::from_value<Page>(f.tree);
    benchmark::DoNotOptimize(r);
  }
  bytes_per_iteration(state, f.text.size());
}
BENCHMARK(BM_ReadFromValue);

void BM_WriteValueTree(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto v = json::to_value(f.page);
    benchmark::DoNotOptimize(v);
  }
  bytes_per_iteration(state, f.text.size());
}
BENCHMARK(BM_WriteValueTree);

}  // namespace bench_json
