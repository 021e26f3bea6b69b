#include "orvel_store/part_order.hpp"

#include <algorithm>
#include <cstring>

namespace orvel_store {

namespace {

bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

// ':' ends a section: it goes before the '.' of a deeper level and before
// every other byte.
int rank(char c) noexcept { return c == ':' ? 0 : static_cast<unsigned char>(c) + 1; }

// The end of the run of digits that starts at `i`.
std::size_t run_end(std::string_view s, std::size_t i) noexcept {
  while (i < s.size() && digit(s[i])) ++i;
  return i;
}

std::string_view without_zeros(std::string_view run) noexcept {
  const std::size_t first = run.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view() : run.substr(first);
}

int collate(void*, int a_len, const void* a, int b_len, const void* b) {
  return compare_sections(std::string_view(static_cast<const char*>(a), static_cast<std::size_t>(a_len)),
                          std::string_view(static_cast<const char*>(b), static_cast<std::size_t>(b_len)));
}

}  // namespace

int compare_sections(std::string_view a, std::string_view b) noexcept {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      const std::size_t a_end = run_end(a, i);
      const std::size_t b_end = run_end(b, j);
      const std::string_view x = without_zeros(a.substr(i, a_end - i));
      const std::string_view y = without_zeros(b.substr(j, b_end - j));
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (const int c = x.compare(y); c != 0) return c;
      i = a_end;
      j = b_end;
      continue;
    }
    if (rank(a[i]) != rank(b[j])) return rank(a[i]) < rank(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return a.compare(b);
}

int register_section_order(sqlite3* db) {
  return sqlite3_create_collation_v2(db, kSectionCollation, SQLITE_UTF8, nullptr, collate, nullptr);
}

}  // namespace orvel_store
