#include "source_imap/facts/facts.hpp"

#include <cstdio>

#include "orvel_core/json/json.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/control.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"
#include "source_imap/common.hpp"
#include "source_imap/facts/open.hpp"
#include "source_imap/smtp.hpp"

namespace source_imap::facts {

namespace {

namespace asio = boost::asio;
using orvel_text::ascii_iequals;

constexpr std::string_view kListSpecialUse = "LIST \"\" \"*\" RETURN (SPECIAL-USE)";
constexpr std::string_view kListPlain = "LIST \"\" \"*\"";
constexpr std::string_view kSelect = "SELECT INBOX";
constexpr std::string_view kUnselect = "UNSELECT";
constexpr std::string_view kLogout = "LOGOUT";
constexpr std::string_view kLoginDisabled = "LOGINDISABLED advertised";

struct UidProbe {
  std::string_view capability;
  std::string_view key;
  std::string_view command;
};
// UID 4294967295 is the largest UID, which no message holds: nothing moves
// and nothing is removed.
constexpr UidProbe kUidProbes[] = {
    {"MOVE", "move.uid_move_absent", "UID MOVE 4294967295 INBOX"},
    {"UIDPLUS", "uidplus.uid_expunge_absent", "UID EXPUNGE 4294967295"},
};

class Out {
 public:
  explicit Out(std::string_view domain) : domain_(orvel_text::ascii_lower(domain)) {}
  void put(std::string_view key, std::string_view value) {
    entries_.emplace_back(std::string(key), redact(value, domain_));
  }
  std::string mask(std::string_view text) const { return redact(text, domain_); }
  Report take() && { return std::move(entries_); }

 private:
  std::string domain_;
  Report entries_;
};

bool starts_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// The folder's name as a quoted value: quotes and backslashes escaped,
// characters that cannot be printed as \u{hex}.
std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (std::size_t i = 0; i < name.size();) {
    const orvel_text::Decoded d = orvel_text::decode(name, i);
    if (d.c == '"' || d.c == '\\') {
      out += '\\';
      out += static_cast<char>(d.c);
    } else if (orvel_text::is_control(d.c)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(d.c));
      out += hex;
    } else {
      out.append(name, i, d.len);
    }
    i += d.len;
  }
  out += '"';
  return out;
}

const orvel_core::SecretText* secret_of(const ProbeSecret& s) {
  return std::get_if<orvel_core::SecretText>(&s.value);
}
const std::string& reason_of(const ProbeSecret& s) {
  return std::get<ProbeSecret::Missing>(s.value).reason;
}

// The secret with "x" after it, for a sign-in that must be refused.
orvel_core::SecretText spoiled(const orvel_core::SecretText& real) {
  std::string bytes;
  bytes.reserve(real.size() + 1);
  bytes += real.expose();
  bytes += 'x';
  orvel_core::SecretText out(bytes);
  orvel_core::wipe_bytes(bytes.data(), bytes.size());
  return out;
}

