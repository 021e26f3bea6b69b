// Automatic filing: the bundle decision and the filing of the marked
// conversations while the read model is published.

#include "orvel_store/triage/filing.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <unordered_map>

#include "orvel_core/time.hpp"
#include "orvel_store/column_view.hpp"
#include "orvel_store/pair_key.hpp"
#include "orvel_store/people.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/table_exists.hpp"
#include "orvel_store/text.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"

namespace orvel_store::filing {

namespace {

using namespace std::string_view_literals;

// How far back a conversation's newest message may lie to be filed.
constexpr std::int64_t kWindowMs = 2592000000;
// The newest messages of a conversation that are read.
constexpr std::int64_t kMessages = 256;

constexpr std::array kProgramWords = {
    "ci"sv,           "bot"sv,           "jobs"sv,          "alert"sv,         "order"sv,
    "robot"sv,        "notify"sv,        "alerts"sv,        "system"sv,        "verify"sv,
    "health"sv,       "status"sv,        "orders"sv,        "report"sv,        "builds"sv,
    "deploy"sv,       "result"sv,        "monitor"sv,       "service"sv,       "billing"sv,
    "invoice"sv,      "receipt"sv,       "reports"sv,       "account"sv,       "updates"sv,
    "results"sv,      "support"sv,       "security"sv,      "invoices"sv,      "receipts"sv,
    "shipping"sv,     "shipment"sv,      "delivery"sv,      "payments"sv,      "accounts"sv,
    "calendar"sv,     "feedback"sv,      "freetier"sv,      "automated"sv,     "analytics"sv,
    "monitoring"sv,   "statements"sv,    "notification"sv,  "verification"sv,  "notifications"sv,
    "customerservice"sv, "anomalydetection"sv};

constexpr std::array kMarketingWords = {
    "hi"sv,      "news"sv,      "team"sv,       "info"sv,       "sale"sv,       "shop"sv,
    "mail"sv,    "daily"sv,     "hello"sv,      "promo"sv,      "deals"sv,      "store"sv,
    "email"sv,   "learn"sv,     "digest"sv,     "weekly"sv,     "editor"sv,     "offers"sv,
    "emails"sv,  "member"sv,    "events"sv,     "editors"sv,    "stories"sv,    "product"sv,
    "members"sv, "rewards"sv,   "contact"sv,    "community"sv,  "marketing"sv,  "newsletter"sv,
    "promotions"sv, "newsletters"sv};

constexpr std::array kSendingLabels = {
    "e"sv,          "m"sv,          "em"sv,         "go"sv,          "msg"sv,
    "mail"sv,       "news"sv,       "info"sv,       "send"sv,        "from"sv,
    "team"sv,       "email"sv,      "promo"sv,      "comms"sv,       "hello"sv,
    "reply"sv,      "emails"sv,     "notify"sv,     "alerts"sv,      "engage"sv,
    "mailer"sv,     "bounce"sv,     "beauty"sv,     "updates"sv,     "mailing"sv,
    "rewards"sv,    "shared1"sv,    "campaign"sv,   "creators"sv,    "marketing"sv,
    "campaigns"sv,  "newsletter"sv, "selections"sv, "newsletters"sv, "notifications"sv,
    "communications"sv};

constexpr std::array kSocialPhrases = {
    "viewed your profile"sv, "followed you"sv, "new follower"sv,      "mentioned you"sv,
    "see what @"sv,          "posted:"sv,      "liked your"sv,        "commented on your"sv,
    "connection request"sv,  "wants to connect"sv};

constexpr std::array kAlertPhrases = {
    "alert"sv,         "action required"sv, "action may be required"sv, "security"sv,
    "sign in"sv,       "sign-in"sv,         "signin"sv,                 "log in"sv,
    "login"sv,         "verify"sv,          "verification"sv,           " code"sv,
    "password"sv,      "your account"sv,    "failed"sv,                 "failure"sv,
    "unsuccessful"sv,  "expired"sv,         "expires"sv,                "expiring"sv,
    "limit"sv,         "usage"sv,           "report"sv,                 "reminder"sv,
    "invitation"sv,    "invited"sv,         "requested"sv,              "approved"sv,
    "published"sv,     "deployed"sv,        "deploy"sv,                 "build"sv,
    "ready"sv,         "submitted"sv,       "received"sv,               "payout"sv,
    "dispute"sv,       "suspended"sv,       "new login"sv,              "access token"sv,
    "permissions"sv,   "unstable"sv,        "outage"sv,                 "degraded"sv,
    "incident"sv,      "back to normal"sv,  "maintenance"sv,            "pull request"sv,
    "merged"sv,        "issue"sv,           "commented"sv,              "review"sv,
    "setup"sv,         "set up"sv,          "confirm your"sv,           "welcome to"sv,
    "renew"sv,         "domain"sv,          "certificate"sv,            "quota"sv,
    "storage"sv};

constexpr std::array kOfferPhrases = {
    "% off"sv,        "sale"sv,          "deal"sv,          "black friday"sv,   "cyber"sv,
    "discount"sv,     "coupon"sv,        "promo"sv,         "save up to"sv,     "free shipping"sv,
    "cash back"sv,    "cashback"sv,      "limited time"sv,  "last chance"sv,    "ends tonight"sv,
    "ends soon"sv,    "exclusive"sv,     "offer"sv,         "gift"sv,           "flash"sv,
    "bogo"sv,         "% back"sv,        "top picks"sv,     "picks for you"sv,  "you might like"sv,
    "new arrivals"sv, "just in"sv,       "collection"sv,    "shop "sv,          "$0 delivery"sv,
    "early access"sv};

constexpr std::array kShippingPhrases = {"shipped"sv,         "shipment"sv,         "out for delivery"sv,
                                         "tracking number"sv, "delivery attempt"sv, "missed you"sv};
constexpr std::array kParcelPhrases = {"delivered"sv, "on the way"sv, "on its way"sv, "arriving"sv,
                                       "package"sv};
constexpr std::array kParcelWords = {"order"sv, "package"sv, "item"sv, "parcel"sv};

constexpr std::array kReceiptPhrases = {
    "receipt"sv,           "invoice"sv,           "your order"sv,
    "order confirmation"sv, "order #"sv,          "payment received"sv,
    "payment confirmation"sv, "thanks for your purchase"sv, "thank you for your purchase"sv,
    "bill for"sv,          "your bill"sv,         "statement is ready"sv,
    "subscription payment"sv, "order is confirmed"sv, "has been confirmed"sv,
    "ordered "sv};

template <std::size_t N>
bool any_in(std::string_view text, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Whether `text` begins with the lower-case `prefix`, ASCII letters
// compared without regard to case.
bool starts_folded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (orvel_text::ascii_lower(text[i]) != prefix[i]) return false;
  return true;
}

// Whether the subject begins with a tag such as "[build]", after at most one
// "re:", then one "fwd:", then one "fw:".
bool tagged_subject(std::string_view title) {
  std::string_view rest = orvel_text::trim_white_space_start(title);
  for (std::string_view lead : {"re:"sv, "fwd:"sv, "fw:"sv}) {
    if (starts_folded(rest, lead)) rest = orvel_text::trim_white_space_start(rest.substr(lead.size()));
  }
  if (rest.empty() || rest.front() != '[') return false;
  const std::size_t close = rest.find(']');
  if (close == std::string_view::npos) return false;
  const std::size_t inside = close - 1;
  return inside >= 1 && inside <= 59;
}

bool has(const std::set<std::string>& gmail, std::string_view name) {
  return gmail.find(std::string(name)) != gmail.end();
}

// The person's own address form: trimmed and fully lower-cased.
std::string own_form(std::string_view address) { return people::lower(orvel_text::trim_white_space(address)); }

}  // namespace

Filed classify(const Evidence& ev) {
  if (ev.mine) return {"People", {"you wrote in it"}};
  if (ev.written) return {"People", {"you have written to them"}};

  // The sender address: its local part up to a "+" and its domain.
  const std::string_view address = ev.endpoint ? std::string_view(*ev.endpoint) : std::string_view();
  const std::size_t at = address.rfind('@');
  std::string_view local_raw = at == std::string_view::npos ? address : address.substr(0, at);
  const std::string_view domain_raw = at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
  if (const std::size_t plus = local_raw.find('+'); plus != std::string_view::npos)
    local_raw = local_raw.substr(0, plus);
  const std::string local = orvel_text::ascii_lower(local_raw);
  const std::string domain = orvel_text::ascii_lower(domain_raw);

  std::string compact, spaced;
  for (char c : local) {
    const bool cut = c == '-' || c == '_' || c == '.';
    if (!cut) compact += c;
    spaced += cut ? ' ' : c;
  }
  std::vector<std::string_view> words;
  for (std::size_t start = 0; start <= spaced.size();) {
    const std::size_t end = std::min(spaced.find(' ', start), spaced.size());
    if (end > start) words.push_back(std::string_view(spaced).substr(start, end - start));
    start = end + 1;
  }
  const std::string_view c = compact;

  const auto& s = ev.signals;
  const bool relayed = text::relayed(ev.author);
  const bool list = !relayed && (s.list || (!s.known && ev.category == "Newsletters"));
  const bool bulk = !relayed && (s.unsubscribe || s.bulk || s.feedback);
  const bool automatic = s.automatic;
  const bool token = s.reply_token;
  const bool no_reply = c.starts_with("noreply") || c.starts_with("donotreply") || c.ends_with("noreply") ||
                        c == "postmaster" || c == "mailerdaemon" || c.starts_with("bounce");
  const bool program = std::any_of(words.begin(), words.end(), [](auto w) { return one_of(w, kProgramWords); }) ||
                       spaced.find("notification") != std::string::npos ||
                       spaced.find("failed payments") != std::string::npos;
  const bool marketing = std::any_of(words.begin(), words.end(), [](auto w) { return one_of(w, kMarketingWords); });
  const bool bulk_domain = std::count(domain.begin(), domain.end(), '.') >= 2 &&
                           one_of(std::string_view(domain).substr(0, domain.find('.')), kSendingLabels);
  const std::string title = people::lower(ev.title);
  const bool social_title = any_in(title, kSocialPhrases);
  // The two longest lists of phrases are looked for only where the answer
  // is asked for: most mail is decided before either.
  std::optional<bool> alert_seen;
  const auto alert_title = [&] {
    if (!alert_seen) alert_seen = any_in(title, kAlertPhrases);
    return *alert_seen;
  };
  const bool tagged = tagged_subject(ev.title);

  const bool g_social = has(ev.gmail, "social"), g_promotions = has(ev.gmail, "promotions"),
             g_updates = has(ev.gmail, "updates"), g_forums = has(ev.gmail, "forums");

  const bool marked = g_social || g_promotions || g_updates || g_forums || list || bulk || automatic || no_reply ||
                      token || bulk_domain || program || social_title || (tagged && alert_title()) ||
                      ev.category == "Social" || ev.category == "Promotions";
  if (!marked) return {"People", {"no sign it was sent in bulk"}};
  if (g_social || ev.category == "Social") return {"Social", {"Gmail filed it under Social"}};
  if (social_title) return {"Social", {"social network activity"}};
  const bool shipping = any_in(title, kShippingPhrases) || (any_in(title, kParcelPhrases) && any_in(title, kParcelWords));
  if (shipping && !tagged) return {"Deliveries", {"a shipping update from a mail program"}};
  if (any_in(title, kReceiptPhrases) && !tagged) return {"Receipts", {"a receipt from a mail program"}};
  if (g_promotions || ev.category == "Promotions") return {"Promotions", {"Gmail filed it under Promotions"}};
  if ((bulk || no_reply || marketing || bulk_domain || g_updates) && any_in(title, kOfferPhrases))
    return {"Promotions", {"a sale or offer sent in bulk"}};

  // The scores: how much reads as a program's mail and how much as a list's,
  // with the reasons each collects.
  std::vector<std::string_view> notes, lists;
  int notification = 0, list_score = 0;
  const auto note = [&](bool when, std::string_view reason, int points) {
    if (!when) return;
    if (!reason.empty()) notes.push_back(reason);
    notification += points;
  };
  const auto listed = [&](bool when, std::string_view reason) {
    if (!when) return;
    if (!reason.empty()) lists.push_back(reason);
    ++list_score;
  };
  note(automatic, "Auto-Submitted", 2);
  note(token, "per-conversation reply address", 2);
  note(no_reply || program, "sent from a program's address", 1);
  note(tagged, "[tagged] subject", 1);
  note(alert_title(), {}, 1);
  note(ev.entries >= 2 && ev.senders >= 1 && (list || g_forums), "an ongoing thread", 1);
  note(g_forums, {}, 1);
  listed(!relayed && s.unsubscribe && !token, "List-Unsubscribe");
  listed(!relayed && (s.bulk || s.feedback), {});
  listed(marketing, {});
  listed(bulk_domain, "a bulk-mail sending domain");
  listed(list && !tagged && ev.entries == 1, "List-Id");

  if (notification > 0 && notification >= list_score) {
    if (notes.empty()) notes.push_back("sent by a program");
    return {"Notifications", std::move(notes)};
  }
  if (list_score > 0) {
    if (lists.empty()) lists.push_back("sent to a list");
    return {"Newsletters", std::move(lists)};
  }
  if (g_updates) return {"Notifications", {"Gmail filed it under Updates"}};
  return {"People", {"no clear sign which bundle"}};
}

std::optional<std::pair<std::string_view, std::string>> verdict_bundle(double important, std::string_view kind,
                                                                       double confidence) {
  std::string_view bundle;
  if (important >= 0.7)
    bundle = "People";
  else if ((kind == "person" || kind == "action") && confidence >= 0.6)
    bundle = "People";
  else if ((kind == "pitch" || kind == "marketing") && confidence >= 0.6)
    bundle = "Promotions";
  else
    return std::nullopt;
  return std::pair{bundle, "Morvane read it as " + std::string(kind)};
}

Result<Owners> owners(Store& store) {
  Connection& conn = store.connection();
  Owners out;
  {
    ORVEL_TRY_ASSIGN(auto st, conn.prepare("SELECT id,endpoint FROM accounts"));
    for (;;) {
      ORVEL_TRY_ASSIGN(auto row, st.step());
      if (!row) break;
      ORVEL_TRY_ASSIGN(auto id, st.column<std::string>(0));
      ORVEL_TRY_ASSIGN(auto endpoint, st.column<std::optional<std::string>>(1));
      auto& own = out[id];
      if (endpoint) own.insert(own_form(*endpoint));
    }
  }
  ORVEL_TRY_ASSIGN(auto send_as, table_exists(conn, "send_as"));
  if (send_as) {
    ORVEL_TRY_ASSIGN(auto st, conn.prepare("SELECT a,address FROM send_as"));
    for (;;) {
      ORVEL_TRY_ASSIGN(auto row, st.step());
      if (!row) break;
      ORVEL_TRY_ASSIGN(auto a, st.column<std::string>(0));
      ORVEL_TRY_ASSIGN(auto address, st.column<std::string>(1));
      out[a].insert(own_form(address));
    }
  }
  return out;
}

namespace {

// One message of a candidate.
struct Message {
  std::string id, author;
  std::optional<std::string> endpoint;
  std::int64_t date_ms = 0;
};

struct Candidate {
  std::string a, id, category, title;
  std::vector<Message> messages;  // its newest first, at most kMessages
};

// The marked conversations that are filed, as the statements below read them.
constexpr std::string_view kCandidates =
    "SELECT c.a,c.id,c.category,c.title FROM projection_dirty k CROSS JOIN conversations c ON "
    "(c.a,c.id)=(k.a,k.id) CROSS JOIN accounts ac ON ac.id=c.a WHERE ac.kind IN ('google','imap') AND "
    "c.last_ms>=?1";

// The candidates with every message of each (a candidate without any gives
// one row of nulls), the rows of one candidate next to each other. The
// newest kMessages of each are picked once they are read: a window over
// them here sorted every page's messages for it alone, and looked up the
// stored facts of each message where only the one judged by needs them.
constexpr std::string_view kCandidateMessages =
    "SELECT c.a,c.id,c.category,c.title,e.id,e.author,e.endpoint,e.date_ms FROM projection_dirty k CROSS JOIN "
    "conversations c ON (c.a,c.id)=(k.a,k.id) CROSS JOIN accounts ac ON ac.id=c.a LEFT JOIN entries e ON "
    "(e.a,e.conversation)=(c.a,c.id) WHERE ac.kind IN ('google','imap') AND c.last_ms>=?1";

// What is stored of the one message a candidate is judged by, ?2 of
// account ?1: its signal bits (0 without a row), its Reply-To while bit 0
// is clear, whether it holds a Gmail category label, and whether the person
// has written to the address ?3 (its own form).
std::string examined_statement(bool signals, bool headers, bool known) {
  std::string sql = "SELECT b,";
  sql += headers ? "CASE WHEN b&1 THEN NULL ELSE (SELECT h.reply_to FROM compose_headers h WHERE "
                   "(h.a,h.entry)=(?1,?2)) END"
                 : "NULL";
  sql += ",EXISTS(SELECT 1 FROM memberships m WHERE m.a=?1 AND m.entry=?2 AND m.box LIKE '%:g:l:CATEGORY_%'),";
  sql += known ? "coalesce((SELECT written FROM correspondent WHERE a=?1 AND address=?3),0)" : "0";
  sql += " FROM (SELECT ";
  sql += signals ? "coalesce((SELECT s.bits FROM mail_signals s WHERE (s.a,s.entry)=(?1,?2)),0)" : "0";
  sql += " b)";
  return sql;
}

// Newest first, as the date and then the id order them.
bool newer(const Message& x, const Message& y) {
  return x.date_ms != y.date_ms ? x.date_ms > y.date_ms : x.id > y.id;
}

// The newest verdict of every candidate that is not held: its conversation,
// importance, kind and confidence.
std::string verdicts_statement(bool holds) {
  std::string sql = "WITH cand AS MATERIALIZED(" + std::string(kCandidates) +
                    ") SELECT a,conversation,important,kind,confidence FROM (SELECT e.a,e.conversation,v.important,"
                    "v.kind,v.confidence,row_number() OVER(PARTITION BY e.a,e.conversation ORDER BY e.date_ms DESC,"
                    "e.id DESC) n FROM cand CROSS JOIN entries e ON (e.a,e.conversation)=(cand.a,cand.id) CROSS JOIN "
                    "mail_verdict v ON (v.a,v.entry)=(e.a,e.id)";
  if (holds) sql += " WHERE NOT EXISTS(SELECT 1 FROM mail_verdict_held h WHERE (h.a,h.entry)=(e.a,e.id))";
  sql += ") WHERE n=1";
  return sql;
}

std::string join(const std::vector<std::string_view>& phrases) {
  std::string out;
  for (std::string_view p : phrases) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

}  // namespace

Result<void> file_dirty(Store& store) {
  Connection& conn = store.connection();
  const std::int64_t now = orvel_core::time::LocalClock::now().now_ms;
  const std::int64_t since =
      now < std::numeric_limits<std::int64_t>::min() + kWindowMs ? std::numeric_limits<std::int64_t>::min()
                                                                  : now - kWindowMs;

  // Every candidate with its newest messages, in one statement.
  std::vector<Candidate> candidates;
  {
    ORVEL_TRY_ASSIGN(auto st, conn.prepare(kCandidateMessages));
    ORVEL_TRY(st.bind_all(since));
    for (;;) {
      ORVEL_TRY_ASSIGN(auto row, st.step());
      if (!row) break;
      const bool next = candidates.empty() || candidates.back().a != column_view(st.get(), 0) ||
                        candidates.back().id != column_view(st.get(), 1);
      if (next) {
        ORVEL_TRY_ASSIGN(auto got, (st.row<std::string, std::string, std::string, std::string>()));
        auto& [a, id, category, title] = got;
        candidates.push_back({std::move(a), std::move(id), std::move(category), std::move(title), {}});
      }
      if (sqlite3_column_type(st.get(), 4) == SQLITE_NULL) continue;
      Message m;
      ORVEL_TRY_ASSIGN(m.id, st.column<std::string>(4));
      ORVEL_TRY_ASSIGN(m.author, st.column<std::string>(5));
      ORVEL_TRY_ASSIGN(m.endpoint, st.column<std::optional<std::string>>(6));
      ORVEL_TRY_ASSIGN(m.date_ms, st.column<std::int64_t>(7));
      candidates.back().messages.push_back(std::move(m));
    }
  }
  if (candidates.empty()) return {};
  for (Candidate& cand : candidates) {
    std::vector<Message>& read = cand.messages;
    if (read.size() > static_cast<std::size_t>(kMessages)) {
      std::partial_sort(read.begin(), read.begin() + kMessages, read.end(), newer);
      read.resize(kMessages);
    } else {
      std::sort(read.begin(), read.end(), newer);
    }
  }

  ORVEL_TRY_ASSIGN(const Owners own, owners(store));
  ORVEL_TRY_ASSIGN(const bool signals, table_exists(conn, "mail_signals"));
  ORVEL_TRY_ASSIGN(const bool known, table_exists(conn, "correspondent"));
  ORVEL_TRY_ASSIGN(const bool headers, table_exists(conn, "compose_headers"));
  ORVEL_TRY_ASSIGN(const bool verdicts, table_exists(conn, "mail_verdict"));

  // The agent's verdicts, when there are any.
  std::unordered_map<std::string, std::pair<std::string_view, std::string>> verdict_of;
  if (verdicts) {
    ORVEL_TRY_ASSIGN(auto any, conn.query_one<bool>("SELECT (SELECT max(a) FROM mail_verdict) IS NOT NULL"));
    if (any) {
      ORVEL_TRY_ASSIGN(const bool holds, table_exists(conn, "mail_verdict_held"));
      ORVEL_TRY_ASSIGN(auto st, conn.prepare(verdicts_statement(holds)));
      ORVEL_TRY(st.bind_all(since));
      for (;;) {
        ORVEL_TRY_ASSIGN(auto row, st.step());
        if (!row) break;
        ORVEL_TRY_ASSIGN(auto got, (st.row<std::string, std::string, double, std::string, double>()));
        auto& [a, conversation, important, kind, confidence] = got;
        if (auto b = verdict_bundle(important, kind, confidence)) verdict_of.emplace(pair_key(a, conversation), std::move(*b));
      }
    }
  }

  ORVEL_TRY_ASSIGN(auto labels, conn.prepare(
                                    "SELECT box FROM memberships WHERE a=?1 AND entry=?2 AND box LIKE "
                                    "'%:g:l:CATEGORY_%'"));
  ORVEL_TRY_ASSIGN(auto stored, conn.prepare(examined_statement(signals, headers, known)));
  ORVEL_TRY_ASSIGN(auto write, conn.prepare(
                                   "INSERT INTO filing VALUES(?1,?2,?3,?4) ON CONFLICT(a,id) DO UPDATE SET "
                                   "bundle=excluded.bundle,basis=excluded.basis WHERE bundle!=excluded.bundle OR "
                                   "basis!=excluded.basis"));

  for (const Candidate& cand : candidates) {
    const std::vector<Message>& read = cand.messages;
    const auto account = own.find(cand.a);
    const auto is_own = [&](const Message& m) {
      return m.endpoint && account != own.end() && account->second.count(own_form(*m.endpoint)) != 0 &&
             !text::relayed(m.author);
    };

    Evidence ev;
    ev.category = cand.category;
    ev.title = cand.title;
    ev.entries = read.size();
    std::set<std::string> senders;
    const Message* examined = nullptr;
    for (const Message& m : read) {
      if (is_own(m)) {
        ev.mine = true;
        continue;
      }
      if (examined == nullptr) examined = &m;
      if (m.endpoint) senders.insert(people::lower(*m.endpoint));
    }
    ev.senders = senders.size();

    if (examined != nullptr) {
      ev.author = examined->author;
      ev.endpoint = examined->endpoint;
      sqlite3_reset(stored.get());
      ORVEL_TRY(stored.bind(1, cand.a));
      ORVEL_TRY(stored.bind(2, examined->id));
      if (examined->endpoint) {
        ORVEL_TRY(stored.bind(3, own_form(*examined->endpoint)));
      } else {
        ORVEL_TRY(stored.bind(3, std::nullopt));
      }
      ORVEL_TRY_ASSIGN(auto found, stored.step());
      if (!found) return Err(Error::sql(SQLITE_INTERNAL, "no row of stored signals"));
      ORVEL_TRY_ASSIGN(const std::int64_t bits, stored.column<std::int64_t>(0));
      ORVEL_TRY_ASSIGN(const auto reply_to, stored.column<std::optional<std::string>>(1));
      ORVEL_TRY_ASSIGN(const bool labelled, stored.column<bool>(2));
      ORVEL_TRY_ASSIGN(ev.written, stored.column<bool>(3));
      sqlite3_reset(stored.get());
      if (labelled) {
        sqlite3_reset(labels.get());
        ORVEL_TRY(labels.bind_all(cand.a, examined->id));
        for (;;) {
          ORVEL_TRY_ASSIGN(auto row, labels.step());
          if (!row) break;
          ORVEL_TRY_ASSIGN(auto box, labels.column<std::string>(0));
          const std::size_t cut = box.rfind("CATEGORY_");
          ev.gmail.insert(orvel_text::ascii_lower(cut == std::string::npos ? std::string_view(box)
                                                               : std::string_view(box).substr(cut + 9)));
        }
      }
      auto& sig = ev.signals;
      sig.known = bits & 1;
      sig.list = bits & 2;
      sig.unsubscribe = bits & 4;
      sig.bulk = bits & 8;
      sig.automatic = bits & 16;
      sig.feedback = bits & 32;
      sig.reply_token = bits & 64;
      sig.mixed = bits & 128;
      if (!sig.known && reply_to)
        sig.reply_token = orvel_source::Signals::read({{"Reply-To", *reply_to}}).reply_token;
    }

    Filed filed = classify(ev);
    std::string basis;
    const auto verdict = verdict_of.empty() ? verdict_of.end() : verdict_of.find(pair_key(cand.a, cand.id));
    if (verdict != verdict_of.end() && !ev.mine && !ev.written) {
      filed.bundle = verdict->second.first;
      basis = verdict->second.second;
    } else {
      basis = join(filed.basis);
    }
    sqlite3_reset(write.get());
    ORVEL_TRY(write.bind_all(cand.a, cand.id, filed.bundle, basis));
    ORVEL_TRY(write.run());
  }
  return {};
}

}  // namespace orvel_store::filing
