#include "orvel_store/echo.hpp"

#include <algorithm>
#include <chrono>

#include "orvel_store/imap.hpp"
#include "orvel_store/outbox.hpp"
#include "orvel_store/people.hpp"

namespace orvel_store::echo {

namespace {

constexpr std::int64_t kEchoLimitMs = 120'000;
constexpr std::int64_t kSeenKeepMs = 600'000;

std::string label_box(std::string_view account, std::string_view label) {
  std::string box(account);
  box += ":g:l:";
  box += label;
  return box;
}

Result<bool> exists(Connection& conn, std::string_view sql, std::string_view account,
                    std::string_view id) {
  ORVEL_TRY_ASSIGN(auto row, conn.query_optional<std::int64_t>(sql, account, id));
  return row.has_value();
}

}  // namespace

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

Result<void> expect(Connection& conn, std::string_view account, std::string_view entry,
                    std::int64_t j, std::string_view field, bool desired, std::int64_t at_ms) {
  if (!field.starts_with("box:")) return {};
  const std::string_view box = field.substr(4);
  if (!box.starts_with(account) || !box.substr(account.size()).starts_with(":g:l:")) return {};
  ORVEL_TRY(conn.execute("INSERT OR REPLACE INTO label_due VALUES(?1,?2,?3,?4,?5,?6,NULL)", account,
                         entry, box, j, desired, at_ms));
  return {};
}

Result<void> expect_label(Connection& conn, std::string_view account, std::string_view entry,
                          std::int64_t j, std::string_view field, bool desired,
                          std::int64_t at_ms) {
  if (!field.starts_with("box:")) return {};
  ORVEL_TRY_ASSIGN(
      auto peer,
      conn.query_one<std::int64_t>(
          "SELECT coalesce(max(j),0) FROM peer_label_due WHERE a=?1 AND entry=?2 AND box=?3",
          account, entry, field.substr(4)));
  std::int64_t order = 0;
  if (__builtin_add_overflow(j, peer, &order))
    return Err(Error(Error::Invalid{"label guard order"}));
  return expect(conn, account, entry, order, field, desired, at_ms);
}

Result<std::vector<Due>> due(Connection& conn, std::string_view account, std::string_view entry) {
  ORVEL_TRY_ASSIGN(
      auto st,
      conn.prepare("SELECT box,j,desired FROM label_due WHERE a=?1 AND entry=?2 ORDER BY j"));
  ORVEL_TRY(st.bind_all(account, entry));
  std::vector<Due> out;
  for (;;) {
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) break;
    ORVEL_TRY_ASSIGN(auto row, (st.row<std::string, std::int64_t, bool>()));
    auto& [box, j, desired] = row;
    out.push_back(Due{std::move(box), j, desired});
  }
  return out;
}

Result<bool> here(Connection& conn, std::string_view account, std::string_view entry) {
  return exists(conn, "SELECT 1 FROM entries WHERE a=?1 AND id=?2", account, entry);
}

bool flag(std::string_view account, const std::vector<Due>& dues, const BoxSet& observed,
          std::string_view label, bool fallback) {
  const std::string box = label_box(account, label);
  const bool pending =
      std::any_of(dues.begin(), dues.end(), [&](const Due& d) { return d.box == box; });
  if (!pending) return fallback;
  return observed.contains(box);
}

Result<void> stand(Connection& conn, std::string_view account, std::string_view entry,
                   const std::vector<Due>& dues, BoxSet& observed) {
  BoxSet boxes;
  for (const Due& d : dues) boxes.insert(d.box);
  for (const std::string& box : boxes) {
    const bool said = observed.contains(box);
    ORVEL_TRY(conn.execute("UPDATE label_due SET said=?4 WHERE a=?1 AND entry=?2 AND box=?3",
                           account, entry, box, said));
    const Due* latest = nullptr;
    for (const Due& d : dues)
      if (d.box == box) latest = &d;
    bool keep = false;
    if (latest->desired) {
      ORVEL_TRY_ASSIGN(
          auto known, exists(conn, "SELECT 1 FROM collections WHERE a=?1 AND id=?2", account, box));
      keep = known;
    }
    if (keep)
      observed.insert(box);
    else
      observed.erase(box);
  }
  return {};
}

