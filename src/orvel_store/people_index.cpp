// Keeping the correspondents index as messages are stored.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "orvel_core/json/json.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_mail/mailbox.hpp"
#include "orvel_mail/subject.hpp"
#include "orvel_store/people.hpp"
#include "orvel_store/table_exists.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_store::people {

namespace {

namespace unicode = orvel_core::unicode;

constexpr std::size_t kAddressMaxBytes = 254;
constexpr std::size_t kNameMaxBytes = 512;
constexpr std::int64_t kDayMs = 86400000;

bool control(char32_t c) { return c <= 31 || (c >= 127 && c <= 159); }

bool ascii_equal_nocase(std::string_view x, std::string_view y) {
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (orvel_text::ascii_lower(x[i]) != orvel_text::ascii_lower(y[i])) return false;
  }
  return true;
}

// Latin letters with accents and the ligatures, after lower-casing.
std::optional<std::string_view> folded(char32_t c) {
  struct Map {
    char32_t c;
    std::string_view to;
  };
  static constexpr Map kMap[] = {
      {0xDF, "ss"}, {0xE0, "a"},  {0xE1, "a"},  {0xE2, "a"},  {0xE3, "a"},  {0xE4, "a"},
      {0xE5, "a"},  {0xE6, "ae"}, {0xE7, "c"},  {0xE8, "e"},  {0xE9, "e"},  {0xEA, "e"},
      {0xEB, "e"},  {0xEC, "i"},  {0xED, "i"},  {0xEE, "i"},  {0xEF, "i"},  {0xF0, "d"},
      {0xF1, "n"},  {0xF2, "o"},  {0xF3, "o"},  {0xF4, "o"},  {0xF5, "o"},  {0xF6, "o"},
      {0xF8, "o"},  {0xF9, "u"},  {0xFA, "u"},  {0xFB, "u"},  {0xFC, "u"},  {0xFD, "y"},
      {0xFE, "th"}, {0xFF, "y"},  {0x101, "a"}, {0x103, "a"}, {0x105, "a"}, {0x107, "c"},
      {0x109, "c"}, {0x10B, "c"}, {0x10D, "c"}, {0x10F, "d"}, {0x111, "d"}, {0x113, "e"},
      {0x115, "e"}, {0x117, "e"}, {0x119, "e"}, {0x11B, "e"}, {0x11D, "g"}, {0x11F, "g"},
      {0x121, "g"}, {0x123, "g"}, {0x125, "h"}, {0x127, "h"}, {0x129, "i"}, {0x12B, "i"},
      {0x12D, "i"}, {0x12F, "i"}, {0x131, "i"}, {0x135, "j"}, {0x137, "k"}, {0x13A, "l"},
      {0x13C, "l"}, {0x13E, "l"}, {0x140, "l"}, {0x142, "l"}, {0x144, "n"}, {0x146, "n"},
      {0x148, "n"}, {0x14D, "o"}, {0x14F, "o"}, {0x151, "o"}, {0x153, "oe"}, {0x155, "r"},
      {0x157, "r"}, {0x159, "r"}, {0x15B, "s"}, {0x15D, "s"}, {0x15F, "s"}, {0x161, "s"},
      {0x163, "t"}, {0x165, "t"}, {0x167, "t"}, {0x169, "u"}, {0x16B, "u"}, {0x16D, "u"},
      {0x16F, "u"}, {0x171, "u"}, {0x173, "u"}, {0x175, "w"}, {0x177, "y"}, {0x17A, "z"},
      {0x17C, "z"}, {0x17E, "z"}, {0x219, "s"}, {0x21B, "t"},
  };
  std::size_t lo = 0;
  std::size_t hi = std::size(kMap);
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (kMap[mid].c < c) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < std::size(kMap) && kMap[lo].c == c) return kMap[lo].to;
  return std::nullopt;
}

// Robots and mailing lists write no mail a person answers.
bool robot(std::string_view address, std::size_t at) {
  std::string_view local = address.substr(0, at);
  local = local.substr(0, local.find('+'));
  std::string key;
  for (char ch : local) {
    if (ch != '-' && ch != '.' && ch != '_') key += ch;
  }
  for (std::string_view p : {"noreply", "donotreply", "bounces"}) {
    if (key.starts_with(p)) return true;
  }
  if (key.ends_with("listowner")) return true;
  for (std::string_view w : {"list", "lists", "newsletter", "newsletters", "mailerdaemon",
                             "notifications", "announcements"}) {
    if (key == w) return true;
  }
  return address.substr(at + 1).starts_with("lists.");
}

