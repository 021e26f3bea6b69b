// Publishing the read model: the dirty conversations become slots, tallies
// and slot change rows, and the revision rises. Also the readers' side: the
// revision, resolved list scopes and the shared write-log subquery.

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orvel_store/column_view.hpp"
#include "orvel_store/pair_key.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/upkeep/owner_records.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/table_exists.hpp"
#include "orvel_store/triage/filing.hpp"

namespace orvel_store {

namespace projection {

std::int64_t saturating_sub(std::int64_t t, std::int64_t d) noexcept {
  return t < kNoWindow + d ? kNoWindow : t - d;
}

std::int64_t day_of(std::int64_t t, std::int64_t offset_ms) noexcept {
  constexpr std::int64_t kDay = 86400000;
  return t - (((t + offset_ms) % kDay + kDay) % kDay);
}

std::string ListScope::slots(std::string_view param, std::string_view hint) const {
  std::string sql = "(SELECT s.* FROM scope_slot s ";
  sql += hint;
  sql += " WHERE s.scope=?1 AND s.date>=";
  sql += param;
  if (since != kNoWindow) {
    sql += " AND EXISTS(SELECT 1 FROM conversations c WHERE (c.a,c.id)=(s.a,s.id) AND c.last_ms>=";
    sql += param;
    sql += ")";
  }
  sql += ")";
  return sql;
}

std::string write_latest_expr(std::string_view a, std::string_view entry, std::string_view field) {
  std::string sql =
      "(SELECT p.desired FROM write_job j JOIN write_group g ON g.id=j.op JOIN write_patch p ON "
      "p.j=j.j WHERE j.entry=";
  sql += entry;
  sql += " AND g.a=";
  sql += a;
  sql += " AND p.field=";
  sql += field;
  sql +=
      " AND j.state IN ('queued','handed','sending','uncertain','waiting','accepted') ORDER BY "
      "j.j DESC LIMIT 1)";
  return sql;
}

}  // namespace projection

namespace {

// The change log is keyed by revision first: a publish appends its rows at
// the end of the table, and the retention cut and the oldest revision are a
// range and a first row of the key.
constexpr std::string_view kChangeLog =
    "CREATE TABLE IF NOT EXISTS slot_change(rev INTEGER NOT NULL,scope TEXT NOT NULL,a TEXT NOT NULL,id TEXT "
    "NOT NULL,kind TEXT NOT NULL,date INTEGER,old_date INTEGER,PRIMARY KEY(rev,scope,a,id)) WITHOUT ROWID;";

// A slot with a null in any column from the date on is replaced whole;
// the reader tells so from the columns' types.
constexpr std::string_view kOldSlots =
    "SELECT s.scope,s.a,s.id,s.date,s.kind,s.team,s.invite,s.u,s.f FROM projection_dirty k CROSS JOIN "
    "scope_slot s ON (s.a,s.id)=(k.a,k.id)";

constexpr std::string_view kPend =
    "pend AS MATERIALIZED(SELECT p.a,p.entry,p.box,p.desired,row_number() OVER(PARTITION BY "
    "p.a,p.entry,p.box ORDER BY p.op DESC) n FROM patches p JOIN ops o ON o.a=p.a AND o.id=p.op "
    "WHERE o.state='queued')";

// The memberships of d's messages with the newest queued patch of each
// patched mailbox laid over them.
constexpr std::string_view kQueuedEdges =
    "SELECT m.a,m.entry,m.box FROM d CROSS JOIN memberships m ON (m.a,m.entry)=(d.a,d.id) WHERE "
    "NOT EXISTS(SELECT 1 FROM pend p WHERE (p.a,p.entry,p.box)=(m.a,m.entry,m.box)) UNION ALL "
    "SELECT p.a,p.entry,p.box FROM pend p WHERE p.n=1 AND p.desired=1 AND EXISTS(SELECT 1 FROM d "
    "WHERE (d.a,d.id)=(p.a,p.entry))";

constexpr std::string_view kWriteLog =
    "wl AS MATERIALIZED(SELECT a,entry,field,desired FROM (SELECT "
    "g.a,j.entry,p.field,p.desired,row_number() OVER(PARTITION BY g.a,j.entry,p.field ORDER BY "
    "j.j DESC) n FROM d CROSS JOIN write_job j ON j.entry=d.id JOIN write_group g ON g.id=j.op AND "
    "g.a=d.a JOIN write_patch p ON p.j=j.j WHERE j.state IN "
    "('queued','handed','sending','uncertain','waiting','accepted') AND p.field LIKE 'box:%') "
    "WHERE n=1)";

// The all-mail scopes of the accounts filed by labels.
constexpr std::string_view kAllMail =
    "SELECT ac.id,b.id FROM accounts ac CROSS JOIN collections b ON b.a=ac.id AND b.role='all' "
    "WHERE ac.filing='labels'";

constexpr std::string_view kLogRetention =
    "DELETE FROM slot_change WHERE rev<(SELECT value FROM projection_rev)-2000;";

constexpr std::string_view kFreshUpkeep =
    "DELETE FROM fresh_old WHERE (a,id) IN (SELECT a,id FROM projection_dirty) AND NOT "
    "EXISTS(SELECT 1 FROM scope_slot x WHERE x.scope IN (SELECT scope FROM current_scope) AND "
    "(x.a,x.id)=(fresh_old.a,fresh_old.id) AND x.u!=fresh_old.u)";

// What exists for the slot statement to take into account.
struct Pending {
  bool queued = false;        // queued actions
  bool writes = false;        // active write jobs
  bool trash_policy = false;  // the write policy table
  bool invites = false;       // invitations
  bool filing = false;        // filing rows
  bool snoozes = false;       // snoozes
};

// Per dirty conversation: whether it exists (c.a is not null), and then its
// kind, team, invite flag and the date of its slots outside the drafts
// scopes. Without a returned snooze the date is last_ms itself, so that mail
// dated before 1970 keeps its own date rather than 0. A table without rows is not looked into for every
// conversation: without filing rows the kind is the category, without any
// invitation the flag is 0, and without snoozes the date is last_ms.
std::string conversation_statement(const Pending& pending) {
  std::string sql = "SELECT k.a,k.id,c.a,";
  sql += pending.filing ? "coalesce((SELECT bundle FROM filing f WHERE (f.a,f.id)=(c.a,c.id)),c.category)"
                        : "c.category";
  sql += ",c.team,";
  sql += pending.invites ? "EXISTS(SELECT 1 FROM entries e CROSS JOIN invites i ON (i.a,i.entry)=(e.a,e.id) WHERE "
                           "e.a=c.a AND e.conversation=c.id)"
                         : "0";
  sql += pending.snoozes ? ",max(c.last_ms,coalesce((SELECT returned_ms FROM snoozes z WHERE "
                           "(z.a,z.conversation)=(c.a,c.id) AND z.state='returned'),c.last_ms))"
                         : ",c.last_ms";
  sql += " FROM projection_dirty k LEFT JOIN conversations c ON (c.a,c.id)=(k.a,k.id)";
  return sql;
}

// A mailbox's role as publishing takes it. Without the write-back tables no
// mailbox stands in for trash.
std::string role_expr(bool trash_policy) {
  return trash_policy ? "CASE WHEN b.id=(SELECT trash FROM write_policy p WHERE p.a=b.a) THEN 'trash' ELSE b.role END"
                      : "b.role";
}

// The mailboxes of the dirty conversations' accounts: account, mailbox, its
// role and its stored role. Read once, instead of once for every membership.
std::string mailbox_roles(bool trash_policy) {
  return "SELECT b.a,b.id," + role_expr(trash_policy) +
         ",b.role FROM collections b WHERE b.a IN (SELECT a FROM projection_dirty)";
}

// The messages of the dirty conversations, one row per effective mailbox
// (a message in none gives one row without a mailbox): account,
// conversation, message, date, unread, starred, mailbox, and, except in
// the first form, its role and NULL (the draft test is the statement's).
// The form fits the pending changes that exist: without queued actions or
// active write jobs the window functions over them never run, the stored
// memberships are read once and the roles come from mailbox_roles.
std::string message_statement(Pending pending) {
  const bool queued = pending.queued, writes = pending.writes, trash_policy = pending.trash_policy;
  const std::string role = role_expr(trash_policy);
  if (!queued && !writes) {
    // The mailboxes' roles come from mailbox_roles.
    return "SELECT e.a,e.conversation,e.id,e.date_ms,e.unread,e.starred,m.box FROM projection_dirty k CROSS JOIN "
           "entries e ON(e.a,e.conversation)=(k.a,k.id) LEFT JOIN memberships m ON (m.a,m.entry)=(e.a,e.id)";
  }

  std::string unread = "e.unread";
  std::string starred = "e.starred";
  if (writes) {
    unread = "coalesce(" + projection::write_latest_expr("e.a", "e.id", "'unread'") + ",e.unread)";
    starred =
        "coalesce(" + projection::write_latest_expr("e.a", "e.id", "'starred'") + ",e.starred)";
  }
  std::string sql = "WITH d AS MATERIALIZED(SELECT e.a,e.id,e.conversation,e.date_ms,CASE WHEN ";
  sql += projection::draft("e");
  sql += " THEN 0 ELSE " + unread + " END unread," + starred + " starred";
  sql += " FROM projection_dirty k CROSS JOIN entries e ON(e.a,e.conversation)=(k.a,k.id)),";

  std::string edges = projection::edge_tables(queued, writes);
  edges.pop_back();  // the trailing comma: the select follows
  sql += edges;
  sql += " SELECT d.a,d.conversation,d.id,d.date_ms,d.unread,d.starred,x.box,x.role,NULL FROM d "
         "LEFT JOIN (SELECT edge.a,edge.entry,b.id box," +
         role +
         " role FROM edge CROSS JOIN collections b ON(b.a,b.id)=(edge.a,edge.box)) x ON "
         "(x.a,x.entry)=(d.a,d.id)";
  return sql;
}

std::string text_at(sqlite3_stmt* st, int i) { return std::string(column_view(st, i)); }

// Runs `sql` and hands every row to `on_row`.
template <class F>
Result<void> each_row(Connection& conn, std::string_view sql, F&& on_row) {
  ORVEL_TRY_ASSIGN(auto st, conn.prepare(sql));
  for (;;) {
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) return {};
    on_row(st.get());
  }
}

// Runs `st` again with new arguments: it is prepared once for all rows.
template <class... A>
Result<void> rerun(Statement& st, const A&... args) {
  sqlite3_reset(st.get());
  ORVEL_TRY(st.bind_all(args...));
  return done(st.run());
}

// The texts a publish meets again and again (scopes, mailboxes, roles,
// kinds), each kept once: equal texts are one object, so they compare and
// hash by address. The addresses stay valid while the set lives.
class Texts {
 public:
  const std::string* of(std::string_view t) {
    auto it = set_.find(t);
    if (it == set_.end()) it = set_.emplace(t).first;
    return &*it;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view t) const noexcept { return std::hash<std::string_view>{}(t); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> set_;
};

struct Message {
  std::int64_t date_ms = 0, unread = 0, starred = 0;
  bool draft = false;  // in a drafts mailbox (stored memberships)
  bool gone = false;   // in a junk or trash mailbox
  std::vector<std::pair<const std::string*, const std::string*>> boxes;  // mailbox, role
};

// The messages that put a conversation into a scope, folded as the grouped
// insert folds them: the largest flags and the newest draft date.
struct Fold {
  std::int64_t u = 0, f = 0, at = 0;
  bool any = false;
  void add(std::int64_t mu, std::int64_t mf, std::int64_t mat) {
    if (!any) {
      u = mu, f = mf, at = mat, any = true;
      return;
    }
    u = std::max(u, mu), f = std::max(f, mf), at = std::max(at, mat);
  }
};

// A slot as it stood before the publish.
struct OldSlot {
  const std::string* scope = nullptr;
  std::optional<std::int64_t> date;
  const std::string* kind = nullptr;
  std::int64_t team = 0, invite = 0, u = 0, f = 0;
  bool has_null = false;  // some column is null: the slot is replaced whole
};

struct NewSlot {
  const std::string* scope = nullptr;
  Fold fold;
  std::int64_t date = 0;
};

// One dirty conversation: its row (when it still exists), its messages, and
// its slots before and after the publish. Each statement reads every dirty
// conversation once; the groups hold what they read.
struct Group {
  std::string a, id;
  bool exists = false;
  const std::string* kind = nullptr;
  std::int64_t team = 0, invite = 0, date = 0;
  std::vector<Message> messages;
  std::vector<OldSlot> old;
  std::vector<NewSlot> slots;
};

bool in_junk_or_trash(std::string_view role) { return role == "junk" || role == "trash"; }

// The dirty conversations by account and id, in the order of the dirty set.
// Every statement walks the dirty set in that order, so a row's group is
// mostly the last one found or the one after it; the index by key is made
// only when a row comes out of that order.
class Groups {
 public:
  Group& add(sqlite3_stmt* st, int a, int id) {
    Group& g = all_.emplace_back();
    g.a = column_view(st, a);
    g.id = column_view(st, id);
    index_.clear();
    last_ = all_.size() - 1;
    return g;
  }
  Group& at(sqlite3_stmt* st, int a, int id) {
    const std::string_view va = column_view(st, a), vi = column_view(st, id);
    for (std::size_t i : {last_, last_ + 1}) {
      if (i < all_.size() && all_[i].a == va && all_[i].id == vi) {
        last_ = i;
        return all_[i];
      }
    }
    if (index_.empty()) {
      for (std::size_t i = 0; i < all_.size(); ++i) index_.emplace(pair_key(all_[i].a, all_[i].id), i);
    }
    auto [it, fresh] = index_.try_emplace(pair_key(va, vi), all_.size());
    if (fresh) {
      all_.emplace_back();
      all_.back().a = va;
      all_.back().id = vi;
    }
    last_ = it->second;
    return all_[last_];
  }
  std::deque<Group>& all() { return all_; }

