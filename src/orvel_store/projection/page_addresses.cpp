// Page addresses: who wrote in each conversation of a list page, who its
// newest and newest sent messages went to, and the mailboxes holding it with
// pending changes counted. Each statement joins the whole page through one
// VALUES table, so a page costs five statements whatever its size; the texts
// depend only on the page size and the two pending-change flags, so they come
// back from the statement cache.

#include "orvel_store/projection/page_addresses.hpp"

#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {

namespace {

using Key = std::pair<std::string, std::string>;

// Runs `sql` with the page's keys bound in page order and hands each row's
// conversation entry to `each`; rows of unknown keys are ignored.
template <class F>
Result<void> each_row(Connection& conn, const std::string& sql,
                      const std::vector<std::pair<orvel_api::mail::Card, bool>>& page,
                      projection::PageAddresses& out, F&& each) {
  ORVEL_TRY_ASSIGN(auto st, conn.prepare(sql));
  int at = 0;
  for (const auto& [card, fresh] : page) {
    ORVEL_TRY(st.bind(++at, card.account));
    ORVEL_TRY(st.bind(++at, card.id));
  }
  for (;;) {
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) return {};
    ORVEL_TRY_ASSIGN(auto a, st.column<std::string>(0));
    ORVEL_TRY_ASSIGN(auto c, st.column<std::string>(1));
    auto it = out.find(Key{std::move(a), std::move(c)});
    if (it == out.end()) continue;
    ORVEL_TRY(each(st, it->second));
  }
}

// The person of columns 2 (name) and 3 (address) of a row.
Result<orvel_api::mail::Person> person_at(const Statement& st) {
  orvel_api::mail::Person p;
  ORVEL_TRY_ASSIGN(p.name, st.column<std::string>(2));
  ORVEL_TRY_ASSIGN(p.address, st.column<std::optional<std::string>>(3));
  return p;
}

// Appends the row's person to `list` while it holds fewer than `limit`.
Result<void> append_person(const Statement& st, std::vector<orvel_api::mail::Person>& list,
                           std::size_t limit) {
  if (list.size() >= limit) return {};
  ORVEL_TRY_ASSIGN(auto p, person_at(st));
  list.push_back(std::move(p));
  return {};
}

constexpr std::string_view kRecipientOrder = " AND r.role IN ('to','cc') ORDER BY k.a,k.c,r.role DESC,r.ordinal";

}  // namespace

