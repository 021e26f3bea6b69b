// Unsubscribe facts of a message and the record of lists already left.

#include "orvel_store/facts/unsubscribe.hpp"

#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_store/store.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_store {

namespace {

constexpr std::size_t kMaxUnsubTarget = 2048;

bool unsub_has_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = orvel_text::decode(s, i);
    if (orvel_text::is_white_space(d.c)) return true;
    i += d.len;
  }
  return false;
}

int unsub_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unsub_starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

void unsub_mail_target(std::string_view target, orvel_api::mail::Unsubscribe& out) {
  const auto question = target.find('?');
  const std::string_view address = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  orvel_api::mail::UnsubscribeMail mail;
  mail.to = unsubscribe::pct(address);
  // Fields with an empty name (also an empty query) are ignored.
  for (std::string_view rest = query; !rest.empty();) {
    const auto amp = rest.find('&');
    const std::string_view field = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = field.find('=');
    const std::string name = orvel_text::ascii_lower(field.substr(0, eq));
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1);
    if (name == "subject") {
      mail.subject = unsubscribe::pct(value);
    } else if (name == "body") {
      mail.body = unsubscribe::pct(value);
    }
  }
  if (mail.to.find('@') != std::string::npos) out.mailto.push_back(std::move(mail));
}

}  // namespace

namespace unsubscribe {

std::string pct(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const char a = text[i + 1];
      const char b = text[i + 2];
      int value = -1;
      if (a == '+') {
        value = unsub_hex(b);
      } else if (unsub_hex(a) >= 0 && unsub_hex(b) >= 0) {
        value = unsub_hex(a) * 16 + unsub_hex(b);
      }
      if (value >= 0) {
        bytes += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    bytes += text[i];
    ++i;
  }
  std::string out;
  orvel_text::append_lossy_utf8(out, bytes);
  return out;
}

std::optional<orvel_api::mail::Unsubscribe> parse(std::string_view header, bool post) {
  orvel_api::mail::Unsubscribe out;
  std::string_view rest = header;
  for (bool more = true; more;) {
    const auto comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    more = comma != std::string_view::npos;
    if (more) rest = rest.substr(comma + 1);
    piece = orvel_text::trim_white_space(piece);
    while (!piece.empty() && piece.front() == '<') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '>') piece.remove_suffix(1);
    piece = orvel_text::trim_white_space(piece);
    if (piece.empty() || piece.size() > kMaxUnsubTarget || unsub_has_space(piece)) continue;
    const std::string lower = orvel_text::ascii_lower(piece);
    if (unsub_starts(lower, "https://") ||
        (lower.size() >= 16 && (unsub_starts(lower, "http://127.0.0.1") || unsub_starts(lower, "http://localhost")))) {
      out.https.emplace_back(piece);
    } else if (unsub_starts(lower, "mailto:")) {
      unsub_mail_target(piece.substr(7), out);
    }
  }
  if (out.https.empty() && out.mailto.empty()) return std::nullopt;
  out.one_click = post && !out.https.empty();
  return out;
}

std::string list_key(const orvel_api::mail::Unsubscribe& record) {
  if (!record.mailto.empty()) return orvel_text::ascii_lower(record.mailto.front().to);
  if (record.https.empty()) return {};
  std::string_view url = record.https.front();
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find("://"));
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return orvel_text::ascii_lower(authority);
}

}  // namespace unsubscribe

Result<std::optional<orvel_api::mail::Unsubscribe>> facts::MailFacts::unsubscribe(std::string_view account,
                                                                      std::string_view entry) {
  using Facts = std::optional<orvel_api::mail::Unsubscribe>;
  ORVEL_TRY_ASSIGN(auto header, (conn_.query_rows<std::optional<std::string>, std::int64_t>(
                                    "SELECT unsub,unsub_post FROM compose_headers WHERE a=?1 AND entry=?2",
                                    account, entry)));
  if (header.empty() || !std::get<0>(header.front())) return Facts{};
  auto facts = unsubscribe::parse(*std::get<0>(header.front()), std::get<1>(header.front()) != 0);
  if (!facts) return Facts{};
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, store_.schema_facts());
  if (!schema->unsubscribed) return facts;
  ORVEL_TRY_ASSIGN(auto sender, conn_.query_optional<std::optional<std::string>>(
                                    "SELECT lower(endpoint) FROM entries WHERE a=?1 AND id=?2", account, entry));
  if (!sender || !*sender) return facts;
  ORVEL_TRY_ASSIGN(auto done, (conn_.query_rows<std::int64_t, std::string>(
                                  "SELECT at_ms,how FROM unsubscribed WHERE a=?1 AND sender=?2 AND list=?3",
                                  account, **sender, unsubscribe::list_key(*facts))));
  if (!done.empty()) {
    facts->done_ms = std::get<0>(done.front());
    facts->done_how = std::move(std::get<1>(done.front()));
  }
  return facts;
}

Result<void> facts::MailFacts::unsubscribed(std::string_view account, std::string_view entry, std::string_view how,
                                 std::int64_t at_ms) {
  ORVEL_TRY_ASSIGN(auto facts, unsubscribe(account, entry));
  if (!facts) return {};
  ORVEL_TRY_ASSIGN(auto st, conn_.prepare_once("SELECT lower(endpoint) FROM entries WHERE a=?1 AND id=?2"));
  ORVEL_TRY(st.bind_all(account, entry));
  ORVEL_TRY_ASSIGN(auto has, st.step());
  if (!has) return {};
  ORVEL_TRY_ASSIGN(auto sender, st.column<std::optional<std::string>>(0));
  if (!sender) return {};
  ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO unsubscribed(a,sender,list,at_ms,how) VALUES(?1,?2,?3,?4,?5)",
                          account, *sender, unsubscribe::list_key(*facts), at_ms, how));
  return {};
}

}  // namespace orvel_store