// The normalised address when it reads as a mail address.
std::optional<std::string> admitted(std::string_view raw) {
  std::string address = lower(unicode::trim(raw));
  const std::size_t at = address.find('@');
  if (at == std::string::npos || address.size() > kAddressMaxBytes || at == 0 ||
      at + 1 == address.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < address.size();) {
    const auto d = unicode::decode(address, i);
    if (unicode::is_white_space(d.c) || control(d.c)) return std::nullopt;
    i += d.len;
  }
  if (robot(address, at)) return std::nullopt;
  return address;
}

bool acceptable_name(std::string_view name, std::string_view address) {
  if (name.empty() || name.size() > kNameMaxBytes) return false;
  if (ascii_equal_nocase(name, address)) return false;
  for (std::size_t i = 0; i < name.size();) {
    const auto d = unicode::decode(name, i);
    if (control(d.c)) return false;
    i += d.len;
  }
  return true;
}

std::int64_t day_of(std::int64_t t_ms) {
  return t_ms / kDayMs - (t_ms % kDayMs < 0 ? 1 : 0);
}

// Whether the message is stored in a sent and in a drafts mailbox, in one
// look at its memberships.
Result<std::pair<bool, bool>> sent_and_draft(Connection& conn, std::string_view account,
                                             std::string_view entry) {
  ORVEL_TRY_ASSIGN(auto st, conn.prepare("SELECT coalesce(max(c.role='sent'),0),coalesce(max(c.role="
                                         "'drafts'),0) FROM memberships m JOIN collections c ON "
                                         "(c.a,c.id)=(m.a,m.box) WHERE m.a=?1 AND m.entry=?2 AND "
                                         "c.role IN ('sent','drafts')"));
  ORVEL_TRY(st.bind_all(account, entry));
  ORVEL_TRY(st.step());
  ORVEL_TRY_ASSIGN(auto row, (st.row<bool, bool>()));
  return std::pair{std::get<0>(row), std::get<1>(row)};
}

}  // namespace

std::string lower(std::string_view text) { return orvel_mail::lower_full(text); }

std::string fold(std::string_view text) {
  const std::string lowered = lower(text);
  std::string out;
  out.reserve(lowered.size());
  for (std::size_t i = 0; i < lowered.size();) {
    const auto d = unicode::decode(lowered, i);
    if (d.c >= 0x300 && d.c <= 0x36F) {
      // combining marks go
    } else if (auto to = folded(d.c)) {
      out += *to;
    } else {
      out.append(lowered, i, d.len);
    }
    i += d.len;
  }
  return out;
}

std::set<std::string> terms(std::string_view name, std::string_view address) {
  std::set<std::string> out;
  const std::array<std::string, 4> texts = {lower(name), lower(address), fold(name),
                                            fold(address)};
  for (const auto& t : texts) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= t.size();) {
      std::size_t len = 1;
      bool cut = i == t.size();
      if (!cut) {
        const auto d = unicode::decode(t, i);
        len = d.len;
        cut = !unicode::is_alphanumeric(d.c);
      }
      if (cut) {
        if (i > start) out.emplace(t, start, i - start);
        start = i + len;
      }
      i += len;
    }
    if (!t.empty()) out.insert(t);
  }
  return out;
}

namespace {

Result<bool> send_as_address(Connection& conn, std::string_view account,
                             std::string_view address) {
  return conn.query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM send_as WHERE a=?1 AND address=?2 COLLATE NOCASE)", account,
      address);
}

Result<bool> own_with(Connection& conn, std::string_view account, const OwnFacts& f,
                      std::string_view address, Known* known = nullptr) {
  if (f.endpoint && ascii_equal_nocase(*f.endpoint, address)) return true;
  if (f.username && ascii_equal_nocase(*f.username, address)) return true;
  if (!f.send_as) return false;
  if (!known) return send_as_address(conn, account, address);
  auto it = known->send_as.find(std::string(address));
  if (it != known->send_as.end()) return it->second;
  ORVEL_TRY_ASSIGN(auto mine, send_as_address(conn, account, address));
  known->send_as.emplace(std::string(address), mine);
  return mine;
}