 private:
  std::deque<Group> all_;  // stable: rows hold pointers into it
  std::unordered_map<std::string, std::size_t> index_;
  std::size_t last_ = 0;
};

// Reads the dirty conversations, their messages and their old slots.
Result<void> read_groups(Connection& conn, Pending pending, Texts& texts, Groups& groups) {
  // The groups are made first, in key order, so that they keep that order.
  ORVEL_TRY(each_row(conn, conversation_statement(pending), [&](sqlite3_stmt* st) {
    Group& g = groups.add(st, 0, 1);
    if (sqlite3_column_type(st, 2) == SQLITE_NULL) return;
    g.exists = true;
    g.kind = texts.of(column_view(st, 3));
    g.team = sqlite3_column_int64(st, 4);
    g.invite = sqlite3_column_int64(st, 5);
    g.date = sqlite3_column_int64(st, 6);
  }));
  // The slots of a conversation mostly share its kind.
  const std::string* last_kind = nullptr;
  ORVEL_TRY(each_row(conn, kOldSlots, [&](sqlite3_stmt* st) {
    OldSlot o;
    // Before any column is read: a read may convert its value.
    const bool dated = sqlite3_column_type(st, 3) != SQLITE_NULL;
    o.has_null = !dated;
    for (int i = 4; i <= 8 && !o.has_null; ++i) o.has_null = sqlite3_column_type(st, i) == SQLITE_NULL;
    o.scope = texts.of(column_view(st, 0));
    if (dated) o.date = sqlite3_column_int64(st, 3);
    const std::string_view kind = column_view(st, 4);
    if (!last_kind || *last_kind != kind) last_kind = texts.of(kind);
    o.kind = last_kind;
    o.team = sqlite3_column_int64(st, 5);
    o.invite = sqlite3_column_int64(st, 6);
    o.u = sqlite3_column_int64(st, 7);
    o.f = sqlite3_column_int64(st, 8);
    Group& g = groups.at(st, 1, 2);
    // A conversation mostly keeps a few slots.
    if (g.old.empty()) g.old.reserve(4);
    g.old.push_back(o);
  }));
  // Without pending changes the statement names the mailboxes only.
  const bool by_id = !pending.queued && !pending.writes;
  struct Box {
    const std::string* role;
    bool drafts = false;  // the stored role is drafts
  };
  // By account, then mailbox; looked up by the row's own texts.
  std::map<std::string, std::map<std::string, Box, std::less<>>, std::less<>> boxes;
  if (by_id) {
    ORVEL_TRY(each_row(conn, mailbox_roles(pending.trash_policy), [&](sqlite3_stmt* st) {
      boxes[text_at(st, 0)].emplace(text_at(st, 1), Box{texts.of(column_view(st, 2)), column_view(st, 3) == "drafts"});
    }));
  }
  // A message's rows by account and message id: its group and place there.
  // The rows of one message come one after another; the map finds one that
  // does not.
  std::unordered_map<std::string, std::pair<Group*, std::size_t>> seen;
  seen.reserve(groups.all().size());
  std::pair<Group*, std::size_t>* last = nullptr;
  std::string last_a, last_id;
  ORVEL_TRY(each_row(conn, message_statement(pending), [&](sqlite3_stmt* st) {
    const std::string_view a = column_view(st, 0), id = column_view(st, 2);
    if (!last || a != last_a || id != last_id) {
      last_a = a;
      last_id = id;
      auto [it, fresh] = seen.try_emplace(pair_key(a, id));
      last = &it->second;
      if (fresh) {
        Group& g = groups.at(st, 0, 1);
        it->second = {&g, g.messages.size()};
        Message& m = g.messages.emplace_back();
        m.date_ms = sqlite3_column_int64(st, 3);
        m.unread = sqlite3_column_int64(st, 4);
        m.starred = sqlite3_column_int64(st, 5);
      }
    }
    Message* m = &last->first->messages[last->second];
    if (sqlite3_column_type(st, 6) == SQLITE_NULL) return;
    const std::string* box = texts.of(column_view(st, 6));
    const std::string* role = nullptr;
    if (by_id) {
      // A membership of a mailbox that does not exist counts as none.
      const auto in = boxes.find(a);
      if (in == boxes.end()) return;
      const auto b = in->second.find(*box);
      if (b == in->second.end()) return;
      role = b->second.role;
      if (b->second.drafts) m->draft = true;
    } else {
      role = texts.of(column_view(st, 7));
    }
    if (in_junk_or_trash(*role)) m->gone = true;
    m->boxes.emplace_back(box, role);
  }));
  return {};
}

// The scopes every publish names, kept in its texts.
struct Named {
  const std::string *inboxes, *live, *starred;
  // The scope of each role that has one of its own ("@" and the role).
  const std::string *sent, *drafts, *junk, *trash;
  explicit Named(Texts& texts)
      : inboxes(texts.of("@inboxes")),
        live(texts.of("@live")),
        starred(texts.of("@starred")),
        sent(texts.of("@sent")),
        drafts(texts.of("@drafts")),
        junk(texts.of("@junk")),
        trash(texts.of("@trash")) {}
  const std::string* of_role(std::string_view role) const {
    if (role == "sent") return sent;
    if (role == "drafts") return drafts;
    if (role == "junk") return junk;
    if (role == "trash") return trash;
    return nullptr;
  }
};

// The slots of a conversation that exists, from its messages.
void fold_slots(Group& g, const std::vector<const std::string*>* all_mail, const Named& named) {
  auto put = [&](const std::string* scope, std::int64_t u, std::int64_t f, std::int64_t date) {
    auto it = std::find_if(g.slots.begin(), g.slots.end(), [&](const NewSlot& s) { return s.scope == scope; });
    if (it == g.slots.end()) {
      if (g.slots.empty()) g.slots.reserve(std::max<std::size_t>(g.old.size(), 4));
      g.slots.push_back({scope, {}, 0});
      it = std::prev(g.slots.end());
    }
    it->fold.add(u, f, date);
  };
  for (const Message& m : g.messages) {
    const std::int64_t u = m.draft ? 0 : m.unread;
    for (const auto& [box, role_text] : m.boxes) {
      const std::string& role = *role_text;
      const std::int64_t draft_date = role == "drafts" ? m.date_ms : 0;
      if (in_junk_or_trash(role) || !m.gone) put(box, u, m.starred, draft_date);
      if (role == "inbox" && !m.gone) put(named.inboxes, u, m.starred, 0);
      if (const std::string* scope = named.of_role(role); scope && (!m.gone || in_junk_or_trash(role)))
        put(scope, u, m.starred, in_junk_or_trash(role) ? 0 : draft_date);
    }
    if (m.gone) continue;
    put(named.live, u, m.starred, 0);
    if (m.starred) put(named.starred, u, m.starred, 0);
    if (all_mail) {
      for (const std::string* scope : *all_mail) put(scope, u, m.starred, 0);
    }
  }
  for (NewSlot& s : g.slots) s.date = s.fold.at > 0 ? s.fold.at : g.date;
}

// Rows per multi-row statement: the statement's own cost is paid once for
// this many slots or change rows.
constexpr std::size_t kRowsPerStatement = 64;

// "<head>(?1,...,?n),(...)<tail>" for `rows` rows of `columns` values.
std::string values_sql(std::string_view head, std::string_view tail, int columns, std::size_t rows) {
  std::string sql(head);
  int n = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r ? ",(" : "(";
    for (int c = 0; c < columns; ++c) {
      if (c) sql += ',';
      sql += '?';
      sql += std::to_string(++n);
    }
    sql += ')';
  }
  sql += tail;
  return sql;
}

// Binds a text that outlives the statement's run without copying it.
Result<void> bind_kept(Statement& st, int index, std::string_view text) {
  if (sqlite3_bind_text64(st.get(), index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK)
    return st.bind(index, text);  // the same call again, for its error
  return {};
}

// Runs "<head>VALUES-rows<tail>" over `count` rows in order,
// kRowsPerStatement to a statement, then the rest an eighth of that to a
// statement and the last ones one by one: a remainder costs a few
// statements, not one for each row. `bind(st, first, i)` binds row i from
// parameter `first` on.
template <class Bind>
Result<void> rows_in_batches(Connection& conn, std::string_view head, std::string_view tail, int columns,
                             std::size_t count, Bind&& bind) {
  std::size_t i = 0;
  for (const std::size_t rows : {kRowsPerStatement, kRowsPerStatement / 8, std::size_t{1}}) {
    if (count - i < rows) continue;
    ORVEL_TRY_ASSIGN(auto st, conn.prepare(values_sql(head, tail, columns, rows)));
    for (; i + rows <= count; i += rows) {
      sqlite3_reset(st.get());
      for (std::size_t r = 0; r < rows; ++r) {
        ORVEL_TRY(bind(st, static_cast<int>(r) * columns + 1, i + r));
      }
      ORVEL_TRY(st.run());
    }
  }
  return {};
}

// A slot of a dirty conversation, by scope, account and id.
struct SlotRef {
  const std::string* scope;
  const Group* g;
  const std::string& a() const { return g->a; }
  const std::string& id() const { return g->id; }
};

struct SlotRow {
  SlotRef ref;
  const NewSlot* slot;
};

// The text of an IN list of kRowsPerStatement parameters from `first` on.
std::string in_list(int first) {
  std::string sql = " IN (";
  for (std::size_t i = 0; i < kRowsPerStatement; ++i) {
    if (i) sql += ',';
    sql += '?';
    sql += std::to_string(first + static_cast<int>(i));
  }
  sql += ')';
  return sql;
}

// Sets the new flags of slots that stay where they are. A row without a
// scope stands for every slot its conversation keeps, all taking the same
// flags: one range of the table instead of a look-up per slot. Rows of one
// scope (or none) and account that take the same flags share a statement,
// kRowsPerStatement ids to a run: a page that flips flags updates thousands
// of slots, and the statement's own cost would be paid for each of them. A
// short run repeats its last id, which the IN list takes as one.
Result<void> update_in_place(Connection& conn, const std::vector<SlotRow>& rows) {
  if (rows.empty()) return {};
  std::vector<const SlotRow*> order;
  order.reserve(rows.size());
  for (const SlotRow& r : rows) order.push_back(&r);
  static const std::string kNone;
  auto scope_of = [](const SlotRow* r) -> const std::string& { return r->ref.scope ? *r->ref.scope : kNone; };
  auto key = [&](const SlotRow* r) {
    return std::make_tuple(r->ref.scope != nullptr, std::cref(scope_of(r)), std::cref(r->ref.a()), r->slot->fold.u,
                           r->slot->fold.f);
  };
  std::stable_sort(order.begin(), order.end(), [&](const SlotRow* x, const SlotRow* y) { return key(x) < key(y); });
  std::optional<Statement> one, whole;
  for (std::size_t i = 0; i < order.size();) {
    const SlotRow& head = *order[i];
    std::size_t end = i;
    while (end < order.size() && end - i < kRowsPerStatement && key(order[end]) == key(&head)) ++end;
    const bool scoped = head.ref.scope != nullptr;
    std::optional<Statement>& st = scoped ? one : whole;
    if (!st) {
      ORVEL_TRY_ASSIGN(auto prepared,
                       conn.prepare(scoped ? "UPDATE scope_slot SET u=?1,f=?2 WHERE scope=?3 AND a=?4 AND id" + in_list(5)
                                           : "UPDATE scope_slot SET u=?1,f=?2 WHERE a=?3 AND id" + in_list(4)));
      st.emplace(std::move(prepared));
    }
    sqlite3_reset(st->get());
    ORVEL_TRY(st->bind(1, head.slot->fold.u));
    ORVEL_TRY(st->bind(2, head.slot->fold.f));
    int p = 3;
    if (scoped) ORVEL_TRY(bind_kept(*st, p++, *head.ref.scope));
    ORVEL_TRY(bind_kept(*st, p++, head.ref.a()));
    for (std::size_t k = 0; k < kRowsPerStatement; ++k) {
      const SlotRow& r = *order[std::min(i + k, end - 1)];
      ORVEL_TRY(bind_kept(*st, p + static_cast<int>(k), r.ref.id()));
    }
    ORVEL_TRY(st->run());
    i = end;
  }
  return {};
}

struct ChangeRow {
  SlotRef ref;
  const char* kind;
  std::optional<std::int64_t> date, old_date;
};

// A tally: scope, a, kind, team, invite, u, day. The texts are the
// publish's own, so keys compare and hash by address; `text` is the
// table's order.
struct TallyKey {
  const std::string *scope, *a, *kind;
  std::int64_t team, invite, u, day;
  bool operator==(const TallyKey&) const = default;
  auto text() const { return std::tie(*scope, *a, *kind, team, invite, u, day); }
};

struct TallyHash {
  std::size_t operator()(const TallyKey& k) const noexcept {
    std::size_t h = 0;
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    for (const void* p : {static_cast<const void*>(k.scope), static_cast<const void*>(k.a),
                          static_cast<const void*>(k.kind)})
      mix(std::hash<const void*>{}(p));
    for (std::int64_t v : {k.team, k.invite, k.u, k.day}) mix(std::hash<std::int64_t>{}(v));
    return h;
  }
};

// The tallies that moved, in the table's order, without those that came
// back to where they were.
std::vector<std::pair<TallyKey, std::int64_t>> moved_tallies(
    const std::unordered_map<TallyKey, std::int64_t, TallyHash>& moves) {
  std::vector<std::pair<TallyKey, std::int64_t>> out;
  out.reserve(moves.size());
  for (const auto& m : moves) {
    if (m.second != 0) out.push_back(m);
  }
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first.text() < y.first.text(); });
  return out;
}

