#pragma once

// A profile for the list builder tests: one account, the read model on, the
// clock pinned, and conversations of chosen kind, author, day and flags.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "orvel_store/pages_testing.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_engine::list::testing {

inline constexpr std::int64_t kDayMs = 86400000;

struct ListProfile {
  orvel_store::testing::Pages p;
  // The local midnight (UTC) that begins the pinned day.
  std::int64_t today = orvel_store::projection::day_of(orvel_store::testing::kNow, 0);

  // The kinds are the source's categories: mail of a synthetic account is not filed.
  ListProfile() { p.run("UPDATE accounts SET kind='synthetic'"); }

  orvel_store::Store& store() { return p.s; }

  // A conversation of one message from `author` (address "{author}@example.com").
  void add(const std::string& id, std::int64_t date, const std::string& kind,
           const std::string& author, bool unread = false, bool team = false,
           const std::string& box = "acct:archive") {
    auto r = p.c.execute("INSERT INTO conversations VALUES('acct',?1,'t',?2,?3,?4)", id, date, kind,
                         team);
    ASSERT_TRUE(r) << r.error().message();
    p.mail({.id = id + ".1", .conversation = id, .date = date, .boxes = {box}, .unread = unread,
            .author = author, .endpoint = author + "@example.com"});
  }

  void publish() { p.publish(); }

  // A scope without a window: the account's archive.
  orvel_store::projection::ListScope scope(std::string_view name = "acct:archive") {
    auto s = p.s.read_model().list_scope(name, orvel_store::testing::kNow);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : orvel_store::projection::ListScope{};
  }
};

}  // namespace orvel_engine::list::testing
