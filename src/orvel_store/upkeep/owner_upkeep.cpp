#include "orvel_store/upkeep/owner_upkeep.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "orvel_core/unicode.hpp"

namespace orvel_store {

using owner_services::GoogleBudget;

namespace {

namespace unicode = orvel_core::unicode;

// Idle compaction rewrites the whole database, so only a large shrink pays.
constexpr std::uint64_t kCompactMinFree = 64ull * 1024 * 1024;

bool is_symbol(char32_t c) {
  return (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2B00 && c <= 0x2BFF) ||
         (c >= 0x1F000 && c <= 0x1FAFF);
}

bool is_cjk(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3040 && c <= 0x30FF) ||
         (c >= 0x3130 && c <= 0x318F) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F);
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The Gmail client saturates a time that overflows at the largest unsigned
// value, which SQLite cannot hold; the largest integer it can hold means the
// same far future.
std::int64_t stored_time(std::uint64_t ms) {
  constexpr auto kLatest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(ms, kLatest));
}

}  // namespace

upkeep::OwnerUpkeep Store::owner_upkeep() { return upkeep::OwnerUpkeep(conn_); }

Result<std::optional<std::int64_t>> upkeep::OwnerUpkeep::next_problem_due() {
  return conn_.query_one<std::optional<std::int64_t>>(
      "SELECT min(next_ms) FROM entry_problem WHERE next_ms IS NOT NULL");
}

namespace owner_services {

std::string index_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    // Printable ASCII, most of a message, passes through a run at a time.
    std::size_t run = i;
    while (run < text.size() && text[run] >= 0x20 && text[run] < 0x7F) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    const auto d = unicode::decode(text, i);
    const std::string_view ch = text.substr(i, d.len);
    i += d.len;
    if (is_symbol(d.c)) {
      char hex[8];
      auto end = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(d.c), 16).ptr;
      out += " u";
      out.append(hex, end);
      out += ' ';
    } else if (is_cjk(d.c)) {
      out += ' ';
      out += ch;
      out += ' ';
    } else if (is_control(d.c)) {
      out += ' ';
    } else {
      // Bytes that are not UTF-8 pass through as they are.
      out += ch;
    }
  }
  return out;
}

}  // namespace owner_services

Result<GoogleBudget> upkeep::OwnerUpkeep::claim_google_budget(std::string_view account) {
  Connection& conn = conn_;
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn));
  GoogleBudget budget{0, 0, 0};
  {
    ORVEL_TRY_ASSIGN(auto st,
                     conn.prepare("SELECT until_ms,units,full_ms FROM google_budget WHERE a=?1"));
    ORVEL_TRY(st.bind_all(account));
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (has) {
      ORVEL_TRY_ASSIGN(
          auto row,
          (st.row<std::optional<std::uint64_t>, std::uint32_t, std::optional<std::uint64_t>>()));
      auto& [until_ms, units, full_ms] = row;
      budget = GoogleBudget{until_ms, units, full_ms};
    }
  }
  ORVEL_TRY(conn.execute(
      "INSERT INTO google_budget VALUES(?1,NULL,100,NULL) ON CONFLICT(a) DO UPDATE SET "
      "until_ms=NULL,units=100,full_ms=NULL",
      account));
  ORVEL_TRY(tx.commit());
  return budget;
}

Result<void> upkeep::OwnerUpkeep::release_google_budget(std::string_view account, std::uint64_t until_ms,
                                          std::uint32_t units, std::uint64_t full_ms) {
  ORVEL_TRY(
      conn_.execute("INSERT INTO google_budget VALUES(?1,?2,?3,?4) ON CONFLICT(a) DO UPDATE SET "
                    "until_ms=excluded.until_ms,units=excluded.units,full_ms=excluded.full_ms",
                    account, stored_time(until_ms), units, stored_time(full_ms)));
  return {};
}

Result<void> upkeep::OwnerUpkeep::requeue_send(std::int64_t submission, std::int64_t due_ms) {
  ORVEL_TRY(
      conn_.execute("UPDATE submission SET state='held',due=?2 WHERE id=?1 AND state IN "
                    "('submitting','uncertain','unconfirmed')",
                    submission, due_ms));
  return {};
}

Result<void> upkeep::OwnerUpkeep::interrupt_submission(std::string_view account) {
  Connection& conn = conn_;
  // One whose message never left goes out again.
  ORVEL_TRY(
      conn.execute("UPDATE submission SET state=CASE handed WHEN 0 THEN 'held' ELSE 'uncertain' END WHERE a=?1 AND "
                   "state='submitting'",
                   account));
  ORVEL_TRY(
      conn.execute("UPDATE submission SET filing='uncertain' WHERE a=?1 AND "
                   "filing='filing'",
                   account));
  return {};
}

namespace owner_services {

bool compaction_worthwhile(const FreeSpace& space) noexcept {
  if (space.free_bytes < kCompactMinFree) return false;
  if (space.free_bytes > std::numeric_limits<std::uint64_t>::max() / 5) return true;
  return space.free_bytes * 5 >= space.total_bytes;
}

}  // namespace owner_services

}  // namespace orvel_store