// Binds the nine columns of a slot row from parameter `p` on.
Result<void> bind_slot(Statement& st, int p, const SlotRow& r) {
  const Group& g = *r.ref.g;
  ORVEL_TRY(bind_kept(st, p, *r.ref.scope));
  ORVEL_TRY(bind_kept(st, p + 1, g.a));
  ORVEL_TRY(bind_kept(st, p + 2, g.id));
  ORVEL_TRY(bind_kept(st, p + 3, *g.kind));
  ORVEL_TRY(st.bind(p + 4, g.team));
  ORVEL_TRY(st.bind(p + 5, g.invite));
  ORVEL_TRY(st.bind(p + 6, r.slot->fold.u));
  ORVEL_TRY(st.bind(p + 7, r.slot->fold.f));
  return st.bind(p + 8, r.slot->date);
}

// Puts rows in key order. The groups are visited in account and id order,
// so rows of one scope already are in key order: placing them by scope, in
// the order of the scopes' texts and in their own order within a scope,
// finishes it. A publish's scopes are few and each is one text, so they
// are told apart by address and placed by counting.
template <class Row, class Scope>
void sort_by_scope(std::vector<Row>& rows, Scope scope_of) {
  std::unordered_map<const std::string*, std::size_t> rank;
  std::vector<const std::string*> scopes;
  for (const Row& r : rows) {
    if (rank.try_emplace(scope_of(r), 0).second) scopes.push_back(scope_of(r));
  }
  if (scopes.size() < 2) return;
  std::sort(scopes.begin(), scopes.end(), [](const std::string* x, const std::string* y) { return *x < *y; });
  for (std::size_t i = 0; i < scopes.size(); ++i) rank[scopes[i]] = i;
  std::vector<std::size_t> of(rows.size()), start(scopes.size() + 1, 0);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    of[k] = rank.find(scope_of(rows[k]))->second;
    ++start[of[k] + 1];
  }
  for (std::size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  std::vector<Row> out(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) out[start[of[k]]++] = std::move(rows[k]);
  rows.swap(out);
}

