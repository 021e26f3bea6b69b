// The person's own labels: their names, the labels nested under them, what
// they hold, the journal of finished changes, and the mailbox roles the
// person chooses for IMAP accounts.

#include "orvel_store/writeback/labels.hpp"

#include "orvel_core/json/json.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/roles.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_store {

namespace {

Error label_refused(orvel_domain::statics::Kept text) {
  return Error(Error::Invalid{text});
}

// The label's members as they will be once the pending writes are done.
constexpr std::string_view kMembers = R"sql(
WITH pending AS (SELECT entry,desired FROM (SELECT j.entry AS entry,p.desired AS desired,
  row_number() OVER(PARTITION BY j.entry ORDER BY j.j DESC) AS n
  FROM write_job j JOIN write_group g ON g.id=j.op JOIN write_patch p ON p.j=j.j
  WHERE g.a=?1 AND p.field='box:'||?2
  AND j.state NOT IN ('applied','satisfied','conflict','rejected','gone','canceled')) WHERE n=1),
members AS (SELECT m.entry FROM memberships m WHERE m.a=?1 AND m.box=?2
  AND NOT EXISTS(SELECT 1 FROM pending p WHERE p.entry=m.entry AND p.desired=0)
  UNION SELECT entry FROM pending WHERE desired=1),
held AS (SELECT e.id,e.conversation FROM members x JOIN entries e ON e.a=?1 AND e.id=x.entry)
)sql";

}  // namespace

namespace labels {

Result<std::int64_t> journal(Connection& conn, std::optional<std::int64_t> group, std::string_view account,
                             std::string_view kind, std::string_view label, std::optional<std::string_view> before,
                             std::optional<std::string_view> after, const std::vector<std::string>& members,
                             std::int64_t at_ms) {
  ORVEL_TRY_ASSIGN(auto id, conn.query_one<std::int64_t>(
                                "INSERT INTO label_undo(grp,a,kind,label,before,after,members,at_ms) "
                                "VALUES(?1,?2,?3,?4,?5,?6,?7,?8) RETURNING id",
                                group.value_or(0), account, kind, label, before, after,
                                orvel_core::json::to_text(members), at_ms));
  if (!group) ORVEL_TRY(conn.execute("UPDATE label_undo SET grp=id WHERE id=?1", id));
  return id;
}

}  // namespace labels

Result<std::optional<std::string>> writeback::WriteBack::label_name(std::string_view account, std::string_view label) {
  return conn_.query_optional<std::string>(
      "SELECT name FROM collections WHERE a=?1 AND id=?2 AND role='custom'", account, label);
}

Result<std::vector<std::pair<std::string, std::string>>> writeback::WriteBack::nested_labels(std::string_view account,
                                                                              std::string_view name) {
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string>(
                                  "SELECT id,name FROM collections WHERE a=?1 AND role='custom' AND "
                                  "substr(name,1,length(?2)+1)=?2||'/' ORDER BY name",
                                  account, name)));
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [id, n] : rows) out.emplace_back(std::move(id), std::move(n));
  return out;
}

Result<labels::Impact> writeback::WriteBack::label_impact(std::string_view account, std::string_view label) {
  labels::Impact out;
  ORVEL_TRY_ASSIGN(auto counts, (conn_.query_rows<std::int64_t, std::int64_t>(
                                    std::string(kMembers) +
                                        "SELECT count(DISTINCT conversation),count(*) FROM held",
                                    account, label)));
  if (!counts.empty()) {
    out.conversations = static_cast<std::uint64_t>(std::get<0>(counts.front()));
    out.messages = static_cast<std::uint64_t>(std::get<1>(counts.front()));
  }
  ORVEL_TRY_ASSIGN(auto only, conn_.query_one<std::int64_t>(
                                  std::string(kMembers) +
                                      "SELECT count(*) FROM (SELECT DISTINCT conversation FROM held) h "
                                      "WHERE NOT EXISTS(SELECT 1 FROM entries e JOIN memberships m ON "
                                      "(m.a,m.entry)=(e.a,e.id) JOIN collections c ON (c.a,c.id)=(m.a,m.box) "
                                      "WHERE e.a=?1 AND e.conversation=h.conversation AND c.id<>?2 AND "
                                      "c.role IN ('inbox','sent','drafts','trash','junk','custom'))",
                                  account, label));
  out.only_here = static_cast<std::uint64_t>(only);
  return out;
}