Result<bool> went(Connection& conn, std::string_view account, const BoxSet& boxes) {
  bool sent = false;
  bool drafts = false;
  for (const std::string& box : boxes) {
    ORVEL_TRY_ASSIGN(auto role,
                     conn.query_optional<std::string>(
                         "SELECT role FROM collections WHERE a=?1 AND id=?2", account, box));
    if (!role) continue;
    sent = sent || *role == "sent";
    drafts = drafts || *role == "drafts";
  }
  return sent && !drafts;
}

Result<bool> put(Connection& conn, std::string_view account, std::string_view entry,
                 const BoxSet& wanted, Flags flags) {
  BoxSet current;
  {
    ORVEL_TRY_ASSIGN(auto st, conn.prepare("SELECT box FROM memberships WHERE a=?1 AND entry=?2"));
    ORVEL_TRY(st.bind_all(account, entry));
    for (;;) {
      ORVEL_TRY_ASSIGN(auto has, st.step());
      if (!has) break;
      ORVEL_TRY_ASSIGN(auto box, st.column<std::string>(0));
      current.insert(std::move(box));
    }
  }
  std::vector<std::string> gone;
  std::vector<std::string> added;
  std::set_difference(current.begin(), current.end(), wanted.begin(), wanted.end(),
                      std::back_inserter(gone));
  std::set_difference(wanted.begin(), wanted.end(), current.begin(), current.end(),
                      std::back_inserter(added));
  for (const std::string& box : gone) {
    ORVEL_TRY(conn.execute("DELETE FROM memberships WHERE a=?1 AND entry=?2 AND box=?3", account,
                           entry, box));
  }
  for (const std::string& box : added) {
    ORVEL_TRY(conn.execute("INSERT INTO memberships VALUES(?1,?2,?3)", account, entry, box));
  }
  const bool moved = !gone.empty() || !added.empty();

  BoxSet changed;
  std::set_symmetric_difference(current.begin(), current.end(), wanted.begin(), wanted.end(),
                                std::inserter(changed, changed.end()));
  for (const std::string& box : changed) {
    ORVEL_TRY_ASSIGN(
        auto draft, exists(conn, "SELECT 1 FROM collections WHERE a=?1 AND id=?2 AND role='drafts'",
                           account, box));
    if (!draft) continue;
    ORVEL_TRY_ASSIGN(auto conversation,
                     conn.query_optional<std::string>(
                         "SELECT conversation FROM entries WHERE a=?1 AND id=?2", account, entry));
    if (!conversation) continue;
    ORVEL_TRY(imap::refresh_group(conn, account, *conversation));
  }
  // A message that has just become one the person sent (a draft filed as
  // sent, say) makes its recipients people written to. Equal sets cannot.
  if (moved) {
    ORVEL_TRY_ASSIGN(auto was_sent, went(conn, account, current));
    if (!was_sent) {
      ORVEL_TRY_ASSIGN(auto now_sent, went(conn, account, wanted));
      if (now_sent) {
        ORVEL_TRY_ASSIGN(auto date, conn.query_one<std::int64_t>(
                                        "SELECT date_ms FROM entries WHERE a=?1 AND id=?2", account, entry));
        ORVEL_TRY(people::sent(conn, account, entry, date));
      }
    }
  }

  ORVEL_TRY_ASSIGN(
      auto rewritten,
      conn.execute(
          "UPDATE entries SET unread=?3,starred=?4 WHERE a=?1 AND id=?2 AND (unread!=?3 OR "
          "starred!=?4)",
          account, entry, flags.unread, flags.starred));
  return moved || rewritten > 0;
}

Result<bool> place(Connection& conn, std::string_view account, std::string_view entry,
                   const std::vector<std::string>& boxes, Flags flags) {
  auto stored = here(conn, account, entry);
  if (!stored || !*stored) return stored;
  ORVEL_TRY_ASSIGN(auto dues, due(conn, account, entry));
  BoxSet observed(boxes.begin(), boxes.end());
  ORVEL_TRY(stand(conn, account, entry, dues, observed));
  const bool u = flag(account, dues, observed, "UNREAD", flags.unread);
  const bool s = flag(account, dues, observed, "STARRED", flags.starred);
  return put(conn, account, entry, observed, {.unread = u, .starred = s});
}

