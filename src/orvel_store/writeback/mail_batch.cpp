// A mail action on conversations named by id alone: who holds each id, the
// inbox a batch without an action moves to, and the batch queued in one
// transaction with a savepoint per conversation.

#include <map>
#include <set>

#include "orvel_api/mail_action.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/writeback/write_back.hpp"
#include "orvel_store/writeback/write_groups.hpp"

namespace orvel_store {

using orvel_api::mail::MailAction;

Result<std::map<std::string, std::string>> writeback::WriteBack::thread_owners(const std::vector<std::string>& conversations) {
  const std::string ids = orvel_core::json::to_text(conversations);
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string>(
                                  "SELECT c.id,c.a FROM accounts a CROSS JOIN json_each(?1) k\n"
                                  "             CROSS JOIN conversations c ON (c.a,c.id)=(a.id,k.value)",
                                  ids)));
  std::map<std::string, std::string> out;
  for (auto& [id, a] : rows) out[std::move(id)] = std::move(a);
  return out;
}

Result<std::optional<std::string>> writeback::WriteBack::account_inbox(std::string_view account) {
  return conn_.query_optional<std::string>("SELECT id FROM collections WHERE a=?1 AND role='inbox' LIMIT 1",
                                           account);
}

namespace {

struct AccountPlan {
  orvel_api::mail::WriteRights rights;
  bool google = false;
  std::optional<std::int64_t> group;
};

}  // namespace

Result<std::vector<Result<std::optional<std::int64_t>>>> writeback::WriteBack::queue_mail_batch(
    std::string_view scope, const std::vector<std::tuple<std::string, std::string, MailAction>>& items,
    std::int64_t now_ms) {
  std::map<std::string, AccountPlan, std::less<>> accounts;
  for (const auto& [account, conversation, action] : items) {
    if (accounts.contains(account)) continue;
    AccountPlan plan;
    ORVEL_TRY_ASSIGN(plan.rights, write_rights(account));
    ORVEL_TRY_ASSIGN(plan.google, google_for_queue(account));
    accounts.emplace(account, std::move(plan));
  }
  // The entries of a conversation within the scope, seen through what is
  // queued so far.
  auto targets = [&](std::string_view account, std::string_view conversation) -> Result<std::vector<std::string>> {
    ORVEL_TRY_ASSIGN(auto sql, targets_sql_for(account));
    ORVEL_TRY_ASSIGN(auto st, conn_.prepare(sql));
    ORVEL_TRY(st.bind_all(scope, account, conversation));
    ORVEL_TRY_ASSIGN(auto rows, st.rows<std::string>());
    std::vector<std::string> entries;
    for (auto& [id] : rows) entries.push_back(std::move(id));
    return entries;
  };

  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  std::vector<Result<std::optional<std::int64_t>>> out;
  out.reserve(items.size());
  for (const auto& [account, conversation, action] : items) {
    auto& plan = accounts.at(account);
    // Built for each item: the query sees the jobs that earlier items of
    // this batch queued only when it is made after them.
    auto entries = targets(account, conversation);
    if (!entries) {
      out.emplace_back(Err(std::move(entries).error()));
      continue;
    }

    ORVEL_TRY(conn_.batch("SAVEPOINT batch_item"));
    const bool made = !plan.group;
    if (made) {
      ORVEL_TRY_ASSIGN(auto g, conn_.query_one<std::int64_t>(
                                   "INSERT INTO write_group(a,created) VALUES(?1,?2) RETURNING id", account, now_ms));
      plan.group = g;
    }
    auto queued = outbox::queue_into(conn_, *plan.group, account, conversation, *entries, action, plan.rights,
                                     plan.google);
    // A conversation that fails is undone alone and answered with its error.
    std::optional<Error> refusal;
    if (!queued) {
      refusal = std::move(queued).error();
    } else if (queued->jobs == 0 && queued->refusal) {
      refusal = Error(Error::Invalid{*queued->refusal});
    }
    if (refusal || queued->jobs == 0) {
      ORVEL_TRY(conn_.batch("ROLLBACK TO batch_item; RELEASE batch_item"));
      if (made) plan.group.reset();
      if (refusal) out.emplace_back(Err(std::move(*refusal)));
      else out.emplace_back(std::optional<std::int64_t>{});
      continue;
    }
    ORVEL_TRY(outbox::dirty(conn_, account, conversation));
    ORVEL_TRY(conn_.batch("RELEASE batch_item"));
    out.emplace_back(std::optional<std::int64_t>{*plan.group});
  }

  std::vector<std::int64_t> groups;
  for (const auto& [account, plan] : accounts)
    if (plan.group) groups.push_back(*plan.group);
  std::ranges::sort(groups);
  if (groups.size() > 1) {
    ORVEL_TRY(conn_.batch("CREATE TABLE IF NOT EXISTS write_bundle(op INTEGER PRIMARY KEY,lead INTEGER NOT NULL)"));
    for (const auto g : groups)
      ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO write_bundle VALUES(?1,?2)", g, groups.front()));
    for (auto& r : out)
      if (r && *r) *r = std::optional<std::int64_t>{groups.front()};
  }
  // A batch that queued nothing leaves the read model as it was.
  if (!groups.empty()) ORVEL_TRY(store_.read_model().publish_inner({.index = true}));
  ORVEL_TRY(tx.commit());
  return out;
}

}  // namespace orvel_store