using StoredRow = std::tuple<std::string, std::int64_t, bool>;

// The index row of an address, from what the page already read or wrote
// when it can.
Result<std::optional<StoredRow>> stored_row(Connection& conn, std::string_view account,
                                            const std::string& address, Known* known) {
  if (known) {
    auto it = known->rows.find(address);
    if (it != known->rows.end()) {
      if (!it->second) return std::optional<StoredRow>();
      return std::optional<StoredRow>(StoredRow{it->second->name, it->second->last_ms,
                                                it->second->written});
    }
  }
  ORVEL_TRY_ASSIGN(auto rows, (conn.query_rows<std::string, std::int64_t, bool>(
                                  "SELECT name,last_ms,written FROM correspondent WHERE a=?1 AND "
                                  "address=?2",
                                  account, address)));
  std::optional<StoredRow> current;
  if (!rows.empty()) current = std::move(rows.front());
  if (known) {
    std::optional<Known::Row> row;
    if (current) row = Known::Row{std::get<0>(*current), std::get<1>(*current), std::get<2>(*current)};
    known->rows.insert_or_assign(address, std::move(row));
  }
  return current;
}

Result<void> index_with(Connection& conn, std::string_view account, const OwnFacts& own_facts,
                        std::string_view name, std::string_view raw_address, std::int64_t t_ms,
                        bool written, Known* known = nullptr) {
  auto normalised = admitted(raw_address);
  if (!normalised) return {};
  const std::string& address = *normalised;
  ORVEL_TRY_ASSIGN(auto mine, own_with(conn, account, own_facts, address, known));
  if (mine) return {};
  ORVEL_TRY_ASSIGN(auto current, stored_row(conn, account, address, known));
  const bool take = acceptable_name(name, address);
  std::string chosen;
  if (!current) {
    chosen = take ? std::string(name) : address;
  } else {
    const auto& [stored, last_ms, was_written] = *current;
    if (!take) {
      chosen = stored;
    } else if (t_ms >= last_ms || stored == address) {
      // The newest name wins; an older one only replaces the bare address.
      chosen = std::string(name);
    } else {
      chosen = stored;
    }
  }
  const bool unchanged = current && std::get<0>(*current) == chosen &&
                         std::get<1>(*current) >= t_ms && (std::get<2>(*current) || !written);
  if (!unchanged) {
    ORVEL_TRY(conn.execute(
        "INSERT INTO correspondent VALUES(?1,?2,?3,?4,?5) ON CONFLICT(a,address) DO UPDATE SET "
        "name=excluded.name,last_ms=max(last_ms,excluded.last_ms),written=max(written,excluded."
        "written)",
        account, address, chosen, t_ms, written));
    if (known) {
      // The row as the upsert leaves it.
      Known::Row row{chosen, t_ms, written};
      if (current) {
        row.last_ms = std::max(std::get<1>(*current), t_ms);
        row.written = std::get<2>(*current) || written;
      }
      known->rows.insert_or_assign(address, std::move(row));
    }
  }
  if (written) {
    ORVEL_TRY(conn.execute(
        "INSERT INTO correspondent_sent VALUES(?1,?2,?3,1) ON CONFLICT DO UPDATE SET n=n+1",
        account, address, day_of(t_ms)));
  }
  if (unchanged || (current && std::get<0>(*current) == chosen)) return {};
  ORVEL_TRY(conn.execute("DELETE FROM correspondent_term WHERE a=?1 AND address=?2", account,
                         address));
  for (const auto& term : terms(chosen, address)) {
    ORVEL_TRY(conn.execute("INSERT INTO correspondent_term VALUES(?1,?2,?3)", account, address,
                           term));
  }
  return {};
}

}  // namespace

Result<OwnFacts> own_facts(Connection& conn, std::string_view account) {
  OwnFacts f;
  ORVEL_TRY_ASSIGN(auto rows, (conn.query_rows<std::optional<std::string>, bool>(
                                  "SELECT endpoint,kind='google' FROM accounts WHERE id=?1",
                                  account)));
  if (!rows.empty()) {
    f.account = true;
    std::tie(f.endpoint, f.google) = std::move(rows.front());
  }
  ORVEL_TRY_ASSIGN(f.send_as, table_exists(conn, "send_as"));
  ORVEL_TRY_ASSIGN(auto imap, table_exists(conn, "imap_accounts"));
  if (imap) {
    ORVEL_TRY_ASSIGN(auto user, conn.query_optional<std::optional<std::string>>(
                                    "SELECT username FROM imap_accounts WHERE a=?1", account));
    if (user) f.username = std::move(*user);
  }
  return f;
}