Result<bool> labels(Connection& conn, std::string_view account, std::string_view entry,
                    const std::vector<std::string>& boxes, Labelled seen_as,
                    const std::vector<orvel_source::LabelEvent>& events) {
  const std::int64_t history = seen_as.history;
  auto stored = here(conn, account, entry);
  if (!stored || !*stored) return stored;
  ORVEL_TRY_ASSIGN(auto seen_row,
                   conn.query_optional<std::int64_t>(
                       "SELECT h FROM label_seen WHERE a=?1 AND entry=?2", account, entry));
  const std::int64_t seen = seen_row.value_or(0);
  if (history > 0 && history <= seen) return false;

  BoxSet observed(boxes.begin(), boxes.end());
  ORVEL_TRY_ASSIGN(auto dues, due(conn, account, entry));
  if (!dues.empty()) {
    if (seen_as.drop) {
      ORVEL_TRY(conn.execute("DELETE FROM label_due WHERE a=?1 AND entry=?2", account, entry));
      dues.clear();
    } else {
      for (const auto& event : events) {
        // History numbers beyond int64 cannot come from Gmail; they never count as stale.
        const bool numbered = event.history != 0;
        if (numbered && event.history <= static_cast<std::uint64_t>(std::max<std::int64_t>(seen, 0)))
          continue;
        auto match = std::find_if(dues.begin(), dues.end(), [&](const Due& d) {
          return d.box == event.label && d.desired == event.added;
        });
        if (match == dues.end()) continue;
        const std::int64_t upto = match->j;
        ORVEL_TRY(conn.execute("DELETE FROM label_due WHERE a=?1 AND entry=?2 AND box=?3 AND j<=?4",
                               account, entry, event.label, upto));
        std::erase_if(dues, [&](const Due& d) { return d.box == event.label && d.j <= upto; });
      }
      ORVEL_TRY(stand(conn, account, entry, dues, observed));
    }
  }
  if (history > 0) {
    ORVEL_TRY(conn.execute(
        "INSERT INTO label_seen VALUES(?1,?2,?3,?4) ON CONFLICT(a,entry) DO UPDATE SET "
        "h=excluded.h,at_ms=excluded.at_ms",
        account, entry, history, now_ms()));
  }
  const bool u = flag(account, dues, observed, "UNREAD", seen_as.flags.unread);
  const bool s = flag(account, dues, observed, "STARRED", seen_as.flags.starred);
  return put(conn, account, entry, observed, {.unread = u, .starred = s});
}

Result<void> settle(Connection& conn, std::string_view account,
                    std::optional<std::int64_t> floor) {
  const std::int64_t now = now_ms();
  struct Ended {
    std::string entry;
    std::string box;
    bool desired;
    std::optional<bool> said;
  };
  std::vector<Ended> ended;
  {
    ORVEL_TRY_ASSIGN(
        auto st,
        conn.prepare(
            "SELECT entry,box,desired,said FROM label_due d WHERE a=?1 AND at_ms<?2 AND j=(SELECT "
            "max(j) FROM label_due k WHERE (k.a,k.entry,k.box)=(d.a,d.entry,d.box))"));
    ORVEL_TRY(st.bind_all(account, now - kEchoLimitMs));
    for (;;) {
      ORVEL_TRY_ASSIGN(auto has, st.step());
      if (!has) break;
      ORVEL_TRY_ASSIGN(auto row, (st.row<std::string, std::string, bool, std::optional<bool>>()));
      auto& [entry, box, desired, said] = row;
      ended.push_back(Ended{std::move(entry), std::move(box), desired, said});
    }
  }
  const std::string unread_box = label_box(account, "UNREAD");
  const std::string starred_box = label_box(account, "STARRED");
  for (const Ended& e : ended) {
    if (e.said && *e.said != e.desired) {
      ORVEL_TRY(outbox::assign(conn, account, e.entry, "box:" + e.box, *e.said));
      if (e.box == starred_box) {
        ORVEL_TRY(outbox::assign(conn, account, e.entry, "starred", *e.said));
      } else if (e.box == unread_box) {
        ORVEL_TRY(outbox::assign(conn, account, e.entry, "unread", *e.said));
      }
    }
    ORVEL_TRY(conn.execute("DELETE FROM label_due WHERE a=?1 AND entry=?2 AND box=?3", account,
                           e.entry, e.box));
  }
  if (floor) {
    ORVEL_TRY(conn.execute("DELETE FROM label_seen WHERE a=?1 AND h<=?2 AND at_ms<?3", account,
                           *floor, now - kSeenKeepMs));
  }
  return {};
}

}  // namespace orvel_store::echo
