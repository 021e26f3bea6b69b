// Applying one chunk of a page's items on a follower: renames and catalogs
// on the spot, in item order; then the conversations, the bodies, the
// outcomes of handed jobs and the results of relayed sends, each kind as one
// batch. The lead's rows win, except where the follower keeps its own: the
// identity of an account it signs in itself, a body it already has, and the
// bounds of its body cache.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_store/outbox.hpp"
#include "orvel_store/repl/steps.hpp"

namespace orvel_store::repl {

namespace apply_items_detail {

// The largest body the follower stores, and what all stored bodies may
// hold together.
constexpr std::uint64_t kBodyMax = 16'777'216;
constexpr std::uint64_t kCacheMax = 536'870'912;

Error invalid(Kept text) {
  return Error(Error::Invalid{text});
}

// An entry of the account that the lead gave a new id takes it here too,
// with every row that names it.
Result<void> rebind(Connection& conn, std::string_view account, const Item::Rebind& rebind) {
  ORVEL_TRY_ASSIGN(auto held,
                   conn.query_optional<std::int64_t>("SELECT 1 FROM entries WHERE a=?1 AND id=?2",
                                                     account, rebind.from));
  if (!held) return {};
  return outbox::rebind(conn, account, rebind.from, rebind.to);
}

// Stores the body in a part the follower holds without one, while it fits
// the cache; the cache's byte counter follows through the parts triggers.
Result<void> put_body(Connection& conn, std::string_view account, const Item::Body& body) {
  const auto& bytes = body.original.data;
  const std::uint64_t size = bytes.size() + (body.readable ? body.readable->size() : 0);
  ORVEL_TRY_ASSIGN(auto cached, conn.query_one<std::int64_t>("SELECT bytes FROM body_cache_bytes"));
  if (size > kBodyMax || static_cast<std::uint64_t>(cached) + size > kCacheMax) return {};
  // An empty body is a blob of no bytes, never NULL.
  const std::string_view original =
      bytes.empty() ? std::string_view("", 0)
                    : std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return done(
      conn.execute("UPDATE parts SET original=?4,readable=?5 WHERE a=?1 AND entry=?2 AND id=?3 AND "
                   "original IS NULL",
                   account, body.entry, body.part, Blob{original}, body.readable));
}

}  // namespace apply_items_detail

Result<void> put_catalog(Connection& conn, std::string_view account, const Catalog& catalog) {
  ORVEL_TRY(install_copy_schema(conn));
  auto text = json(catalog);
  if (!text) return Err(apply_items_detail::invalid("page data"));
  const std::string& data = *text;
  ORVEL_TRY_ASSIGN(auto same,
                   conn.query_optional<std::int64_t>(
                       "SELECT 1 FROM peer_catalog WHERE a=?1 AND data=?2", account, data));
  if (same) return {};

  // An account signed in here keeps its own identity name and address; an
  // account's kind never changes.
  ORVEL_TRY(conn.execute(
      "INSERT INTO accounts(id,kind,name,identity_name,endpoint,hue,filing,archivable) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)\n"
      "ON CONFLICT(id) DO UPDATE SET name=excluded.name,identity_name=CASE WHEN EXISTS(SELECT 1 "
      "FROM imap_accounts "
      "WHERE a=?1) OR EXISTS(SELECT 1 FROM google_accounts WHERE a=?1) THEN accounts.identity_name "
      "ELSE "
      "excluded.identity_name END,\n"
      "endpoint=CASE WHEN EXISTS(SELECT 1 FROM imap_accounts WHERE a=?1) OR EXISTS(SELECT 1 FROM "
      "google_accounts "
      "WHERE a=?1) THEN accounts.endpoint ELSE excluded.endpoint "
      "END,hue=excluded.hue,filing=excluded.filing,"
      "archivable=excluded.archivable WHERE accounts.kind=excluded.kind",
      account, catalog.kind, catalog.name, catalog.identity_name, catalog.endpoint, catalog.hue,
      catalog.filing, catalog.archivable));
  ORVEL_TRY_ASSIGN(
      auto kind, conn.query_optional<std::int64_t>("SELECT 1 FROM accounts WHERE id=?1 AND kind=?2",
                                                   account, catalog.kind));
  if (!kind) return Err(apply_items_detail::invalid("account kind changed"));
  ORVEL_TRY(conn.execute(
      "INSERT INTO peer_catalog VALUES(?1,?2) ON CONFLICT(a) DO UPDATE SET data=excluded.data",
      account, data));

  for (const Collection& c : catalog.collections) {
    ORVEL_TRY(conn.execute(
        "INSERT INTO collections(a,id,name,role) VALUES(?1,?2,?3,?4) ON CONFLICT(a,id) DO UPDATE "
        "SET name=excluded.name,role=excluded.role WHERE name!=excluded.name OR "
        "role!=excluded.role",
        account, c.id, c.name, c.role));
  }
  ORVEL_TRY_ASSIGN(auto dropped, conn.query_rows<std::string>(
                                     "SELECT id FROM collections WHERE a=?1 AND id NOT IN (SELECT "
                                     "value->>'id' FROM json_each(?2,'$.collections'))",
                                     account, data));
  for (const auto& [box] : dropped) {
    ORVEL_TRY(conn.execute("DELETE FROM memberships WHERE a=?1 AND box=?2", account, box));
    ORVEL_TRY(conn.execute("DELETE FROM collections WHERE a=?1 AND id=?2", account, box));
  }

  ORVEL_TRY(conn.execute("DELETE FROM label_color WHERE a=?1", account));
  ORVEL_TRY(conn.execute("DELETE FROM retired_google_label WHERE a=?1", account));
  ORVEL_TRY(conn.execute("DELETE FROM provider_count WHERE a=?1", account));
  ORVEL_TRY(conn.execute("DELETE FROM inventory_estimate WHERE a=?1", account));
  ORVEL_TRY(conn.execute("DELETE FROM peer_checkpoint WHERE a=?1", account));
  for (const std::string& id : catalog.retired) {
    ORVEL_TRY(conn.execute("INSERT INTO retired_google_label VALUES(?1,?2)", account, id));
  }
  for (const LabelColor& l : catalog.label_colors) {
    ORVEL_TRY(
        conn.execute("INSERT INTO label_color VALUES(?1,?2,?3,?4)", account, l.id, l.bg, l.fg));
  }
  for (const ProviderCount& p : catalog.counts) {
    ORVEL_TRY(conn.execute("INSERT INTO provider_count VALUES(?1,?2,?3,?4,?5,?6)", account,
                           p.collection, p.total, p.unread, p.conversations, p.at_ms));
  }
  for (const Checkpoint& c : catalog.checkpoints) {
    ORVEL_TRY(conn.execute("INSERT INTO peer_checkpoint VALUES(?1,?2,?3,?4)", account, c.stream,
                           c.checkpoint, c.continuation));
  }
  if (catalog.estimate) {
    ORVEL_TRY(
        conn.execute("INSERT INTO inventory_estimate VALUES(?1,?2)", account, *catalog.estimate));
  }
  return {};
}

Result<bool> apply_chunk(Connection& conn, std::string_view account, std::string_view me,
                         bool follower, std::uint64_t term, std::vector<Item> items,
                         Applied& applied) {
  std::vector<Item::Conversation> conversations;
  std::vector<Item::Body> bodies;
  std::vector<Item::Outcome> outcomes;
  std::vector<Item::Sent> sends;
  bool catalog = false;
  for (Item& item : items) {
    if (auto* r = std::get_if<Item::Rebind>(&item.v)) {
      ORVEL_TRY(apply_items_detail::rebind(conn, account, *r));
    } else if (auto* c = std::get_if<Item::Conversation>(&item.v)) {
      applied.conversations.push_back(c->id);
      conversations.push_back(std::move(*c));
    } else if (auto* b = std::get_if<Item::Body>(&item.v)) {
      bodies.push_back(std::move(*b));
    } else if (auto* k = std::get_if<Item::Catalog>(&item.v)) {
      ORVEL_TRY(put_catalog(conn, account, k->value));
      applied.catalog = true;
      catalog = true;
    } else if (auto* o = std::get_if<Item::Outcome>(&item.v)) {
      outcomes.push_back(std::move(*o));
    } else if (auto* s = std::get_if<Item::Sent>(&item.v)) {
      sends.push_back(std::move(*s));
    } else {
      return Err(apply_items_detail::invalid("unsupported feed item"));
    }
  }
  if (!conversations.empty()) ORVEL_TRY(put_conversations(conn, account, conversations));
  for (const Item::Body& body : bodies)
    ORVEL_TRY(apply_items_detail::put_body(conn, account, body));
  if (!outcomes.empty()) ORVEL_TRY(settle_outcome(conn, account, me, follower, term, outcomes));
  if (!sends.empty()) ORVEL_TRY(settle_sent(conn, account, me, follower, sends, applied));
  return catalog;
}

}  // namespace orvel_store::repl