// Rebuilds the dirty conversations' slots and logs the difference under
// revision `rev`. Every slot that goes or comes (and one with a null in it)
// is deleted or inserted, so that the tally and fresh-set triggers see it. A
// slot that stays in its scope is written where it stands: with other flags
// only its flags, with another kind, team, invite flag or date the whole
// row; its tally is moved and its fresh-set flag remembered here as the
// triggers would have done for a delete and an insert. One that did not
// change at all is not written. A slot's delete and insert touch its four
// b-trees and run its triggers. Rows are written in key order, so that
// neighbouring writes share database pages.
Result<void> rebuild_slots(Connection& conn, Pending pending, std::int64_t rev) {
  Texts texts;
  const Named named(texts);
  Groups groups;
  ORVEL_TRY(read_groups(conn, pending, texts, groups));

  std::unordered_map<std::string, std::vector<const std::string*>> all_mail;
  ORVEL_TRY(each_row(conn, kAllMail, [&](sqlite3_stmt* st) {
    all_mail[text_at(st, 0)].push_back(texts.of(column_view(st, 1)));
  }));

  std::size_t old_slots = 0;
  for (const Group& g : groups.all()) old_slots += g.old.size();
  std::vector<ChangeRow> changes;
  changes.reserve(old_slots + old_slots / 4);
  std::vector<SlotRef> deleted;  // the slots that go, and those replaced whole
  std::vector<SlotRow> inserted;
  // Slots updated in place, their tally moves and fresh-set flags.
  std::vector<SlotRow> in_place;
  // Slots that stay in their scope with another date, kind, team or invite
  // flag: rewritten where they stand.
  std::vector<SlotRow> rewrites;
  std::unordered_map<TallyKey, std::int64_t, TallyHash> moves;
  std::vector<std::pair<SlotRef, std::int64_t>> remembered;
  std::optional<std::int64_t> zone;
  std::vector<const std::string*> current;
  for (Group& g : groups.all()) {
    if (g.exists) {
      const auto it = all_mail.find(g.a);
      fold_slots(g, it == all_mail.end() ? nullptr : &it->second, named);
    }
    for (const OldSlot& o : g.old) {
      if (std::any_of(g.slots.begin(), g.slots.end(), [&](const NewSlot& s) { return s.scope == o.scope; }))
        continue;
      changes.push_back({{o.scope, &g}, "left", std::nullopt, o.date});
      deleted.push_back({o.scope, &g});
    }
    // Whether every slot the conversation keeps takes the same flags: then
    // its updates in place become one.
    const std::size_t first_in_place = in_place.size();
    const NewSlot* same_flags = nullptr;
    bool one_update = true;
    for (const NewSlot& s : g.slots) {
      const SlotRef ref{s.scope, &g};
      const auto o = std::find_if(g.old.begin(), g.old.end(), [&](const OldSlot& x) { return x.scope == s.scope; });
      if (o == g.old.end()) {
        changes.push_back({ref, "appeared", s.date, std::nullopt});
        inserted.push_back({ref, &s});
        continue;
      }
      const bool moved = o->date && *o->date != s.date;
      changes.push_back({ref, moved ? "moved" : "changed", s.date, o->date});
      if (o->has_null) {
        deleted.push_back(ref);
        inserted.push_back({ref, &s});
        continue;
      }
      const bool rewritten = moved || o->kind != g.kind || o->team != g.team || o->invite != g.invite;
      if (!rewritten) {
        if (!same_flags) same_flags = &s;
        if (same_flags->fold.u != s.fold.u || same_flags->fold.f != s.fold.f) one_update = false;
        if (o->u == s.fold.u && o->f == s.fold.f) continue;
        in_place.push_back({ref, &s});
        if (o->u == s.fold.u) continue;
      } else {
        rewrites.push_back({ref, &s});
      }
      if (!zone) {
        ORVEL_TRY_ASSIGN(auto z, conn.query_one<std::int64_t>("SELECT offset_ms FROM projection_zone"));
        zone = z;
        ORVEL_TRY_ASSIGN(auto scopes, conn.query_rows<std::string>("SELECT scope FROM current_scope"));
        for (const auto& [scope] : scopes) current.push_back(texts.of(scope));
      }
      const std::string* a = texts.of(g.a);
      moves[TallyKey{s.scope, a, o->kind, o->team, o->invite, o->u, projection::day_of(*o->date, *zone)}] -= 1;
      moves[TallyKey{s.scope, a, g.kind, g.team, g.invite, s.fold.u, projection::day_of(s.date, *zone)}] += 1;
      // A rewritten slot is remembered as its delete would have been, with
      // or without a new flag.
      if (std::find(current.begin(), current.end(), s.scope) != current.end()) remembered.emplace_back(ref, o->u);
    }
    if (one_update && in_place.size() - first_in_place > 1) {
      in_place.resize(first_in_place);
      in_place.push_back({{nullptr, &g}, same_flags});
    }
  }
  sort_by_scope(deleted, [](const SlotRef& r) { return r.scope; });
  sort_by_scope(inserted, [](const SlotRow& r) { return r.ref.scope; });
  sort_by_scope(changes, [](const ChangeRow& r) { return r.ref.scope; });

  if (!deleted.empty()) {
    ORVEL_TRY_ASSIGN(auto st, conn.prepare("DELETE FROM scope_slot WHERE (scope,a,id)=(?1,?2,?3)"));
    for (const SlotRef& r : deleted) ORVEL_TRY(rerun(st, *r.scope, r.a(), r.id()));
  }
  if (!remembered.empty()) {
    ORVEL_TRY_ASSIGN(auto st, conn.prepare("INSERT INTO fresh_old VALUES(?1,?2,?3) ON CONFLICT DO NOTHING"));
    for (const auto& [r, u] : remembered) ORVEL_TRY(rerun(st, r.a(), r.id(), u));
  }
  ORVEL_TRY(update_in_place(conn, in_place));
  if (!rewrites.empty()) {
    ORVEL_TRY_ASSIGN(auto st, conn.prepare("UPDATE scope_slot SET kind=?4,team=?5,invite=?6,u=?7,f=?8,date=?9 WHERE "
                                           "(scope,a,id)=(?1,?2,?3)"));
    for (const SlotRow& r : rewrites) {
      sqlite3_reset(st.get());
      ORVEL_TRY(bind_slot(st, 1, r));
      ORVEL_TRY(st.run());
    }
  }
  const auto tally = moved_tallies(moves);
  if (!tally.empty()) {
    // The keys are distinct: each row adds to its own tally.
    ORVEL_TRY(rows_in_batches(conn, "INSERT INTO scope_tally VALUES", " ON CONFLICT DO UPDATE SET n=n+excluded.n", 8,
                              tally.size(), [&](Statement& st, int p, std::size_t i) -> Result<void> {
                                const auto& [k, n] = tally[i];
                                ORVEL_TRY(bind_kept(st, p, *k.scope));
                                ORVEL_TRY(bind_kept(st, p + 1, *k.a));
                                ORVEL_TRY(bind_kept(st, p + 2, *k.kind));
                                ORVEL_TRY(st.bind(p + 3, k.team));
                                ORVEL_TRY(st.bind(p + 4, k.invite));
                                ORVEL_TRY(st.bind(p + 5, k.u));
                                ORVEL_TRY(st.bind(p + 6, k.day));
                                return st.bind(p + 7, n);
                              }));
    ORVEL_TRY_ASSIGN(auto gone, conn.prepare("DELETE FROM scope_tally WHERE (scope,a,kind,team,invite,u,day)="
                                             "(?1,?2,?3,?4,?5,?6,?7) AND n<=0"));
    for (const auto& [k, n] : tally) {
      if (n >= 0) continue;
      ORVEL_TRY(rerun(gone, *k.scope, *k.a, *k.kind, k.team, k.invite, k.u, k.day));
    }
  }
  ORVEL_TRY(rows_in_batches(conn, "INSERT INTO scope_slot VALUES", "", 9, inserted.size(),
                            [&](Statement& st, int p, std::size_t i) { return bind_slot(st, p, inserted[i]); }));
  return rows_in_batches(conn, "INSERT OR REPLACE INTO slot_change VALUES", "", 7, changes.size(),
                     [&](Statement& st, int p, std::size_t i) -> Result<void> {
                       const ChangeRow& r = changes[i];
                       ORVEL_TRY(st.bind(p, rev));
                       ORVEL_TRY(bind_kept(st, p + 1, *r.ref.scope));
                       ORVEL_TRY(bind_kept(st, p + 2, r.ref.a()));
                       ORVEL_TRY(bind_kept(st, p + 3, r.ref.id()));
                       ORVEL_TRY(bind_kept(st, p + 4, r.kind));
                       ORVEL_TRY(st.bind(p + 5, r.date));
                       return st.bind(p + 6, r.old_date);
                     });
}

}  // namespace

