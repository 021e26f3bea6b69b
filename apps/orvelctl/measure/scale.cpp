#include "orvelctl/measure/scale.hpp"

#include <time.h>

#include <array>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "orvel_source/changes.hpp"
#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/health/checkup.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/space.hpp"
#include "orvel_store/store.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::scale {

namespace {

namespace fs = std::filesystem;
using orvel_core::Err;
using orvel_source::Actor;
using orvel_source::Change;
using orvel_source::CollectionRole;

constexpr std::array<std::string_view, 50> kWords = {
    "project",  "update",   "meeting",  "review",   "budget",   "launch",  "draft",
    "invoice",  "travel",   "plan",     "design",   "notes",    "release", "question",
    "schedule", "contract", "report",   "team",     "quarter",  "customer", "feedback",
    "agenda",   "deadline", "proposal", "summary",  "photos",   "dinner",  "weekend",
    "flight",   "hotel",    "receipt",  "order",    "shipping", "account", "security",
    "password", "renewal",  "café",     "naïve",    "résumé",   "東京",    "会議",
    "👍",       "garden",   "piano",    "school",   "doctor",   "insurance", "taxes",
    "lease"};

constexpr std::array<std::string_view, 10> kFirstNames = {
    "Avery", "Blake", "Casey", "Devon", "Emery", "Finley", "Harper", "Jordan", "Kendall", "Logan"};
constexpr std::array<std::string_view, 8> kLastNames = {
    "Ashdown", "Brightwater", "Corran", "Dellmere", "Everly", "Fenwick", "Galloway", "Hartsell"};

constexpr std::uint64_t kPeople = 3000;
constexpr std::uint64_t kPageMessages = 2000;
constexpr std::uint64_t kProgressMessages = 20000;
constexpr std::uint64_t kYearsMs = 157'680'000'000;  // 1,825 days
constexpr std::uint64_t kSpreadMs = 2'592'000'000;   // 30 days
constexpr std::uint64_t kHourMs = 3'600'000;
constexpr std::string_view kAccount = "scale";
constexpr std::string_view kOwnAddress = "me@scale.example";
constexpr std::string_view kBuildPragmas = "PRAGMA synchronous=OFF;PRAGMA temp_store=MEMORY";
// The build's one connection keeps the growing tables and their indexes in
// memory (256 MiB) rather than reading pages back from the disk; it is set
// after the read model, which sets a cache of its own.
constexpr std::string_view kBuildCache = "PRAGMA cache_size=-262144";
constexpr std::string_view kProfileSync = "PRAGMA synchronous=FULL";

// xorshift64: one draw advances the state and yields it.
std::uint64_t draw(std::uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

std::string decimal(std::uint64_t n) { return std::to_string(n); }

// Seconds with one decimal, written without the locale's decimal mark.
std::string seconds(std::chrono::steady_clock::time_point since) {
  using namespace std::chrono;
  const auto ms = static_cast<std::uint64_t>(
      duration_cast<milliseconds>(steady_clock::now() - since).count());
  const std::uint64_t tenths = (ms + 50) / 100;
  return decimal(tenths / 10) + "." + decimal(tenths % 10);
}

std::int64_t wall_ms() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

Actor own() { return Actor{"Me", std::string(kOwnAddress)}; }

std::vector<Actor> people() {
  std::vector<Actor> out;
  out.reserve(kPeople);
  for (std::uint64_t k = 0; k < kPeople; ++k) {
    std::string name(kFirstNames[k % 10]);
    name += ' ';
    name += kLastNames[k % 8];
    out.push_back(Actor{std::move(name),
                        "person" + decimal(k) + "." + decimal(k % 50) + "@people.scale.example"});
  }
  return out;
}

std::string label_name(std::uint64_t i) {
  switch (i % 4) {
    case 0:
      return "Projects/P" + decimal(i);
    case 1:
      return "Clients/C" + decimal(i % 40) + "/" + decimal(2015 + i % 12);
    case 2:
      return "Lists/L" + decimal(i);
    default:
      return "Personal/" + std::string(kWords[i % 50]) + decimal(i);
  }
}

std::string label_id(std::uint64_t i) { return "scale:L" + decimal(i); }

orvel_source::Discovery discovery(std::uint64_t labels) {
  orvel_source::Discovery d;
  d.account = std::string(kAccount);
  d.name = "Scale";
  d.kind = "imap";
  d.identity = own();
  d.collections = {{"scale:INBOX", "Inbox", CollectionRole::Inbox},
                   {"scale:SENT", "Sent", CollectionRole::Sent},
                   {"scale:DRAFTS", "Drafts", CollectionRole::Drafts},
                   {"scale:ARCHIVE", "Archive", CollectionRole::Archive},
                   {"scale:TRASH", "Trash", CollectionRole::Trash},
                   {"scale:JUNK", "Junk", CollectionRole::Junk}};
  for (std::uint64_t i = 0; i < labels; ++i)
    d.collections.push_back({label_id(i), label_name(i), CollectionRole::Custom});
  d.capabilities = {{1, true}, {4, true}, {5, true}};
  d.stream = std::string(kAccount);
  d.hue = 210.0f;
  d.labels = false;
  return d;
}

orvel_store::imap::ImapAccount account_record(std::uint64_t seed) {
  orvel_store::imap::ImapAccount a;
  a.a = std::string(kAccount);
  a.name = "Scale";
  a.host = "127.0.0.1";
  a.port = 9;  // discard: no server is expected there
  a.tls = "implicit";
  a.username = std::string(kOwnAddress);
  a.credential = "scale-" + decimal(seed);
  a.fixture_file = true;
  a.server_caps = "IMAP4rev1 MOVE UIDPLUS";
  return a;
}

// The conversation sizes of step one, raised or lowered one by one, in turn
// from the first conversation, until they add up to `messages`.
std::vector<std::uint64_t> sizes(std::uint64_t& state, std::uint64_t conversations,
                                 std::uint64_t messages) {
  std::vector<std::uint64_t> out;
  out.reserve(conversations);
  std::uint64_t sum = 0;
  for (std::uint64_t c = 0; c < conversations; ++c) {
    std::uint64_t size;
    if (draw(state) % 1000 < 2) {
      size = 150 + draw(state) % 250;
    } else if (draw(state) % 1000 < 20) {
      size = 20 + draw(state) % 40;
    } else {
      size = 1 + draw(state) % 4;
    }
    out.push_back(size);
    sum += size;
  }
  if (conversations == 0) return out;
  if (messages >= sum) {
    // Adding one at a time round the ring is q to each and one more to the first r.
    const std::uint64_t d = messages - sum;
    const std::uint64_t q = d / conversations, r = d % conversations;
    for (std::uint64_t i = 0; i < conversations; ++i) out[i] += q + (i < r ? 1 : 0);
    return out;
  }
  std::uint64_t d = sum - messages;  // messages >= conversations, so this ends
  for (std::uint64_t n = 0; d != 0; ++n) {
    auto& size = out[n % conversations];
    if (size > 1) {
      --size;
      --d;
    }
  }
  return out;
}

class Pages {
 public:
  Pages(orvel_store::Store& store, std::ostream& out, std::chrono::steady_clock::time_point start)
      : store_(store), out_(out), start_(start) {}

  std::vector<Change>& changes() { return changes_; }
  std::uint64_t count() const { return count_; }

  // Counts one message; every 2,000th hands the page over.
  orvel_store::Result<void> counted() {
    ++count_;
    if (count_ % kPageMessages != 0) return {};
    ORVEL_TRY(hand(orvel_source::PageEnd::More{decimal(count_)}));
    if (count_ % kProgressMessages == 0)
      out_ << "written=" << count_ << " s=" << seconds(start_) << '\n';
    return {};
  }

  orvel_store::Result<void> finish() { return hand(orvel_source::PageEnd::Done{"done"}); }

 private:
  orvel_store::Result<void> hand(orvel_source::PageEnd end) {
    orvel_source::ChangePage page{std::move(changes_), std::move(end)};
    changes_.clear();
    changes_.reserve(kPageMessages + 64);
    ORVEL_TRY(store_.intake().ingest(kAccount, kAccount, page));
    return {};
  }

  orvel_store::Store& store_;
  std::ostream& out_;
  std::chrono::steady_clock::time_point start_;
  std::vector<Change> changes_;
  std::uint64_t count_ = 0;
};

orvel_store::Result<void> fill(const Shape& shape, std::int64_t now_ms, Pages& pages) {
  const std::uint64_t C = shape.conversations, L = shape.labels;
  std::uint64_t state = 0x9E3779B97F4A7C15ull * (shape.seed == 0 ? 1 : shape.seed);
  const std::vector<Actor> folks = people();
  const Actor me = own();
  const std::vector<std::uint64_t> size_of = sizes(state, C, shape.messages);

  for (std::uint64_t c = 0; c < C; ++c) {
    const std::uint64_t n = size_of[c];
    std::string cid = "scale:t" + decimal(c);
    const auto base = static_cast<std::uint64_t>(static_cast<unsigned __int128>(c) * kYearsMs / C);
    const std::uint64_t r1 = draw(state);
    const std::uint64_t r2 = draw(state);
    const std::uint64_t spread = n >= 2 ? r2 % kSpreadMs : 0;
    const std::uint64_t r3 = draw(state);
    std::string subject = words(state, r3 % 6 + 3);
    const bool inbox = c < C / 25 || draw(state) % 1000 < 5;
    std::optional<std::string> first, second;
    if (L > 0) {
      if (draw(state) % 1000 <= 399) first = label_id(draw(state) % L);
      if (draw(state) % 1000 <= 99) second = label_id(draw(state) % L);
    }
    const std::uint64_t d1 = draw(state);
    const bool people_category = draw(state) % 1000 >= 350;
    const std::uint64_t d3 = draw(state);
    const std::int64_t T =
        now_ms - static_cast<std::int64_t>(base) - static_cast<std::int64_t>(r1 % kHourMs);

    pages.changes().push_back(Change::Conversation{orvel_source::Conversation{
        cid, std::move(subject), people_category ? "People" : "Updates", T, false}});

    for (std::uint64_t j = 0; j < n; ++j) {
      const bool mine = people_category && j % 3 == 1;
      const Actor& sender = mine ? me : folks[(j == 0 ? d3 : draw(state)) % kPeople];
      const std::int64_t date =
          n == 1 ? T
                 : (T - static_cast<std::int64_t>(spread)) +
                       static_cast<std::int64_t>(
                           static_cast<unsigned __int128>(j) * spread / (n - 1));

      orvel_source::Entry e;
      e.boxes.push_back(mine ? "scale:SENT" : inbox ? "scale:INBOX" : "scale:ARCHIVE");
      if (first) e.boxes.push_back(*first);
      if (second && second != first) e.boxes.push_back(*second);

      const bool attached = draw(state) % 1000 < 80;
      const std::uint64_t b = draw(state);
      std::uint64_t attachment = 0, mix = b;
      if (attached) {
        mix = draw(state);
        attachment = mix % 3'000'000 + 200'000;
      }
      const std::uint64_t recipients = people_category ? (mix & 3) + 1 : 1;
      for (std::uint64_t k = 0; k < recipients; ++k) e.to.push_back(folks[draw(state) % kPeople]);
      if (!mine) e.to.push_back(me);
      if (attached) {
        std::string file = words(state, 2);
        for (char& ch : file)
          if (ch == ' ') ch = '-';
        file += ".pdf";
        orvel_source::Part part;
        part.id = "2";
        part.mime = "application/pdf";
        part.filename = std::move(file);
        part.size = b % 60'000 + attachment;
        part.downloadable = true;
        e.parts.push_back(std::move(part));
      }
      e.id = cid + ":1:" + decimal(pages.count() + 1);
      e.conversation = cid;
      e.author = sender;
      e.preview = words(state, draw(state) % 20 + 20);
      e.size_estimate = static_cast<std::uint32_t>(b % 60'000 + 2'000 + attachment);
      if (c >= 400 || mine) {
        e.unread = draw(state) % 1000 < 5;
      } else {
        e.unread = draw(state) % 1000 <= 499 || draw(state) % 1000 < 5;
      }
      e.starred = j == 0 && d1 % 1000 < 10;
      e.date_ms = date;
      pages.changes().push_back(Change::Entry{std::move(e)});
      ORVEL_TRY(pages.counted());
    }
  }
  return pages.finish();
}

orvel_store::Result<std::uint64_t> run_build(const fs::path& dir, const Shape& shape,
                                             std::int64_t now_ms, std::ostream& out,
                                             std::chrono::steady_clock::time_point start) {
  using orvel_store::Store;
  ORVEL_TRY_ASSIGN(auto store, Store::create(dir, std::nullopt, true));
  // The file is new and only complete at the end, so a page's commit need not
  // wait for the disk: a build cut short leaves an unfinished test profile
  // either way. The statement journals of the pages stay in memory.
  ORVEL_TRY(store.connection().batch(kBuildPragmas));
  ORVEL_TRY(store.schema_steps().init_credentials());
  ORVEL_TRY(store.schema_steps().init_google());
  ORVEL_TRY(store.schema_steps().init_outbox());
  ORVEL_TRY(store.schema_steps().init_submissions());
  ORVEL_TRY(store.schema_steps().init_attachments());
  ORVEL_TRY(store.schema_steps().init_search());
  ORVEL_TRY(store.enable_projection(0));
  ORVEL_TRY(store.connection().batch(kBuildCache));

  std::vector<orvel_source::WritableFolder> folders;
  for (std::string_view box : {"INBOX", "SENT", "DRAFTS", "ARCHIVE", "TRASH", "JUNK"})
    folders.push_back({"scale:" + std::string(box), true, true});
  ORVEL_TRY(store.intake().add_scale_account(account_record(shape.seed), discovery(shape.labels),
                                             "scale:ARCHIVE", "scale:TRASH", folders));

  Pages pages(store, out, start);
  ORVEL_TRY(fill(shape, now_ms, pages));
  // Synced again, the checkpoint writes the whole profile to the disk before
  // the build says it is done.
  ORVEL_TRY(store.connection().batch(kProfileSync));
  ORVEL_TRY(store.checkup().checkpoint());
  return pages.count();
}

}  // namespace

std::string words(std::uint64_t& state, std::uint64_t count) {
  std::string out;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i != 0) out += ' ';
    out += kWords[draw(state) % kWords.size()];
  }
  return out;
}

Outcome build_at(const fs::path& dir, const Shape& shape, std::int64_t now_ms, std::ostream& out) {
  const auto start = std::chrono::steady_clock::now();
  if (shape.messages < shape.conversations)
    return Err(std::string("scale-build needs at least one message per conversation"));
  auto written = run_build(dir, shape, now_ms, out, start);
  if (!written) return Err(written.error().message());
  out << "built conversations=" << shape.conversations << " messages=" << *written
      << " labels=" << shape.labels << " s=" << seconds(start) << '\n';
  return {};
}

Outcome build(const fs::path& dir, const Shape& shape, std::ostream& out) {
  return build_at(dir, shape, wall_ms(), out);
}

Outcome command(const fs::path& dir, std::span<const std::string_view> w, std::ostream& out) {
  Shape shape;
  std::uint64_t* fields[] = {&shape.conversations, &shape.messages, &shape.labels, &shape.seed};
  for (std::size_t i = 0; i < 4; ++i) {
    auto n = orvelctl::words::parse_u64(w[2 + 2 * i]);
    if (!n) return Err(std::move(n).error());
    *fields[i] = *n;
  }
  return build(dir, shape, out);
}

}  // namespace orvelctl::scale
