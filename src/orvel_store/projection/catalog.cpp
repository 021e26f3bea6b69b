// The catalog of the account directory: the shown accounts, their boxes in
// display order with names, counts, colours and provider counts, and the
// unified boxes; counted from the day tallies, inboxes within their window.

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <unordered_map>

#include "orvel_core/time.hpp"
#include "orvel_core/time_text.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_store {

namespace projection {

std::uint8_t role_rank(std::string_view role) {
  constexpr std::string_view ranked[] = {"inbox", "flagged", "drafts",    "sent",
                                         "archive", "all",   "junk",      "trash",
                                         "custom", "important", "unread", "category"};
  for (std::uint8_t i = 0; i < std::size(ranked); ++i)
    if (ranked[i] == role) return i;
  return 12;
}

std::string display_name(std::string_view kind, std::string_view id, std::string_view name,
                         std::string_view role) {
  if (kind == "google") {
    const auto cut = id.rfind(":g:l:");
    const std::string_view label = cut == std::string_view::npos ? id : id.substr(cut + 5);
    if (label == name) {
      static constexpr std::pair<std::string_view, std::string_view> system[] = {
          {"SENT", "Sent"},
          {"SPAM", "Spam"},
          {"CHAT", "Chat"},
          {"INBOX", "Inbox"},
          {"DRAFT", "Drafts"},
          {"TRASH", "Trash"},
          {"UNREAD", "Unread"},
          {"STARRED", "Starred"},
          {"IMPORTANT", "Important"},
          {"CATEGORY_SOCIAL", "Social"},
          {"CATEGORY_FORUMS", "Forums"},
          {"CATEGORY_UPDATES", "Updates"},
          {"CATEGORY_PERSONAL", "Primary"},
          {"CATEGORY_PROMOTIONS", "Promotions"}};
      for (const auto& [stored, shown] : system)
        if (stored == name) return std::string(shown);
      const bool upper = std::all_of(name.begin(), name.end(),
                                     [](char ch) { return (ch >= 'A' && ch <= 'Z') || ch == '_'; });
      if (role != "custom" && upper) {
        std::string out = orvel_text::ascii_lower(name);
        std::replace(out.begin(), out.end(), '_', ' ');
        if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
        return out;
      }
    }
  }
  if (role == "inbox" && orvel_text::ascii_lower(name) == "inbox") return "Inbox";
  return std::string(name);
}

std::vector<orvel_api::mail::BoxInfo> arrange(std::string_view kind,
                                              std::vector<orvel_api::mail::BoxInfo> boxes) {
  constexpr int kMaxDepth = 65;
  const std::size_t n = boxes.size();
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> parent(n, kNone);
  const auto find = [&](std::string_view p) {
    for (std::size_t j = 0; j < n; ++j)
      if (boxes[j].name == p) return j;
    const std::string lower = orvel_text::ascii_lower(p);
    for (std::size_t j = 0; j < n; ++j)
      if (orvel_text::ascii_lower(boxes[j].name) == lower) return j;
    return kNone;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view name = boxes[i].name;
    std::size_t k = name.size();
    for (;;) {
      const auto slash = name.substr(0, k).rfind('/');
      if (slash == std::string_view::npos || slash == 0) break;
      const auto found = find(name.substr(0, slash));
      if (found != kNone && found != i) {
        parent[i] = found;
        break;
      }
      k = slash;
    }
  }
  const auto root_of = [&](std::size_t i) {
    for (int d = 0; d < kMaxDepth && parent[i] != kNone; ++d) i = parent[i];
    return i;
  };

  std::vector<std::vector<std::string>> paths(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view rest = boxes[i].name;
    for (;;) {
      const auto slash = rest.find('/');
      paths[i].push_back(orvel_core::time::detail::lower_case(rest.substr(0, slash)));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  std::vector<std::uint8_t> rank(n);
  std::vector<std::uint8_t> nested(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t root = root_of(i);
    rank[i] = role_rank(boxes[root].role);
    nested[i] = root != i && boxes[root].role != "custom";
  }

  std::vector<orvel_api::mail::BoxInfo> done(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& b = done[i];
    b = boxes[i];
    std::uint64_t depth = 0;
    for (std::size_t j = i; parent[j] != kNone && depth < kMaxDepth; j = parent[j]) ++depth;
    b.depth = depth;
    b.hidden = b.role == "system" || b.role == "unread" || b.role == "category" ||
               b.role == "important";
    b.name = display_name(kind, b.id, boxes[i].name, b.role);
    if (parent[i] != kNone) {
      std::string_view leaf = boxes[i].name;
      leaf.remove_prefix(std::min(leaf.size(), boxes[parent[i]].name.size()));
      while (!leaf.empty() && leaf.front() == '/') leaf.remove_prefix(1);
      b.leaf = std::string(leaf);
      b.parent = boxes[parent[i]].id;
    } else {
      b.leaf = b.name;
      b.parent.reset();
    }
  }

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return std::tie(rank[x], nested[x], paths[x], x) < std::tie(rank[y], nested[y], paths[y], y);
  });
  std::vector<orvel_api::mail::BoxInfo> out;
  out.reserve(n);
  for (auto i : order) out.push_back(std::move(done[i]));
  return out;
}

}  // namespace projection