// The IMAP session with the real secret: the disabled-protocol observation,
// or the message that ended it early.
asio::awaitable<orvel_core::Result<std::string, Message>> session(Out& out, const Config& config,
                                                                  std::string_view secret,
                                                                  const Limits& limits) {
  using orvel_core::Err;
  auto opened = co_await open(config, limits);
  if (!opened) co_return Err(opened.error());
  Conn& conn = opened->conn;
  out.put("imap.greeting", opened->greeting);
  if (opened->before_starttls) out.put("imap.capability.before_starttls", *opened->before_starttls);

  auto before = co_await conn.capability();
  if (!before) co_return Err(before.error());
  out.put("imap.capability.before_login", joined(*before));

  SignIn signed_in = co_await sign_in(conn, config, secret, *before);
  if (std::holds_alternative<LoginDisabled>(signed_in)) {
    out.put("imap.login", "not tried (LOGINDISABLED advertised)");
    co_return std::string(kLoginDisabled);
  }
  if (const auto* f = std::get_if<Failed>(&signed_in)) co_return Err(f->message);
  const Resp& login = std::get<Answered>(signed_in).resp;
  out.put("imap.login", login.status);
  if (!ok(login)) {
    if (auto c = challenge(login)) out.put("imap.login.challenge", *c);
    co_return login.status;
  }

  auto caps = co_await conn.capability();
  if (!caps) co_return Err(caps.error());
  out.put("imap.capability.after_login", joined(*caps));

  const std::string_view list_command = has(*caps, "SPECIAL-USE") ? kListSpecialUse : kListPlain;
  auto list = co_await conn.cmd(command_args(Arg::raw(list_command)));
  if (!list) co_return Err(list.error());
  out.put("list.command", list_command);
  out.put("list.result", list->status);
  if (list_command == kListSpecialUse && !ok(*list)) {
    auto plain = co_await conn.cmd(command_args(Arg::raw(kListPlain)));
    if (!plain) co_return Err(plain.error());
    out.put("list.plain_result", plain->status);
    list = std::move(plain);
  }

  std::vector<ListLine> folders;
  for (const auto& line : list->lines) {
    if (auto f = list_line(line)) folders.push_back(std::move(*f));
  }
  out.put("folders", std::to_string(folders.size()));
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const ListLine& f = folders[i];
    out.put("folder." + std::to_string(i + 1),
            quoted_name(f.name) + " attributes=(" + f.attributes + ") delimiter=" + f.delimiter);
  }

  const std::string* every = nullptr;
  for (const auto& c : *caps) {
    if (starts_nocase(c, "APPENDLIMIT=")) {
      every = &c;
      break;
    }
  }
  if (every) {
    out.put("appendlimit", every->substr(12) + " (capability: every mailbox)");
  } else if (has(*caps, "APPENDLIMIT")) {
    std::vector<std::string> mailboxes(1, "INBOX");
    for (const ListLine& f : folders) {
      bool sent = false;
      for (const auto a : orvel_text::split_white_space(f.attributes))
        sent = sent || ascii_iequals(a, "\\Sent");
      if (sent) {
        mailboxes.push_back(f.name);
        break;
      }
    }
    for (const auto& mailbox : mailboxes) {
      auto status = co_await conn.cmd(
          command_args(Arg::raw("STATUS "), Arg::str(mailbox), Arg::raw(" (APPENDLIMIT)")));
      if (!status) co_return Err(status.error());
      std::string value = status->status;
      if (ok(*status)) {
        for (const auto& line : status->lines) {
          const std::string t = text(line);
          const std::size_t open_paren = t.rfind('(');
          if (starts_nocase(t, "* STATUS ") && open_paren != std::string::npos) {
            value = t.substr(open_paren);
            break;
          }
        }
      }
      // The one key made of server text: a folder named with an address
      // must not carry it out unmasked.
      out.put("appendlimit." + out.mask(mailbox), value);
    }
  } else {
    out.put("appendlimit", "not said");
  }

  auto select = co_await conn.cmd(command_args(Arg::raw(kSelect)));
  if (!select) co_return Err(select.error());
  out.put("select.inbox", select->status);
  if (!ok(*select)) {
    for (const UidProbe& p : kUidProbes) out.put(p.key, "not tried (SELECT refused)");
  } else {
    for (const UidProbe& p : kUidProbes) {
      if (!has(*caps, p.capability)) {
        out.put(p.key, "not advertised");
        continue;
      }
      auto r = co_await conn.cmd(command_args(Arg::raw(p.command)));
      if (!r) co_return Err(r.error());
      out.put(p.key, r->status + " (sent: " + std::string(p.command) + ")");
    }
    if (has(*caps, "UNSELECT")) {
      auto r = co_await conn.cmd(command_args(Arg::raw(kUnselect)));
      if (!r) co_return Err(r.error());
      out.put("unselect", r->status);
    } else {
      out.put("unselect", "not advertised (left selected: LOGOUT doesn't expunge, CLOSE would)");
    }
  }

  auto logout = co_await conn.cmd(command_args(Arg::raw(kLogout)));
  out.put("logout", logout ? logout->status : std::string(logout.error()));
  co_return std::string("not seen");
}

// A sign-in with a wrong secret on a connection of its own.
asio::awaitable<void> refused(Out& out, const Config& config, const ProbeSecret& secret,
                              const Limits& limits) {
  orvel_core::SecretText wrong;
  if (config.oauth) {
    wrong.assign(kInvalidToken);
  } else if (const auto* real = secret_of(secret)) {
    wrong = spoiled(*real);
  } else {
    out.put("refusal.imap.wrong_password", "not tried (" + reason_of(secret) + ")");
    co_return;
  }

  std::string value;
  std::optional<std::string> challenge_text;
  auto opened = co_await open(config, limits);
  if (!opened) {
    value = "not seen (" + std::string(opened.error()) + ")";
  } else {
    auto caps = co_await opened->conn.capability();
    if (!caps) {
      value = "not seen (" + std::string(caps.error()) + ")";
    } else {
      SignIn signed_in = co_await sign_in(opened->conn, config, wrong.expose(), *caps);
      if (std::holds_alternative<LoginDisabled>(signed_in)) {
        value = "not seen (" + std::string(kLoginDisabled) + ")";
      } else if (const auto* f = std::get_if<Failed>(&signed_in)) {
        value = "not seen (" + std::string(f->message) + ")";
      } else {
        const Resp& resp = std::get<Answered>(signed_in).resp;
        value = ok(resp) ? resp.status + " (the wrong password was taken)" : resp.status;
        (void)co_await opened->conn.cmd(command_args(Arg::raw(kLogout)));
        challenge_text = challenge(resp);
      }
    }
  }
  out.put("refusal.imap.wrong_password", value);
  if (challenge_text) out.put("refusal.imap.wrong_password.challenge", *challenge_text);
  wrong.clear();
}