// Older builds keyed the log by scope first, with an index by revision
// beside it; they also make that index again on a log keyed by revision.
// The rows are moved over as they stand.
Result<void> projection::rekey_change_log(Connection& conn) {
  ORVEL_TRY_ASSIGN(
      auto old_index,
      conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='index' AND name='slot_change_rev')"));
  if (!old_index) return {};
  ORVEL_TRY_ASSIGN(auto by_scope,
                   conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM pragma_index_info('sqlite_autoindex_slot_change_1') "
                                        "WHERE seqno=0 AND name='scope')"));
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn));
  if (by_scope) {
    ORVEL_TRY(conn.batch(
        "DROP TABLE IF EXISTS temp.change_move;"
        "CREATE TEMP TABLE change_move AS SELECT rev,scope,a,id,kind,date,old_date FROM main.slot_change;"
        "DROP TABLE main.slot_change;"));
    ORVEL_TRY(conn.batch(kChangeLog));
    ORVEL_TRY(conn.batch("INSERT INTO main.slot_change SELECT * FROM temp.change_move ORDER BY rev,scope,a,id;"
                         "DROP TABLE temp.change_move;"));
  } else {
    ORVEL_TRY(conn.batch("DROP INDEX main.slot_change_rev"));
  }
  return tx.commit();
}