namespace {

constexpr std::int64_t kCatalogDay = 86400000;

struct UnifiedBox {
  std::string_view scope, name, role;
};
constexpr UnifiedBox kUnified[] = {
    {"@inboxes", "Inbox", "inbox"}, {"@starred", "Starred", "flagged"},
    {"@drafts", "Drafts", "drafts"}, {"@sent", "Sent", "sent"},
    {"@live", "All mail", "all"},   {"@junk", "Spam", "junk"},
    {"@trash", "Trash", "trash"}};

// n − d, stopping at zero.
std::uint64_t minus(std::uint64_t n, std::uint64_t d) { return n > d ? n - d : 0; }

}  // namespace

Result<orvel_api::mail::Count> projection::ReadModel::inbox_count_since(std::string_view scope,
                                                                        std::int64_t since,
                                                                        std::int64_t offset,
                                                                        bool snoozes) {
  const std::int64_t r = ((since + offset) % kCatalogDay + kCatalogDay) % kCatalogDay;
  const std::int64_t day = since - r + kCatalogDay;
  const std::string shown = projection::shown("s.a");
  orvel_api::mail::Count count;
  {
    ORVEL_TRY_ASSIGN(auto rows,
                     (conn_.query_rows<std::uint64_t, std::uint64_t>(
                         "SELECT coalesce(sum(n),0),coalesce(sum(n*u),0) FROM scope_tally s WHERE "
                         "scope=?1 AND day>=?2 AND " +
                             shown,
                         scope, day)));
    count.total += std::get<0>(rows.at(0));
    count.unread += std::get<1>(rows.at(0));
  }
  {
    ORVEL_TRY_ASSIGN(auto rows,
                     (conn_.query_rows<std::uint64_t, std::uint64_t>(
                         "SELECT count(*),coalesce(sum(s.u),0) FROM scope_slot s INDEXED BY "
                         "slot_date WHERE s.scope=?1 AND s.date>=?2 AND s.date<?3 AND "
                         "EXISTS(SELECT 1 FROM conversations c WHERE (c.a,c.id)=(s.a,s.id) AND "
                         "c.last_ms>=?2) AND " +
                             shown,
                         scope, since, day)));
    count.total += std::get<0>(rows.at(0));
    count.unread += std::get<1>(rows.at(0));
  }
  if (snoozes) {
    // A returned snooze dates its conversation by the return; one whose own
    // last message is older than the window is not in the inbox count.
    ORVEL_TRY_ASSIGN(auto rows,
                     (conn_.query_rows<std::uint64_t, std::uint64_t>(
                         "SELECT count(*),coalesce(sum(x.u),0) FROM snoozes z CROSS JOIN "
                         "scope_slot x ON (x.scope,x.a,x.id)=(?1,z.a,z.conversation) CROSS JOIN "
                         "conversations c ON (c.a,c.id)=(z.a,z.conversation) WHERE "
                         "z.state='returned' AND x.date>=?2 AND c.last_ms<?3 AND " +
                             projection::shown("x.a"),
                         scope, day, since)));
    count.total = minus(count.total, std::get<0>(rows.at(0)));
    count.unread = minus(count.unread, std::get<1>(rows.at(0)));
  }
  return count;
}