Result<bool> own(Connection& conn, std::string_view account, std::string_view address) {
  ORVEL_TRY_ASSIGN(auto f, own_facts(conn, account));
  return own_with(conn, account, f, address);
}

Result<void> index(Connection& conn, std::string_view account, std::string_view name,
                   std::string_view address, std::int64_t t_ms, bool written) {
  ORVEL_TRY_ASSIGN(auto f, own_facts(conn, account));
  return index_with(conn, account, f, name, address, t_ms, written);
}

Result<void> blind(Connection& conn, std::string_view account, const std::vector<std::string>& texts,
                   std::int64_t t_ms) {
  ORVEL_TRY_ASSIGN(auto f, own_facts(conn, account));
  for (const auto& text : texts) {
    auto m = orvel_mail::mailbox_of(text);
    if (!m) continue;
    ORVEL_TRY(index_with(conn, account, f, m->name.value_or(""), m->address, t_ms, true));
  }
  return {};
}

Result<void> sent(Connection& conn, std::string_view account, std::string_view entry,
                  std::int64_t t_ms) {
  ORVEL_TRY_ASSIGN(auto f, own_facts(conn, account));
  ORVEL_TRY_ASSIGN(auto people,
                   (conn.query_rows<std::string, std::string>(
                       "SELECT name,endpoint FROM recipients WHERE a=?1 AND entry=?2 AND endpoint IS NOT NULL",
                       account, entry)));
  for (const auto& [name, address] : people) {
    ORVEL_TRY(index_with(conn, account, f, name, address, t_ms, true));
  }
  return {};
}

Result<void> observe(Connection& conn, std::string_view account,
                     const orvel_source::Entry& entry) {
  ORVEL_TRY_ASSIGN(auto f, own_facts(conn, account));
  return observe(conn, account, f, entry);
}

namespace {

// Whether a message just stored in `boxes` lies in a sent and in a drafts
// mailbox: the same answer as sent_and_draft, from the mailboxes' roles.
Result<std::pair<bool, bool>> sent_and_draft_in(Connection& conn, std::string_view account,
                                                const std::vector<std::string>& boxes,
                                                Known& known) {
  std::pair<bool, bool> out{false, false};
  for (const auto& box : boxes) {
    auto it = known.roles.find(box);
    if (it == known.roles.end()) {
      ORVEL_TRY_ASSIGN(auto role, conn.query_optional<std::optional<std::string>>(
                                      "SELECT role FROM collections WHERE a=?1 AND id=?2",
                                      account, box));
      it = known.roles.emplace(box, role && *role ? std::move(**role) : std::string()).first;
    }
    if (it->second == "sent") out.first = true;
    if (it->second == "drafts") out.second = true;
  }
  return out;
}

Result<void> observe_with(Connection& conn, std::string_view account, const OwnFacts& f,
                          Known* known, const orvel_source::Entry& entry, bool fresh) {
  const std::string_view sender =
      entry.author.address ? std::string_view(*entry.author.address) : std::string_view();
  ORVEL_TRY(index_with(conn, account, f, entry.author.name, sender, entry.date_ms, false, known));
  if (!f.account) return Err(no_row_error());
  bool any_recipient = false;
  for (const auto* list : {&entry.to, &entry.cc}) {
    for (const auto& person : *list) any_recipient = any_recipient || person.address.has_value();
  }
  // Whether the person wrote the message matters only to its recipients.
  if (!any_recipient) return {};
  bool sent = entry.author.address && f.endpoint &&
              ascii_equal_nocase(*entry.author.address, *f.endpoint);
  if (!sent && f.google && f.send_as && entry.author.address) {
    ORVEL_TRY_ASSIGN(sent, send_as_address(conn, account, *entry.author.address));
  }
  std::pair<bool, bool> roles;
  if (known && fresh) {
    ORVEL_TRY_ASSIGN(roles, sent_and_draft_in(conn, account, entry.boxes, *known));
  } else {
    ORVEL_TRY_ASSIGN(roles, sent_and_draft(conn, account, entry.id));
  }
  const bool written = (sent || roles.first) && !roles.second;
  for (const auto* list : {&entry.to, &entry.cc}) {
    for (const auto& person : *list) {
      if (!person.address) continue;
      ORVEL_TRY(index_with(conn, account, f, person.name, *person.address, entry.date_ms, written,
                           known));
    }
  }
  return {};
}

}  // namespace

