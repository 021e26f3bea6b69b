#pragma once

// Builders shared by the ingest, echo, account and body cache tests: a fresh
// profile with one account and its usual collections, and message changes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_source/changes.hpp"
#include "orvel_store/intake/ingest.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store::testing {

using orvel_source::Change;
using orvel_source::ChangePage;
using orvel_source::PageEnd;

// A created profile in `dir` holding account `a` of `kind` with the
// collections a:inbox, a:drafts, a:sent and a:archive.
inline Store profile_with_account(const std::filesystem::path& dir, const std::string& a = "acct",
                                  const std::string& kind = "imap") {
  auto s = Store::create(dir, std::nullopt, false);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  auto& c = s->connection();
  auto r = c.execute("INSERT INTO accounts VALUES(?1,'Account',?2,'Me',NULL,0,'folders',1)", a, kind);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  for (auto [box, role] : {std::pair{":inbox", "inbox"}, std::pair{":drafts", "drafts"},
                           std::pair{":sent", "sent"}, std::pair{":archive", "archive"}}) {
    auto b = c.execute("INSERT INTO collections VALUES(?1,?2,?3,?4)", a, a + box, role, role);
    EXPECT_TRUE(b) << (b ? "" : b.error().message());
  }
  return std::move(*s);
}

inline Change conversation(const std::string& id, const std::string& title, std::int64_t last_ms) {
  return Change::Conversation{orvel_source::Conversation{id, title, "People", last_ms, false}};
}

inline orvel_source::Entry entry(const std::string& id, const std::string& conversation,
                                 std::int64_t date_ms, std::vector<std::string> boxes) {
  orvel_source::Entry e;
  e.id = id;
  e.conversation = conversation;
  e.author = {"Ann", std::string("ann@example.com")};
  e.preview = "preview of " + id;
  e.boxes = std::move(boxes);
  e.date_ms = date_ms;
  e.unread = true;
  e.parts.push_back(orvel_source::Part{"1", "text/plain", std::nullopt, std::nullopt, std::nullopt,
                                       120, false, true});
  return e;
}

inline std::int64_t count(Connection& c, const std::string& sql) {
  auto n = c.query_one<std::int64_t>(sql);
  EXPECT_TRUE(n) << sql << ": " << (n ? "" : n.error().message());
  return n ? *n : -1;
}

}  // namespace orvel_store::testing