Result<projection::Catalog> projection::ReadModel::catalog() {
  using orvel_api::mail::BoxInfo;
  using orvel_api::mail::Count;
  projection::Catalog out;
  ORVEL_TRY_ASSIGN(out.accounts, store_.reader_reads().shown_accounts());

  std::unordered_map<std::string, Count> counts;
  {
    ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::uint64_t, std::uint64_t>(
                                    "SELECT scope,sum(n),sum(n*u) FROM scope_tally WHERE " +
                                    projection::shown("a") + " GROUP BY scope")));
    for (auto& [scope, total, unread] : rows) counts[std::move(scope)] = {total, unread};
  }
  const std::int64_t since =
      projection::saturating_sub(orvel_core::time::now_ms(), projection::kInboxWindowMs);
  ORVEL_TRY_ASSIGN(auto offset, conn_.query_one<std::int64_t>("SELECT offset_ms FROM projection_zone"));
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, facts());
  const bool snoozes = schema->snoozes;
  {
    ORVEL_TRY_ASSIGN(auto inboxes, (conn_.query_rows<std::string>(
                                       "SELECT id FROM collections WHERE role='inbox'")));
    inboxes.emplace_back("@inboxes");
    for (auto& [scope] : inboxes) {
      ORVEL_TRY_ASSIGN(auto c, inbox_count_since(scope, since, offset, snoozes));
      counts[scope] = c;
    }
  }

  const bool google = std::any_of(out.accounts.begin(), out.accounts.end(),
                                   [](const auto& a) { return a.kind == "google"; });
  const std::string_view box_sql =
      google ? "SELECT id,name,role FROM collections b WHERE a=?1 AND NOT EXISTS(SELECT 1 FROM "
               "retired_google_label l WHERE l.a=b.a AND l.id=b.id) ORDER BY rowid"
             : "SELECT id,name,role FROM collections WHERE a=?1 ORDER BY rowid";

  std::map<std::string, std::uint64_t, std::less<>> drafts;
  {
    ORVEL_TRY_ASSIGN(auto local, store_.reader_reads().local_draft_counts());
    for (auto& [a, n] : local) drafts[std::move(a)] = n;
  }
  using BoxKey = std::pair<std::string, std::string>;
  std::map<BoxKey, std::pair<std::string, std::string>> colors;
  if (schema->label_color) {
    ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string, std::string, std::string>(
                                    "SELECT a,id,bg,fg FROM label_color")));
    for (auto& [a, id, bg, fg] : rows) colors[{std::move(a), std::move(id)}] = {std::move(bg), std::move(fg)};
  }
  struct Provided {
    Count count;
    bool conversations = false;
  };
  std::map<BoxKey, Provided> provided;
  if (schema->provider_count) {
    ORVEL_TRY_ASSIGN(auto rows,
                     (conn_.query_rows<std::string, std::string, std::uint64_t, std::uint64_t, bool>(
                         "SELECT a,box,total,unread,conversations FROM provider_count")));
    for (auto& [a, box, total, unread, conv] : rows)
      provided[{std::move(a), std::move(box)}] = {{total, unread}, conv};
  }

  std::set<std::string, std::less<>> roles;
  std::uint64_t local_drafts = 0;
  for (const auto& account : out.accounts) {
    const auto d = drafts.find(account.id);
    const std::uint64_t account_drafts = d == drafts.end() ? 0 : d->second;
    local_drafts += account_drafts;
    ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string, std::string>(
                                    box_sql, account.id)));
    std::vector<BoxInfo> boxes;
    for (auto& [id, name, role] : rows) {
      BoxInfo b;
      b.account = account.id;
      const auto c = counts.find(id);
      if (c != counts.end()) b.count = c->second;
      if (role == "drafts") b.count.total += account_drafts;
      if (auto col = colors.find({account.id, id}); col != colors.end()) b.color = col->second;
      if (auto p = provided.find({account.id, id}); p != provided.end()) {
        b.provider = p->second.count;
        b.provider_unit = p->second.conversations ? orvel_domain::statics::Kept("conversations")
                                                  : orvel_domain::statics::Kept("messages");
      }
      b.id = std::move(id);
      b.leaf = name;
      b.name = std::move(name);
      roles.insert(role);
      b.role = std::move(role);
      boxes.push_back(std::move(b));
    }
    for (auto& b : projection::arrange(account.kind, std::move(boxes))) out.boxes.push_back(std::move(b));
  }
  roles.insert({"inbox", "flagged", "all"});
  if (local_drafts > 0) roles.insert("drafts");

  for (const auto& u : kUnified) {
    if (!roles.contains(u.role)) continue;
    BoxInfo b;
    b.id = std::string(u.scope);
    b.name = std::string(u.name);
    b.leaf = b.name;
    b.role = std::string(u.role);
    if (auto c = counts.find(b.id); c != counts.end()) b.count = c->second;
    if (u.role == "drafts") b.count.total += local_drafts;
    out.unified.push_back(std::move(b));
  }
  if (auto c = counts.find("@inboxes"); c != counts.end()) out.inbox = c->second;
  if (auto c = counts.find("@starred"); c != counts.end()) out.starred = c->second;
  return out;
}

}  // namespace orvel_store