Result<void> observe(Connection& conn, std::string_view account, const OwnFacts& f,
                     const orvel_source::Entry& entry) {
  return observe_with(conn, account, f, nullptr, entry, false);
}

Result<void> observe(Connection& conn, std::string_view account, const OwnFacts& f, Known& known,
                     const orvel_source::Entry& entry, bool fresh) {
  return observe_with(conn, account, f, &known, entry, fresh);
}

std::optional<std::string> text(const Statement& row, int column) {
  if (sqlite3_column_type(row.get(), column) != SQLITE_TEXT) return std::nullopt;
  auto value = row.column<std::string>(column);
  if (!value || !orvel_text::valid_utf8(*value)) return std::nullopt;
  return std::move(*value);
}

std::vector<std::string> json_strings(const orvel_core::json::Value& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& element : value.as_array()) {
    if (element.is_string()) out.emplace_back(element.as_string());
  }
  return out;
}

namespace {

// The day of message `e`'s date, rounding down before 1970.
constexpr std::string_view kEntryDay = "e.date_ms/86400000 - (e.date_ms % 86400000 < 0)";

// Whether message `e` of account row `ac` is one the person sent: from the
// account's address, from a send-as address (when that table exists) or in a
// sent mailbox, and in no drafts mailbox.
std::string people_sent_condition(bool send_as) {
  std::string s = "((e.endpoint=ac.endpoint COLLATE NOCASE";
  if (send_as) {
    s += " OR EXISTS(SELECT 1 FROM send_as x WHERE x.a=e.a AND x.address=e.endpoint COLLATE NOCASE)";
  }
  s += " OR EXISTS(SELECT 1 FROM memberships m JOIN collections c ON (c.a,c.id)=(m.a,m.box) WHERE m.a=e.a AND "
       "m.entry=e.id AND c.role='sent')) AND NOT EXISTS(SELECT 1 FROM memberships m JOIN collections c ON "
       "(c.a,c.id)=(m.a,m.box) WHERE m.a=e.a AND m.entry=e.id AND c.role='drafts'))";
  return s;
}

constexpr std::string_view kInDrafts =
    "EXISTS(SELECT 1 FROM memberships m JOIN collections c ON (c.a,c.id)=(m.a,m.box) WHERE m.a=e.a AND "
    "m.entry=e.id AND c.role='drafts')";

// The account's own-address facts, read once per account of a build.
Result<const OwnFacts*> people_own_of(Connection& conn, std::unordered_map<std::string, OwnFacts>& seen,
                                      const std::string& account) {
  auto it = seen.find(account);
  if (it == seen.end()) {
    ORVEL_TRY_ASSIGN(auto f, own_facts(conn, account));
    it = seen.emplace(account, std::move(f)).first;
  }
  return &it->second;
}

}  // namespace