Result<void> projection::ReadModel::publish_inner(Publish how) {
  Connection& conn = conn_;
  if (how.index) {
    ORVEL_TRY(store_.searcher().index_dirty(projection::kIndexPerPublish));
  }
  ORVEL_TRY_ASSIGN(auto dirty,
                   conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM projection_dirty)"));
  if (!dirty) {
    if (!how.bump) return {};
    return done(conn.execute("UPDATE projection_rev SET value=value+1"));
  }

  // The marked conversations are filed first, so that their slots take
  // their kind from the fresh filing rows.
  ORVEL_TRY(filing::file_dirty(store_));

  ORVEL_TRY_ASSIGN(auto queued,
                   conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM ops WHERE state='queued')"));
  // Profiles whose write-back tables are not made yet have no write jobs.
  // Every page publishes: the tables are looked up in the schema SQLite
  // holds, not in sqlite_master.
  ORVEL_TRY_ASSIGN(auto jobs_table, table_exists(conn, "write_job"));
  bool writes = false;
  if (jobs_table) {
    ORVEL_TRY_ASSIGN(
        auto active,
        conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM write_job WHERE state IN "
                             "('queued','handed','sending','waiting','accepted','uncertain'))"));
    writes = active;
  }
  ORVEL_TRY_ASSIGN(auto policy_table, table_exists(conn, "write_policy"));
  // Whether any invitation exists: the last row, found in one descent.
  ORVEL_TRY_ASSIGN(auto invites, conn.query_one<bool>("SELECT (SELECT max(rowid) FROM invites) IS NOT NULL"));
  // Likewise the first key of filing (its keys are never null) and the last
  // snooze.
  ORVEL_TRY_ASSIGN(auto filing, conn.query_one<bool>("SELECT (SELECT max(a) FROM filing) IS NOT NULL"));
  ORVEL_TRY_ASSIGN(auto snoozes, conn.query_one<bool>("SELECT (SELECT max(rowid) FROM snoozes) IS NOT NULL"));

  // Made by the first publish: looked up in the schema SQLite holds rather
  // than parsed again for every page.
  ORVEL_TRY_ASSIGN(auto log_table, table_exists(conn, "slot_change"));
  if (!log_table) ORVEL_TRY(conn.batch(kChangeLog));
  ORVEL_TRY_ASSIGN(auto rev, conn.query_one<std::int64_t>("SELECT value+1 FROM projection_rev"));
  ORVEL_TRY(rebuild_slots(conn,
                          {.queued = queued,
                           .writes = writes,
                           .trash_policy = policy_table,
                           .invites = invites,
                           .filing = filing,
                           .snoozes = snoozes},
                          rev));
  ORVEL_TRY(conn.execute(kLogRetention));
  // Mostly nothing is remembered, and the upkeep would still read every
  // dirty conversation.
  ORVEL_TRY_ASSIGN(auto remembered, conn.query_one<bool>("SELECT (SELECT max(a) FROM fresh_old) IS NOT NULL"));
  if (remembered) ORVEL_TRY(conn.execute(kFreshUpkeep));
  ORVEL_TRY(conn.execute("DELETE FROM projection_dirty"));
  return done(conn.execute("UPDATE projection_rev SET value=value+1"));
}

