#pragma once

// A lead profile for the page tests: a Gmail account "g" with three
// conversations, two stored bodies and marking switched on, and ways to
// read the pages it builds item by item.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel_store/repl/replication.hpp"
#include "orvel_store/repl/steps.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store::repl::lead_testing {

// c1 (oldest) holds m1 with a stored body, c2 holds m2 with a stored body,
// c3 (newest) holds m3 whose part has no stored bytes.
inline constexpr std::string_view kLead =
    "INSERT INTO accounts VALUES('g','G','gmail','Me',NULL,0,'labels',1);"
    "INSERT INTO collections VALUES('g','INBOX','Inbox','inbox');"
    "INSERT INTO conversations VALUES('g','c1','One',100,'People',0),('g','c2','Two',200,'People',0),"
    "('g','c3','Three',300,'People',0);"
    "INSERT INTO entries(row_id,a,id,conversation,author,date_ms,preview,unread,starred) VALUES"
    "(1,'g','m1','c1','Ann',100,'one',1,0),(2,'g','m2','c2','Bob',200,'two',1,0),"
    "(3,'g','m3','c3','Cy',300,'three',1,0);"
    "INSERT INTO parts(a,entry,id,mime,size,downloadable,original,readable) VALUES"
    "('g','m1','1','text/plain',4,0,x'61616161','aa'),('g','m2','1','text/plain',4,0,x'62626262',NULL),"
    "('g','m3','1','text/plain',4,0,NULL,NULL);";

inline bool keep_all(std::string_view, std::string_view) { return false; }

struct Lead : testing::StartedProfile {
  explicit Lead(std::string_view rows = kLead) : StartedProfile(rows) {
    auto end = s.repl().enable();
    EXPECT_TRUE(end) << end.error().message();
  }

  Result<Page> page(std::uint64_t after, const std::optional<std::string>& resume = std::nullopt,
                    std::size_t max_bytes = 1 << 20, const SkipBody& skip = keep_all) {
    return s.repl().page("g", after, resume, max_bytes, skip);
  }
  // The page, failing the test when it is refused.
  Page must(std::uint64_t after, const std::optional<std::string>& resume = std::nullopt,
            std::size_t max_bytes = 1 << 20, const SkipBody& skip = keep_all) {
    auto p = page(after, resume, max_bytes, skip);
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : Page{};
  }
  // The position of one mark; -1 when there is none.
  std::int64_t seq(std::string_view kind, std::string_view id) {
    auto v = c.query_optional<std::int64_t>("SELECT seq FROM repl_mark WHERE a='g' AND kind=?1 AND id=?2", kind, id);
    EXPECT_TRUE(v) << v.error().message();
    return v && *v ? **v : -1;
  }
  std::uint64_t head() { return static_cast<std::uint64_t>(count("SELECT coalesce(max(seq),0) FROM repl_mark WHERE a='g'")); }
  // The Conversation item of `id` as the profile holds it now.
  Item snapshot(std::string_view id) {
    auto st = c.prepare(conversation_sql());
    EXPECT_TRUE(st) << st.error().message();
    if (!st) return {};
    auto item = conversation(*st, "g", id);
    EXPECT_TRUE(item) << item.error().message();
    return item ? std::move(*item) : Item{};
  }
};

// One item as a short line: its kind and what it is about.
inline std::string line(const Item& item) {
  struct Line {
    std::string operator()(const Item::Rebind& r) const { return "rebind " + r.from + ">" + r.to; }
    std::string operator()(const Item::Conversation& c) const {
      return "conversation " + c.id + (c.state ? "" : " gone");
    }
    std::string operator()(const Item::Body& b) const { return "body " + b.entry + "/" + b.part; }
    std::string operator()(const Item::Catalog&) const { return "catalog"; }
    std::string operator()(const Item::Outcome& o) const { return "outcome " + o.origin + "/" + std::to_string(o.j); }
    std::string operator()(const Item::Value&) const { return "value"; }
    std::string operator()(const Item::Draft&) const { return "draft"; }
    std::string operator()(const Item::Sent& s) const { return "sent " + s.mid; }
  };
  return std::visit(Line{}, item.v);
}

inline std::vector<std::string> lines(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& item : items) out.push_back(line(item));
  return out;
}

inline std::string invalid_text(const Error& e) {
  const auto* i = std::get_if<Error::Invalid>(&e.v);
  return i ? std::string(i->value.view()) : "not Invalid: " + e.message();
}

}  // namespace orvel_store::repl::lead_testing