Result<void> build(Connection& conn, bool send_as) {
  const std::string sent = people_sent_condition(send_as);
  // Every sender and recipient seen, grouped by account and address: the
  // latest name that is not the address, the latest time, written when any
  // sent message went to it.
  ORVEL_TRY_ASSIGN(
      auto st,
      conn.prepare_once("WITH f(a,addr,name,t,w) AS (SELECT e.a,e.endpoint,e.author,e.date_ms,0 FROM entries e "
                        "WHERE e.endpoint IS NOT NULL UNION ALL SELECT e.a,r.endpoint,r.name,e.date_ms,CASE WHEN " +
                        sent +
                        " THEN 1 ELSE 0 END FROM recipients r JOIN entries e ON (e.a,e.id)=(r.a,r.entry) JOIN "
                        "accounts ac ON ac.id=e.a WHERE r.endpoint IS NOT NULL) SELECT a,lower(addr),"
                        "coalesce(substr(max(CASE WHEN lower(name)<>lower(addr) THEN printf('%020d',t)||name END),"
                        "21),lower(addr)),max(t),max(w) FROM f GROUP BY a,lower(addr)"));
  struct Group {
    std::string account, address, name;
    std::int64_t t = 0;
    bool written = false;
  };
  std::vector<Group> groups;
  for (;;) {
    ORVEL_TRY_ASSIGN(auto more, st.step());
    if (!more) break;
    auto account = text(st, 0);
    auto address = text(st, 1);
    if (!account || !address) continue;
    ORVEL_TRY_ASSIGN(auto t, st.column<std::int64_t>(3));
    ORVEL_TRY_ASSIGN(auto written, st.column<bool>(4));
    groups.push_back({std::move(*account), std::move(*address), text(st, 2).value_or(""), t, written});
  }
  std::unordered_map<std::string, OwnFacts> own;
  for (const auto& g : groups) {
    ORVEL_TRY_ASSIGN(const OwnFacts* f, people_own_of(conn, own, g.account));
    ORVEL_TRY(index_with(conn, g.account, *f, g.name, g.address, g.t, g.written));
  }
  // Indexing counted one message per written address: count them all again.
  ORVEL_TRY(conn.batch("DELETE FROM correspondent_sent"));
  ORVEL_TRY(conn.execute("INSERT INTO correspondent_sent SELECT e.a,lower(r.endpoint)," + std::string(kEntryDay) +
                         ",1 FROM recipients r JOIN entries e ON (e.a,e.id)=(r.a,r.entry) JOIN accounts ac ON "
                         "ac.id=e.a WHERE r.endpoint IS NOT NULL AND " +
                         sent +
                         " AND EXISTS(SELECT 1 FROM correspondent p WHERE p.a=e.a AND p.address=lower(r.endpoint)) "
                         "ON CONFLICT DO UPDATE SET n=n+1"));
  ORVEL_TRY_ASSIGN(auto submissions, conn.has_object("submission"));
  if (!submissions) return {};
  ORVEL_TRY_ASSIGN(auto bcc, (conn.query_rows<std::string, std::int64_t, std::string>(
                                 "SELECT a,due,v.value FROM submission,json_each(draft,'$.fields.bcc') v WHERE "
                                 "state='accepted'")));
  for (const auto& [account, due, blind_text] : bcc) {
    auto m = orvel_mail::mailbox_of(blind_text);
    if (!m) continue;
    ORVEL_TRY_ASSIGN(const OwnFacts* f, people_own_of(conn, own, account));
    ORVEL_TRY(index_with(conn, account, *f, m->name.value_or(""), m->address, due, true));
  }
  return {};
}

Result<void> mark_went(Connection& conn, std::string_view account, std::string_view text) {
  auto m = orvel_mail::mailbox_of(text);
  if (!m) return {};
  const std::string address = lower(unicode::trim(m->address));
  if (address.empty()) return {};
  ORVEL_TRY(conn.execute("INSERT OR IGNORE INTO went_recipient SELECT ?1,?2 WHERE EXISTS(SELECT 1 FROM "
                         "draft_recipient WHERE a=?1 AND address=?2)",
                         account, address));
  return {};
}