Result<void> projection::ReadModel::refresh_projection() {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  // A failed publish drops the transaction, which rolls it back.
  ORVEL_TRY(publish_inner({.index = true}));
  return tx.commit();
}

Result<void> projection::ReadModel::bump() {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(publish_inner({.bump = true, .index = true}));
  return tx.commit();
}

Result<std::uint64_t> projection::ReadModel::version() {
  // A negative stored value fails the unsigned read.
  return conn_.query_one<std::uint64_t>("SELECT value FROM projection_rev");
}

Result<projection::ListScope> projection::ReadModel::list_scope(std::string_view scope,
                                                                std::int64_t now_ms) {
  projection::ListScope out{scope, projection::kNoWindow, false};
  const std::int64_t window = projection::saturating_sub(now_ms, projection::kInboxWindowMs);
  if (scope == "@inboxes") {
    out.since = window;
    return out;
  }
  ORVEL_TRY_ASSIGN(
      auto inbox,
      conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM collections WHERE id=?1 AND role='inbox')",
                            scope));
  if (inbox) out.since = window;
  return out;
}

namespace projection {

std::string edge_tables(bool queued, bool writes) {
  const std::string memberships =
      "SELECT m.a,m.entry,m.box FROM d CROSS JOIN memberships m ON (m.a,m.entry)=(d.a,d.id)";
  const std::string write_edges_tail =
      " UNION ALL SELECT a,entry,substr(field,5) FROM wl WHERE desired";
  std::string sql;
  if (!queued && !writes) {
    sql += "edge AS MATERIALIZED(" + memberships + "),";
  } else if (queued && !writes) {
    sql += std::string(kPend) + ",edge AS MATERIALIZED(" + std::string(kQueuedEdges) + "),";
  } else if (!queued && writes) {
    sql += std::string(kWriteLog) + ",edge AS MATERIALIZED(" + memberships +
           " WHERE NOT EXISTS(SELECT 1 FROM wl w WHERE (w.a,w.entry,w.field)=(m.a,m.entry,'box:'||"
           "m.box))" + write_edges_tail + "),";
  } else {
    sql += std::string(kPend) + ",eff AS MATERIALIZED(" + std::string(kQueuedEdges) + ")," +
           std::string(kWriteLog) +
           ",edge AS MATERIALIZED(SELECT f.a,f.entry,f.box FROM eff f WHERE NOT EXISTS(SELECT 1 "
           "FROM wl w WHERE (w.a,w.entry,w.field)=(f.a,f.entry,'box:'||f.box))" +
           write_edges_tail + "),";
  }
  return sql;
}

}  // namespace projection

}  // namespace orvel_store
