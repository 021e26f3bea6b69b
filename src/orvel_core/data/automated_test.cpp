#include "orvel_core/data/automated.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/html_text.hpp"
#include "orvel_core/random.hpp"

namespace orvel_core::data::automated {
namespace {

using model::Category;

// 2026-03-10 12:00 UTC on a fixed offset of +1 h.
const time::LocalClock CLOCK = time::LocalClock::fixed(1'773'144'000'000, 3600);

// How many draws took a generator state from `from` to `to`: each draw adds
// the same odd constant, so the count is the difference times its inverse.
uint32_t draws_between(uint32_t from, uint32_t to) {
  uint32_t inv = 0x6D2B79F5u;
  for (int i = 0; i < 5; ++i) inv *= 2u - 0x6D2B79F5u * inv;
  return (to - from) * inv;
}

const std::string& html_of(const AutoMessage& m) {
  static const std::string none;
  const auto* h = std::get_if<model::Body::Html>(&m.body.v);
  return h ? h->value : none;
}

const std::string& text_of(const AutoMessage& m) {
  static const std::string none;
  const auto* t = std::get_if<model::Body::Text>(&m.body.v);
  return t ? t->value : none;
}

size_t count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

// FNV-1a over every field of every thread, with separators, so that any
// change of content or order changes it.
uint64_t digest(const std::vector<AutoThread>& threads) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto eat = [&](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    h = (h ^ 0xff) * 0x100000001b3ull;
  };
  for (const auto& t : threads) {
    eat(t.subject);
    eat(t.account);
    eat(t.folder.value_or("-"));
    eat(model::name(t.category));
    for (const auto& l : t.labels) eat(l);
    for (const auto& m : t.messages) {
      eat(m.from.name);
      eat(m.from.email);
      eat(m.body.v.index() == 0 ? "text" : "html");
      eat(m.body.v.index() == 0 ? text_of(m) : html_of(m));
      for (const auto& [name, kib] : m.files) {
        eat(name);
        eat(std::to_string(kib));
      }
    }
  }
  return h;
}

std::vector<AutoThread> make(uint32_t seed, uint64_t scale = 1,
                             const time::LocalClock& clock = CLOCK) {
  uint32_t state = seed;
  return automated(state, clock, scale);
}

TEST(DemoAutomated, SectionsInOrder) {
  struct Case {
    uint64_t scale;
    size_t total;
  };
  std::vector<Case> cases = {{0, 207}, {1, 207}, {2, 414}};
  const std::pair<Category, size_t> sections[] = {
      {Category::Receipts, 32},      {Category::Deliveries, 22}, {Category::Newsletters, 36},
      {Category::Notifications, 63}, {Category::Promotions, 30}, {Category::Social, 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    const auto threads = make(7, c.scale);
    ASSERT_EQ(threads.size(), c.total);
    const uint64_t s = c.scale == 0 ? 1 : c.scale;
    size_t at = 0;
    for (const auto& [category, per_unit] : sections) {
      for (size_t n = 0; n < per_unit * s; ++n, ++at) {
        ASSERT_EQ(threads[at].category, category) << at;
        EXPECT_FALSE(threads[at].messages.empty());
        EXPECT_TRUE(threads[at].labels.empty());
        EXPECT_NE(threads[at].account, "club");
      }
    }
  }
  uint32_t zero = 7, one_ = 7;
  EXPECT_EQ(digest(automated(zero, CLOCK, 0)), digest(automated(one_, CLOCK, 1)));
  EXPECT_EQ(zero, one_);
}

TEST(DemoAutomated, Deterministic) {
  // Pinned: the mailbox must be the same on every machine and every run.
  uint32_t a = 20240601, b = 20240601;
  const auto first = automated(a, CLOCK, 1);
  const auto second = automated(b, CLOCK, 1);
  EXPECT_EQ(digest(first), digest(second));
  EXPECT_EQ(a, b);
  EXPECT_NE(digest(first), digest(make(20240602)));
  EXPECT_EQ(digest(first), 0x3a30323742a5664aull) << std::hex << digest(first);
  EXPECT_EQ(a, 0xd895633cu) << std::hex << a;
}

TEST(DemoAutomated, ReceiptDrawsAndItems) {
  // The first thread is the coffee shop's receipt; replay its five draws.
  for (uint32_t seed : {1u, 2u, 3u, 99u, 12345u}) {
    SCOPED_TRACE(seed);
    uint32_t r = seed;
    const uint64_t n = random::floor(r, 4) + 1;
    const uint64_t start = random::floor(r, 4 - n + 1);
    const std::string order = "Order " + std::to_string(random::floor(r, 90000) + 10000);
    const bool named = random::chance(r, 0.5);
    const int64_t days = static_cast<int64_t>(random::floor(r, 2));

    const auto threads = make(seed);
    const AutoThread& t = threads[0];
    EXPECT_EQ(t.account, "personal");
    EXPECT_EQ(t.subject, named ? "Your receipt from Fernhill Coffee" : order + " confirmed");
    const std::string& h = html_of(t.messages[0]);
    EXPECT_EQ(count(h, "border-top:1px solid #ececec;font-size:15px"), n);
    const char* items[] = {"Flat white", "Cardamom bun", "House blend, 250 g", "Oat cortado"};
    for (uint64_t i = 0; i < 4; ++i) {
      const bool in = i >= start && i < start + n;
      EXPECT_EQ(h.find(std::string("color:#1f1f1f\">") + items[i]) != std::string::npos, in) << i;
    }
    EXPECT_NE(h.find(order + " &middot; " + CLOCK.long_date(CLOCK.now_ms - days * 86'400'000)),
              std::string::npos);
    EXPECT_EQ(t.messages[0].from,
              (model::Address{"Fernhill Coffee", "receipts@fernhillcoffee.example"}));
  }
}

TEST(DemoAutomated, ReceiptsAndStatements) {
  for (uint32_t seed : {5u, 6u, 7u, 8u}) {
    SCOPED_TRACE(seed);
    const auto threads = make(seed, 2);
    const char* billers[] = {"Greenfield Energy", "Beacon Mobile", "Lantern TV"};
    const char* merchants[] = {"Fernhill Coffee", "Pantry Lane", "Hartley Books", nullptr,
                               "Loop Rides",      "Pagewright",  "Westmoor Rail", nullptr};
    for (size_t i = 0; i < 64; ++i) {
      SCOPED_TRACE(i);
      const AutoThread& t = threads[i];
      const AutoMessage& m = t.messages[0];
      ASSERT_EQ(t.messages.size(), 1u);
      if (i % 8 == 3 || i % 8 == 7) {
        const std::string biller = billers[(i / 4) % 3];
        EXPECT_EQ(m.from.name, biller);
        ASSERT_EQ(m.files.size(), 1u);
        EXPECT_GE(m.files[0].second, 60u);
        EXPECT_LE(m.files[0].second, 220u);
        // One month name in subject, body and file name.
        const std::string month = t.subject.substr(5, t.subject.find(' ', 5) - 5);
        std::string lower = month;
        lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
        EXPECT_TRUE(m.files[0].first.ends_with("-" + lower + ".pdf")) << m.files[0].first;
        EXPECT_NE(text_of(m).find("Your " + month + " "), std::string::npos);
        EXPECT_TRUE(text_of(m).starts_with("Hi Maren,\n\nYour "));
        EXPECT_TRUE(text_of(m).ends_with("account.\n\n" + biller));
      } else {
        const std::string merchant = merchants[i % 8];
        EXPECT_EQ(m.from.name, merchant);
        const std::string& h = html_of(m);
        const size_t items = count(h, "border-top:1px solid #ececec;font-size:15px");
        EXPECT_GE(items, 1u);
        EXPECT_LE(items, 4u);
        EXPECT_EQ(count(h, ">Delivery<"), merchant == "Pantry Lane" ? 1u : 0u);
        if (merchant == "Pantry Lane") {
          EXPECT_NE(h.find("\u00A33.50"), std::string::npos);
        }
        EXPECT_EQ(h.starts_with("<style>"),
                  merchant == "Fernhill Coffee" || merchant == "Pagewright");
        EXPECT_TRUE(m.files.empty());
      }
    }
  }
}

TEST(DemoAutomated, StatementMonthIsLocal) {
  // 00:30 on 1 April local time is still 31 March in UTC.
  const int64_t april_1_local = time::days_from_civil(2026, 4, 1) * 86'400'000 + 30 * 60'000;
  const auto plus2 = time::LocalClock::fixed(april_1_local - 2 * 3'600'000, 2 * 3600);
  struct Case {
    int64_t days;
    const char* subject;
    const char* file;
  };
  std::vector<Case> cases = {
      {0, "Your April energy statement", "greenfield-energy-april.pdf"},
      {1, "Your March energy statement", "greenfield-energy-march.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    // Find a seed whose first statement (index 3, after three receipts of
    // five draws) goes back exactly c.days.
    uint32_t seed = 0;
    for (;; ++seed) {
      uint32_t r = seed;
      for (int i = 0; i < 16; ++i) random::draw(r);
      if (static_cast<int64_t>(random::floor(r, 51)) == c.days) break;
    }
    const auto threads = make(seed, 1, plus2);
    EXPECT_EQ(threads[3].subject, c.subject);
    EXPECT_EQ(threads[3].messages[0].files[0].first, c.file);
    EXPECT_EQ(threads[3].account, "family");
  }
}

TEST(DemoAutomated, Deliveries) {
  size_t text_bodies = 0;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    const auto threads = make(seed);
    for (size_t i = 0; i < 22; ++i) {
      SCOPED_TRACE(i);
      const AutoThread& t = threads[32 + i];
      const AutoMessage& m = t.messages[0];
      EXPECT_EQ(t.account, i % 5 == 4 ? "family" : "personal");
      const bool second = i % 2 == 1;
      EXPECT_EQ(m.from, second ? addr("Blue Arrow", "tracking@bluearrow.example")
                               : addr("Dashpost", "updates@dashpost.example"));
      const std::string& h = html_of(m);
      if (h.empty()) {
        ++text_bodies;
        const std::string& s = text_of(m);
        const std::string host = second ? "bluearrow.example" : "dashpost.example";
        const auto at = s.find("Tracking number: ");
        ASSERT_NE(at, std::string::npos);
        const std::string tracking = s.substr(at + 17, 10);
        EXPECT_EQ(tracking[0], second ? 'B' : 'D');
        EXPECT_NE(s.find("\nhttps://" + host + "/track/" + tracking + "\n\n"), std::string::npos);
        EXPECT_TRUE(s.ends_with(second ? "Blue Arrow" : "Dashpost"));
      } else {
        EXPECT_NE(h.find(second ? "https://bluearrow.example/track/B"
                                : "https://dashpost.example/track/D"),
                  std::string::npos);
      }
      const bool shipped = t.subject.starts_with("Shipped: your ");
      const bool today = t.subject.starts_with("Arriving today between ");
      const bool delivered = t.subject.starts_with("Delivered: your parcel from ");
      EXPECT_EQ(shipped + today + delivered, 1);
    }
  }
  EXPECT_GT(text_bodies, 0u);
}

TEST(DemoAutomated, DrawsPerThread) {
  // Receipts 5, statements 3, deliveries 6 or 7, promotions 1, social 3 or 5;
  // the middle sections count their own draws in their tests.
  for (uint32_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(seed);
    uint32_t state = seed;
    const auto threads = automated(state, CLOCK, 1);
    uint32_t middle = seed;
    {
      std::vector<AutoThread> skip;
      for (int i = 0; i < 24 * 5 + 8 * 3; ++i) random::draw(middle);
      for (size_t i = 32; i < 54; ++i)
        for (int d = 0; d < (threads[i].subject.starts_with("Delivered") ? 7 : 6); ++d)
          random::draw(middle);
      newsletters(skip, middle, CLOCK, 1);
      notifications(skip, middle, 1);
      // The middle sections regenerate the same threads from the same state.
      ASSERT_EQ(skip.size(), 99u);
      for (size_t i = 0; i < skip.size(); ++i) EXPECT_EQ(skip[i].subject, threads[54 + i].subject);
    }
    const uint32_t tail = 30 * 1 + 8 * 3 + 16 * 5;
    EXPECT_EQ(draws_between(middle, state), tail);
  }
}

TEST(DemoAutomated, Promotions) {
  const auto threads = make(21, 1);
  const char* shops[] = {"Hatch Hardware", "Northtrail Outfitters", "Fernhill Coffee",
                         "Hartley Books", "Lantern TV"};
  const char* accounts[] = {"family", "personal", "personal", "personal", "personal"};
  for (size_t i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    const AutoThread& t = threads[153 + i];
    const std::string& h = html_of(t.messages[0]);
    EXPECT_EQ(t.messages[0].from.name, shops[i % 5]);
    EXPECT_EQ(t.account, accounts[i % 5]);
    const bool streaming = i % 5 == 4;
    EXPECT_EQ(h.find(">Start watching</a>") != std::string::npos, streaming);
    EXPECT_EQ(h.find(">Shop now</a>") != std::string::npos, !streaming);
    EXPECT_EQ(count(h, ">Included</div>"), streaming ? 3u : 0u);
    EXPECT_NE(h.find(">" + t.subject + "</div>"), std::string::npos);
    if (streaming) {
      EXPECT_TRUE(t.subject.starts_with("New this month on Lantern") ||
                  t.subject.starts_with("Your year on Lantern"));
    }
  }
}

TEST(DemoAutomated, Social) {
  size_t text_with_quote = 0, text_without = 0;
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    const auto threads = make(seed, 1);
    for (size_t i = 0; i < 24; ++i) {
      SCOPED_TRACE(i);
      const AutoThread& t = threads[183 + i];
      const AutoMessage& m = t.messages[0];
      if (i % 3 == 2) {
        EXPECT_EQ(t.account, "work");
        EXPECT_EQ(m.from, addr("Guildline", "updates@guildline.example"));
        EXPECT_FALSE(html_of(m).empty());
        if (t.subject.starts_with("Congratulate ")) {
          EXPECT_EQ(t.subject, "Congratulate Hannah Lindqvist on 3 years at Brightloom");
        }
        continue;
      }
      EXPECT_EQ(t.account, "personal");
      EXPECT_EQ(m.from, addr("Murmur", "notify@murmur.example"));
      const std::string& s = text_of(m);
      if (!s.empty()) {
        const std::string ending =
            "\n\nOpen Murmur to reply.\nhttps://murmur.example/notifications";
        EXPECT_TRUE(s.ends_with(ending));
        if (s.starts_with(t.subject + ":\n\n\u201C")) {
          ++text_with_quote;
          EXPECT_NE(s.find("\u201D" + ending), std::string::npos);
        } else {
          ++text_without;
          EXPECT_EQ(s, t.subject + "." + ending);
        }
      } else {
        EXPECT_NE(html_of(m).find(">Open Murmur</a>"), std::string::npos);
      }
      if (t.subject.ends_with(" mentioned you in a comment") && !s.empty()) {
        EXPECT_NE(s.find("\u201C@maren you need to see this.\u201D"), std::string::npos);
      }
    }
  }
  EXPECT_GT(text_with_quote, 0u);
  EXPECT_GT(text_without, 0u);
}

TEST(DemoAutomated, OneAndAddr) {
  const AutoThread t = one("studio", Category::Promotions, "Hello", addr("A", "a@b.example"),
                           model::Body::Text{"x"});
  EXPECT_EQ(t.subject, "Hello");
  EXPECT_EQ(t.account, "studio");
  EXPECT_EQ(t.category, Category::Promotions);
  EXPECT_FALSE(t.folder);
  EXPECT_TRUE(t.labels.empty());
  ASSERT_EQ(t.messages.size(), 1u);
  EXPECT_EQ(t.messages[0].from, (model::Address{"A", "a@b.example"}));
  EXPECT_TRUE(t.messages[0].files.empty());
}

TEST(DemoAutomated, MessageConversion) {
  AutoThread t = one("personal", Category::Receipts, "S", addr("Shop", "s@shop.example"),
                     model::Body::Html{"<p>Hello   there</p><p>again</p>"});
  t.messages[0].files = {{"a.pdf", 60}, {"b.pdf", 1}};
  t.messages.push_back(
      AutoMessage{model::Body::Text{"plain\n\ntext"}, addr("B", "b@x.example"), {}});
  const model::Address owner{"Maren Holt", "maren.holt@lodemail.example"};
  const int64_t times[] = {1000, 2000};
  const auto msgs = messages(t, model::ThreadId("t0043"), owner, times);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].id, "t0043-m0");
  EXPECT_EQ(msgs[1].id, "t0043-m1");
  EXPECT_EQ(msgs[0].from, t.messages[0].from);
  EXPECT_EQ(msgs[0].to, std::vector<model::Address>{owner});
  EXPECT_TRUE(msgs[0].cc.empty());
  EXPECT_EQ(msgs[0].body, t.messages[0].body);
  EXPECT_EQ(msgs[0].text, html_text::html_to_text("<p>Hello   there</p><p>again</p>"));
  EXPECT_EQ(msgs[0].preview, "Hello there again");
  ASSERT_EQ(msgs[0].attachments.size(), 2u);
  EXPECT_EQ(msgs[0].attachments[0], (model::Attachment{"t0043-m0-a0", "a.pdf", 61440}));
  EXPECT_EQ(msgs[0].attachments[1], (model::Attachment{"t0043-m0-a1", "b.pdf", 1024}));
  EXPECT_EQ(msgs[1].text, "plain\n\ntext");
  EXPECT_EQ(msgs[1].preview, "plain text");
  EXPECT_TRUE(msgs[1].attachments.empty());
  EXPECT_FALSE(msgs[0].quoted);
  EXPECT_FALSE(msgs[0].invite);
  EXPECT_EQ(msgs[0].date, 1000);
  EXPECT_EQ(msgs[1].date, 2000);
}