Result<void> repair(Connection& conn, bool send_as) {
  ORVEL_TRY(conn.batch(
      "DROP TABLE IF EXISTS temp.draft_recipient;DROP TABLE IF EXISTS temp.draft_day;"
      "DROP TABLE IF EXISTS temp.went_recipient;"
      "CREATE TEMP TABLE draft_recipient(a TEXT,address TEXT,PRIMARY KEY(a,address)) WITHOUT ROWID;"
      "CREATE TEMP TABLE draft_day(a TEXT,address TEXT,day INTEGER,PRIMARY KEY(a,address,day)) WITHOUT ROWID;"
      "CREATE TEMP TABLE went_recipient(a TEXT,address TEXT,PRIMARY KEY(a,address)) WITHOUT ROWID;"));
  const std::string recipients = " FROM recipients r JOIN entries e ON (e.a,e.id)=(r.a,r.entry) WHERE "
                                 "r.endpoint IS NOT NULL AND ";
  ORVEL_TRY(conn.batch("INSERT OR IGNORE INTO draft_recipient SELECT DISTINCT r.a,lower(r.endpoint)" + recipients +
                       std::string(kInDrafts) + ";INSERT OR IGNORE INTO draft_day SELECT DISTINCT r.a,lower(r.endpoint)," +
                       std::string(kEntryDay) + recipients + std::string(kInDrafts) + ";"));
  ORVEL_TRY(conn.batch("INSERT OR IGNORE INTO went_recipient SELECT DISTINCT e.a,lower(r.endpoint) FROM recipients r "
                       "JOIN entries e ON (e.a,e.id)=(r.a,r.entry) JOIN accounts ac ON ac.id=e.a WHERE r.endpoint "
                       "IS NOT NULL AND " +
                       people_sent_condition(send_as) +
                       " AND EXISTS(SELECT 1 FROM draft_recipient d WHERE d.a=e.a AND d.address=lower(r.endpoint))"));
  // The Bcc of sent copies and of accepted sends went out too.
  std::vector<std::pair<std::string, std::string>> blinds;
  ORVEL_TRY_ASSIGN(auto has_bcc, conn.has_column("compose_headers", "bcc"));
  if (has_bcc) {
    ORVEL_TRY_ASSIGN(
        auto st, conn.prepare_once(
                     "SELECT h.a,h.bcc FROM compose_headers h JOIN entries e ON (e.a,e.id)=(h.a,h.entry) WHERE "
                     "h.bcc IS NOT NULL AND EXISTS(SELECT 1 FROM memberships m JOIN collections c ON "
                     "(c.a,c.id)=(m.a,m.box) WHERE m.a=e.a AND m.entry=e.id AND c.role='sent') AND NOT " +
                     std::string(kInDrafts)));
    for (;;) {
      ORVEL_TRY_ASSIGN(auto more, st.step());
      if (!more) break;
      auto account = text(st, 0);
      auto bcc = text(st, 1);
      if (!account || !bcc) continue;
      auto tree = orvel_core::json::parse(*bcc);
      if (!tree) continue;
      for (auto& s : json_strings(*tree)) blinds.emplace_back(*account, std::move(s));
    }
  }
  ORVEL_TRY_ASSIGN(auto submissions, conn.has_object("submission"));
  if (submissions) {
    ORVEL_TRY_ASSIGN(auto st, conn.prepare_once("SELECT a,draft FROM submission WHERE state='accepted'"));
    for (;;) {
      ORVEL_TRY_ASSIGN(auto more, st.step());
      if (!more) break;
      auto account = text(st, 0);
      auto draft = text(st, 1);
      if (!account || !draft) continue;
      auto tree = orvel_core::json::parse(*draft);
      if (!tree || !tree->is_object()) continue;
      const auto* fields = tree->find("fields");
      if (!fields || !fields->is_object()) continue;
      const auto* bcc = fields->find("bcc");
      if (!bcc) continue;
      for (auto& s : json_strings(*bcc)) blinds.emplace_back(*account, std::move(s));
    }
  }
  for (const auto& [account, blind_text] : blinds) ORVEL_TRY(mark_went(conn, account, blind_text));
  // What is left went only on days with drafts to it, and never for real.
  ORVEL_TRY(conn.batch(
      "DELETE FROM draft_recipient WHERE (a,address) IN (SELECT a,address FROM went_recipient);"
      "DELETE FROM draft_recipient WHERE NOT EXISTS(SELECT 1 FROM main.correspondent_sent s WHERE "
      "s.a=draft_recipient.a AND s.address=draft_recipient.address);"
      "DELETE FROM draft_recipient WHERE EXISTS(SELECT 1 FROM main.correspondent_sent s WHERE "
      "s.a=draft_recipient.a AND s.address=draft_recipient.address AND NOT EXISTS(SELECT 1 FROM draft_day d "
      "WHERE d.a=s.a AND d.address=s.address AND d.day=s.day));"
      "UPDATE main.correspondent SET written=0 WHERE (a,address) IN (SELECT a,address FROM draft_recipient);"
      "DELETE FROM main.correspondent_sent WHERE (a,address) IN (SELECT a,address FROM draft_recipient);"
      "DROP TABLE temp.draft_recipient;DROP TABLE temp.draft_day;DROP TABLE temp.went_recipient;"));
  return {};
}

}  // namespace orvel_store::people