asio::awaitable<void> smtp_half(Out& out, const Config& config,
                                const std::optional<SmtpTarget>& target, const Limits& limits) {
  constexpr std::string_view kKey = "refusal.smtp.wrong_password";
  if (!target) {
    out.put(kKey, "not tried (no SMTP settings)");
    co_return;
  }
  out.put("smtp.host", target->host);
  out.put("smtp.port", std::to_string(target->port));
  out.put("smtp.tls", target->starttls ? "starttls" : "implicit");

  orvel_core::SecretText wrong;
  if (config.oauth) {
    wrong.assign(kInvalidToken);
  } else if (const auto* real = secret_of(target->secret)) {
    wrong = spoiled(*real);
  } else {
    out.put(kKey, "not tried (" + reason_of(target->secret) + ")");
    co_return;
  }

  auto made = smtp::Smtp::make(target->host, target->port, target->starttls, target->user, wrong,
                               config.test_ca, config.test_profile, config.oauth, target->pinned);
  if (!made) {
    out.put(kKey, "not tried (" + orvel_core::json::debug_text(made.error()) + ")");
    wrong.clear();
    co_return;
  }
  made->timeout = limits.smtp;
  auto reply = co_await made->auth_reply(target->user, wrong, config.oauth);
  std::string value;
  if (!reply) {
    value = "not seen (" + orvel_core::json::debug_text(reply.error()) + ")";
  } else if (*reply) {
    const smtp::Reply& r = **reply;
    std::string lines;
    for (const auto& l : r.lines) {
      if (!lines.empty()) lines += ' ';
      lines += l;
    }
    value = std::to_string(r.code) + " " + lines + " (the sign-in was taken)";
  } else if (const smtp::ClientError& e = reply->error(); e.code) {
    value = std::to_string(*e.code) + " " + e.text;
  } else {
    value = "no reply code (" + e.text + ")";
  }
  out.put(kKey, value);
  wrong.clear();
  made->secret.clear();
}

}  // namespace

std::string redact(std::string_view text, std::string_view domain) {
  struct Char {
    char32_t c;
    std::size_t at;  // byte offset
  };
  std::vector<Char> chars;
  chars.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const orvel_text::Decoded d = orvel_text::decode(text, i);
    chars.push_back({d.c, i});
    i += d.len;
  }
  const auto offset = [&](std::size_t k) { return k < chars.size() ? chars[k].at : text.size(); };
  const auto local = [](char32_t c) {
    return orvel_core::unicode::is_alphanumeric(c) || c == '.' || c == '_' || c == '%' ||
           c == '+' || c == '-' || c == '\'';
  };
  const auto in_domain = [](char32_t c) {
    return orvel_core::unicode::is_alphanumeric(c) || c == '-' || c == '.';
  };

  std::string out;
  out.reserve(text.size());
  std::size_t floor = 0;
  for (std::size_t i = 0; i < chars.size();) {
    if (chars[i].c != '@') {
      out.append(text, chars[i].at, offset(i + 1) - chars[i].at);
      ++i;
      continue;
    }
    std::size_t s = i;
    while (s > floor && local(chars[s - 1].c)) --s;
    std::size_t e = i + 1;
    while (e < chars.size() && in_domain(chars[e].c)) ++e;
    while (e > i + 1 && (chars[e - 1].c == '-' || chars[e - 1].c == '.')) --e;
    if (s == i || e == i + 1) {
      out += '@';
      ++i;
      continue;
    }
    out.resize(out.size() - (chars[i].at - chars[s].at));
    const std::string_view address_domain =
        text.substr(chars[i + 1].at, offset(e) - chars[i + 1].at);
    if (!domain.empty() && ascii_iequals(address_domain, domain)) {
      out += "*@";
      out += domain;
    } else {
      out += "<address>";
    }
    i = e;
    floor = e;
  }
  return out;
}

asio::awaitable<Report> provider_facts(Config config, ProbeSecret secret,
                                       std::optional<SmtpTarget> smtp, std::string own_domain,
                                       Limits limits) {
  Out out(own_domain);
  out.put("imap.host", config.host);
  out.put("imap.port", std::to_string(config.port));
  out.put("imap.tls", config.starttls ? "starttls" : "implicit");
  out.put("imap.auth", config.oauth ? "xoauth2" : "login");

  std::string observation;
  if (const auto* real = secret_of(secret)) {
    auto ended = co_await session(out, config, real->expose(), limits);
    if (ended) {
      observation = std::move(*ended);
    } else {
      out.put("imap.failed", ended.error());
      observation = "unknown (sign-in not reached: " + std::string(ended.error()) + ")";
    }
  } else {
    out.put("imap.login", "not tried (" + reason_of(secret) + ")");
    observation = "unknown (" + reason_of(secret) + ")";
  }

  co_await refused(out, config, secret, limits);
  co_await smtp_half(out, config, smtp, limits);
  out.put("refusal.disabled_protocol", observation);
  co_return std::move(out).take();
}

}  // namespace source_imap::facts