// Every element opened is closed in order; img and br are the void elements used.
bool balanced(const std::string& s) {
  std::vector<std::string> open;
  for (size_t at = s.find('<'); at != std::string::npos; at = s.find('<', at + 1)) {
    const size_t end = s.find_first_of(" >", at);
    if (end == std::string::npos) return false;
    if (s.compare(at, 2, "</") == 0) {
      if (open.empty() || open.back() != s.substr(at + 2, end - at - 2)) return false;
      open.pop_back();
    } else if (const std::string name = s.substr(at + 1, end - at - 1);
               name != "img" && name != "br") {
      open.push_back(name);
    }
  }
  return open.empty();
}

TEST(DemoAutomated, SendersAndMarkup) {
  // Every sender's domain is a reserved documentation domain, and every
  // HTML body is well formed and fetches nothing.
  const auto threads = make(3, 1);
  for (const auto& t : threads) {
    for (const auto& m : t.messages) {
      SCOPED_TRACE(m.from.email);
      EXPECT_TRUE(m.from.email.ends_with(".example"));
      EXPECT_EQ(count(m.from.email, "@"), 1u);
      EXPECT_EQ(count(html_of(m), "http://"), 0u);
      EXPECT_EQ(count(html_of(m), "src="), 0u);
      EXPECT_TRUE(balanced(html_of(m)));
    }
  }
}

}  // namespace
}  // namespace orvel_core::data::automated