Result<std::vector<labels::LabelChange>> writeback::WriteBack::label_group(std::int64_t group) {
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::int64_t, std::int64_t, std::string, std::string, std::string,
                                                std::optional<std::string>, std::optional<std::string>, std::string>(
                                  "SELECT id,grp,a,kind,label,before,after,members FROM label_undo WHERE "
                                  "grp=?1 AND undone=0 ORDER BY id DESC",
                                  group)));
  if (rows.empty()) return Err(label_refused("no such label change"));
  std::vector<labels::LabelChange> out;
  for (auto& [id, grp, a, kind, label, before, after, members] : rows) {
    labels::LabelChange c{id, grp, std::move(a), std::move(kind), std::move(label), std::move(before),
                          std::move(after), {}};
    // Anything but an array of texts reads as no members.
    if (auto m = orvel_core::json::from_text<std::vector<std::string>>(members)) c.members = std::move(*m);
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::int64_t> writeback::WriteBack::label_undone(std::int64_t group) {
  return conn_.execute("UPDATE label_undo SET undone=1 WHERE grp=?1", group);
}

Result<std::int64_t> writeback::WriteBack::label_created(std::string_view account, std::string_view label, std::string_view name,
                                          std::optional<std::int64_t> group, std::int64_t at_ms) {
  ORVEL_TRY(conn_.execute(
      "INSERT INTO collections(a,id,name,role) VALUES(?1,?2,?3,'custom') ON CONFLICT(a,id) DO UPDATE SET "
      "name=excluded.name",
      account, label, name));
  ORVEL_TRY(conn_.execute("DELETE FROM retired_google_label WHERE a=?1 AND id=?2", account, label));
  ORVEL_TRY_ASSIGN(auto id, labels::journal(conn_, group, account, "create", label, std::nullopt, name, {}, at_ms));
  ORVEL_TRY(store_.read_model().bump());
  return id;
}

Result<std::int64_t> writeback::WriteBack::label_renamed(std::string_view account, std::string_view label, std::string_view old_name,
                                          std::string_view new_name, std::optional<std::int64_t> group,
                                          std::int64_t at_ms) {
  ORVEL_TRY(conn_.execute("UPDATE collections SET name=?3 WHERE a=?1 AND id=?2", account, label, new_name));
  ORVEL_TRY_ASSIGN(auto id,
                   labels::journal(conn_, group, account, "rename", label, old_name, new_name, {}, at_ms));
  ORVEL_TRY(store_.read_model().bump());
  return id;
}

Result<std::int64_t> writeback::WriteBack::label_deleted(std::string_view account, std::string_view label, std::string_view name,
                                          std::int64_t at_ms) {
  ORVEL_TRY_ASSIGN(auto rows, conn_.query_rows<std::string>(
                                  "SELECT entry FROM memberships WHERE a=?1 AND box=?2 ORDER BY entry", account,
                                  label));
  std::vector<std::string> members;
  for (auto& [entry] : rows) members.push_back(std::move(entry));
  {
    ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
    ORVEL_TRY(conn_.execute(
        "INSERT OR IGNORE INTO projection_dirty SELECT DISTINCT e.a,e.conversation FROM memberships m JOIN "
        "entries e ON (e.a,e.id)=(m.a,m.entry) WHERE m.a=?1 AND m.box=?2",
        account, label));
    ORVEL_TRY(conn_.execute("DELETE FROM memberships WHERE a=?1 AND box=?2", account, label));
    ORVEL_TRY(conn_.execute("INSERT OR IGNORE INTO retired_google_label VALUES(?1,?2)", account, label));
    // Raised even for an empty label, so that clients see it gone.
    ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
    ORVEL_TRY(tx.commit());
  }
  return labels::journal(conn_, std::nullopt, account, "delete", label, name, std::nullopt, members, at_ms);
}

Result<void> writeback::WriteBack::set_mailbox_role(std::string_view account, std::string_view role,
                                     const std::optional<std::string>& mailbox) {
  if (role != "sent" && role != "junk" && role != "trash" && role != "drafts" && role != "archive")
    return Err(label_refused("unknown role"));
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto kind, conn_.query_one<std::string>("SELECT kind FROM accounts WHERE id=?1", account));
  if (kind != "imap") return Err(label_refused("this provider names its own mailboxes"));
  ORVEL_TRY(roles::apply(conn_, account));
  constexpr std::string_view kGiveUp =
      "UPDATE collections SET role='custom' WHERE a=?1 AND id IN (SELECT box FROM role_override WHERE a=?1 AND "
      "role=?2)";
  if (mailbox) {
    ORVEL_TRY_ASSIGN(auto current, conn_.query_optional<std::string>(
                                       "SELECT role FROM collections WHERE a=?1 AND id=?2", account, *mailbox));
    if (!current) return Err(label_refused("no such mailbox"));
    if (*current == "inbox") return Err(label_refused("the inbox keeps its role"));
    ORVEL_TRY(conn_.execute(kGiveUp, account, role));
    ORVEL_TRY(conn_.execute("UPDATE collections SET role='custom' WHERE a=?1 AND id=?2", account, *mailbox));
    ORVEL_TRY(conn_.execute("DELETE FROM role_override WHERE a=?1 AND (role=?2 OR box=?3)", account, role, *mailbox));
    ORVEL_TRY(conn_.execute("INSERT INTO role_override VALUES(?1,?2,?3)", account, role, *mailbox));
  } else {
    ORVEL_TRY(conn_.execute(kGiveUp, account, role));
    ORVEL_TRY(conn_.execute("DELETE FROM role_override WHERE a=?1 AND role=?2", account, role));
  }
  ORVEL_TRY(roles::apply(conn_, account));
  ORVEL_TRY(store_.read_model().publish_inner({.index = true}));
  return tx.commit();
}

}  // namespace orvel_store
