#pragma once

// Helpers for the damage tests: finding the pages of a b-tree and making one
// unreadable, in a real database file.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvel_store/sql.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store::damage_testing {

struct Page {
  std::int64_t number = 0;
  std::int64_t cells = 0;
  std::int64_t size = 0;
};

// The leaf pages of `object`'s b-tree in key order, found through dbstat.
inline std::vector<Page> leaves_of(const std::filesystem::path& db, const std::string& object) {
  Connection c = testing::raw(db);
  const std::int64_t size = *c.query_one<std::int64_t>("PRAGMA page_size");
  std::vector<Page> leaves;
  auto st = c.prepare_once(
      "SELECT pageno,ncell FROM dbstat WHERE name=?1 AND pagetype='leaf' ORDER BY path");
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->bind(1, object));
  while (*st->step()) {
    auto [page, cells] = *st->row<std::int64_t, std::int64_t>();
    leaves.push_back({page, cells, size});
  }
  return leaves;
}

// A middle leaf page of `object`'s b-tree, with leaves on both sides.
inline Page middle_leaf(const std::filesystem::path& db, const std::string& object) {
  const std::vector<Page> leaves = leaves_of(db, object);
  EXPECT_GE(leaves.size(), 3u) << object;
  return leaves.at(leaves.size() / 2);
}

// Overwrites the whole page with junk: SQLite can no longer read it at all.
inline void overwrite(const std::filesystem::path& db, const Page& page) {
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp((page.number - 1) * page.size);
  const std::string junk(static_cast<std::size_t>(page.size), '\xff');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  ASSERT_TRUE(f.good());
}

}  // namespace orvel_store::damage_testing