Result<projection::PageAddresses> projection::ReadModel::page_addresses(
    const std::vector<std::pair<orvel_api::mail::Card, bool>>& page) {
  projection::PageAddresses out;
  if (page.empty()) return out;
  std::string values;
  for (const auto& [card, fresh] : page) {
    values += values.empty() ? "(?,?)" : ",(?,?)";
    out.try_emplace(Key{card.account, card.id});
  }
  const std::string prefix = "WITH keys(a,c) AS (VALUES " + values + ") ";
  ORVEL_TRY_ASSIGN(const bool writes, has_active_writes());
  ORVEL_TRY_ASSIGN(const bool queued, has_queued_ops(std::nullopt));

  ORVEL_TRY(each_row(
      conn_,
      prefix +
          "SELECT e.a,e.conversation,e.author,e.endpoint FROM keys k CROSS JOIN entries e "
          "ON(e.a,e.conversation)=(k.a,k.c) WHERE " +
          projection::real("e") +
          " GROUP BY e.a,e.conversation,coalesce(e.endpoint,e.author) ORDER BY "
          "min(e.date_ms),min(e.id)",
      page, out,
      [](const Statement& st, projection::Addresses& to) {
        return append_person(st, to.authors, projection::kMaxAuthors);
      }));

  ORVEL_TRY(each_row(
      conn_,
      prefix +
          "SELECT k.a,k.c,r.name,r.endpoint FROM keys k CROSS JOIN recipients r ON r.a=k.a AND "
          "r.entry=(SELECT e.id FROM entries e WHERE e.a=k.a AND e.conversation=k.c ORDER BY "
          "date_ms,id LIMIT 1) AND r.role='to' AND r.ordinal=0",
      page, out, [](const Statement& st, projection::Addresses& to) -> Result<void> {
        ORVEL_TRY_ASSIGN(to.first_to, person_at(st));
        return {};
      }));

  ORVEL_TRY(each_row(
      conn_,
      prefix + "SELECT k.a,k.c,r.name,r.endpoint FROM keys k CROSS JOIN recipients r ON r.a=k.a AND r.entry=" +
          projection::newest("k.a,k.c", "e.id") + std::string(kRecipientOrder),
      page, out, [](const Statement& st, projection::Addresses& to) {
        return append_person(st, to.recipients, projection::kMaxRecipients);
      }));

  ORVEL_TRY(each_row(
      conn_,
      prefix +
          "SELECT k.a,k.c,r.name,r.endpoint FROM keys k CROSS JOIN recipients r ON r.a=k.a AND "
          "r.entry=(SELECT e.id FROM entries e WHERE e.a=k.a AND e.conversation=k.c AND "
          "EXISTS(SELECT 1 FROM memberships m JOIN collections b ON (b.a,b.id)=(m.a,m.box) WHERE "
          "(m.a,m.entry)=(e.a,e.id) AND b.role='sent') ORDER BY date_ms DESC,id DESC LIMIT 1)" +
          std::string(kRecipientOrder),
      page, out, [](const Statement& st, projection::Addresses& to) {
        return append_person(st, to.sent_to, projection::kMaxRecipients);
      }));

  std::string boxes;
  if (!writes && !queued) {
    boxes = prefix +
            "SELECT DISTINCT k.a,k.c,m.box FROM keys k CROSS JOIN entries e "
            "ON(e.a,e.conversation)=(k.a,k.c) CROSS JOIN memberships m ON(m.a,m.entry)=(e.a,e.id) "
            "ORDER BY m.box";
  } else {
    std::string edges = projection::edge_tables(queued, writes);
    edges.pop_back();  // the trailing ","
    boxes = "WITH keys(a,c) AS (VALUES " + values +
            "), d AS MATERIALIZED(SELECT k.a,k.c,e.id FROM keys k CROSS JOIN entries e "
            "ON(e.a,e.conversation)=(k.a,k.c)), " +
            edges + " SELECT DISTINCT d.a,d.c,m.box FROM d CROSS JOIN edge m ON(m.a,m.entry)=(d.a,d.id) ORDER BY m.box";
  }
  ORVEL_TRY(each_row(conn_, boxes, page, out,
                     [](const Statement& st, projection::Addresses& to) -> Result<void> {
                       if (to.boxes.size() >= projection::kMaxBoxes) return {};
                       ORVEL_TRY_ASSIGN(auto box, st.column<std::string>(2));
                       to.boxes.push_back(std::move(box));
                       return {};
                     }));
  return out;
}

Result<std::optional<projection::ScopeBox>> projection::ReadModel::scope_box(std::string_view id) {
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::string, std::string, std::string, std::string>(
                       "SELECT b.a,b.name,b.role,a.kind FROM collections b CROSS JOIN accounts a "
                       "ON a.id=b.a WHERE b.id=?1 AND " +
                           projection::shown("b.a") + " ORDER BY a.rowid LIMIT 1",
                       id)));
  if (rows.empty()) return std::optional<projection::ScopeBox>{};
  auto& [account, name, role, kind] = rows.front();
  if (kind == "google") {
    // A retired label is no scope any more. The table may be missing, and
    // then no label is retired.
    auto retired = conn_.query_one<bool>(
        "SELECT EXISTS(SELECT 1 FROM retired_google_label WHERE a=?1 AND id=?2)", account, id);
    if (retired && *retired) return std::optional<projection::ScopeBox>{};
  }
  std::string shown = projection::display_name(kind, id, name, role);
  return std::optional<projection::ScopeBox>{
      projection::ScopeBox{std::move(account), std::move(shown), std::move(role), std::move(kind)}};
}

}  // namespace orvel_store
