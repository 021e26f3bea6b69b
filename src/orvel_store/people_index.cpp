// Keeping the correspondents index as messages are stored.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "orvel_core/unicode.hpp"
#include "orvel_mail/mailbox.hpp"
#include "orvel_mail/subject.hpp"
#include "orvel_store/people.hpp"
#include "orvel_store/table_exists.hpp"
#include "orvel_text/ascii.hpp"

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

}  // namespace orvel_store::people
