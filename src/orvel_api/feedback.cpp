#include "orvel_api/feedback.hpp"

#include <array>
#include <cstddef>
#include <variant>

#include "orvel_api/accounts_directory.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_source/reasons.hpp"

namespace orvel_api::feedback {
namespace {

namespace uc = orvel_core::unicode;

constexpr std::size_t kMaxWarnings = 20;
constexpr std::string_view kSeparator = " \u00B7 ";

constexpr std::array<std::string_view, 27> kWarningTexts = {
    "error",    "fail",      "couldn't",         "could not",  "can't",      "cannot",
    "refus",    "panic",     "caught on thread", "hung",       "denied",     "invalid",
    "differs",  "timed out", "timeout",          "unreadable", "damage",     "not written",
    "warn",     "lost",      "broken",           "missing",    "unexpected", "unavailable",
    "rejected", "aborted",   "too large"};

bool is_ascii_alnum(unsigned char b) {
  return (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
}

// The full lower-case form. Only U+0130 lower-cases to more than one
// character; every other character maps to the first of its mapping.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto d = uc::decode(s, i);
    if (d.c < 0x80)
      out += static_cast<char>(uc::to_lower(d.c));
    else if (d.c == 0x130)
      out += "i\xCC\x87";
    else
      uc::append_utf8(out, uc::to_lower(d.c));
    i += d.len;
  }
  return out;
}

std::string state_word(const accounts::Account& a) {
  using accounts::TroubleKind;
  if (a.trouble) {
    if (a.trouble->reason && *a.trouble->reason == orvel_source::reasons::kServerUnreachable)
      return "can't reach the server";
    switch (a.trouble->kind) {
      case TroubleKind::Offline:
        return "offline";
      case TroubleKind::SignIn:
        return "needs sign-in";
      case TroubleKind::Certificate:
        return "certificate not trusted";
      case TroubleKind::ServerRefusing:
        return "server refusing";
      case TroubleKind::RateLimited:
        return "rate limited";
      case TroubleKind::Unavailable:
        return "server unavailable";
      case TroubleKind::Storage:
        return "can't save mail";
      case TroubleKind::Other:
        return "not syncing";
    }
    return "not syncing";
  }
  using S = accounts::SyncState;
  if (std::holds_alternative<S::Idle>(a.sync.v)) return "up to date";
  if (std::holds_alternative<S::SignInNeeded>(a.sync.v)) return "needs sign-in";
  if (std::holds_alternative<S::Syncing>(a.sync.v)) return "syncing";
  return "retrying";
}

// Values by key, keys in order of first appearance.
template <class V>
struct Tally {
  std::vector<std::pair<std::string, V>> items;
  V& at(const std::string& key) {
    for (auto& [k, v] : items)
      if (k == key) return v;
    return items.emplace_back(key, V{}).second;
  }
};

void account_lines(std::string& out, const std::vector<AccountPair>& pairs) {
  if (pairs.empty()) {
    out += "Accounts: none\n";
    return;
  }
  struct Group {
    uint64_t count = 0;
    Tally<uint64_t> states;
  };
  Tally<Group> groups;
  for (const auto& [provider, state] : pairs) {
    Group& g = groups.at(provider);
    ++g.count;
    ++g.states.at(state);
  }
  out += "Accounts: ";
  out += std::to_string(pairs.size());
  out += " (";
  for (std::size_t i = 0; i < groups.items.size(); ++i) {
    if (i > 0) out += ", ";
    out += groups.items[i].first;
    out += ' ';
    out += std::to_string(groups.items[i].second.count);
  }
  out += ")\nSync: ";
  for (std::size_t i = 0; i < groups.items.size(); ++i) {
    if (i > 0) out += kSeparator;
    out += groups.items[i].first;
    out += ' ';
    const auto& states = groups.items[i].second.states.items;
    for (std::size_t j = 0; j < states.size(); ++j) {
      if (j > 0) out += ", ";
      out += std::to_string(states[j].second);
      out += ' ';
      out += states[j].first;
    }
  }
  out += '\n';
}

// Every occurrence of `from`, left to right and not overlapping, becomes `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(from, at)) != std::string_view::npos;
       at = hit + from.size()) {
    out.append(s.substr(at, hit - at));
    out += to;
  }
  out.append(s.substr(at));
  return out;
}

std::string issue_address(std::string_view page, const Facts& facts,
                          const std::vector<std::string>& warnings, uint64_t left_out) {
  std::string url(page);
  url += "?title=";
  url += encode("[beta] ");
  url += "&labels=";
  url += encode("beta");
  url += "&body=";
  url += encode(issue_body(facts, warnings, left_out));
  return url;
}

}  // namespace

bool warning(std::string_view line) {
  const std::string l = lower(line);
  for (std::string_view t : kWarningTexts)
    if (l.find(t) != std::string::npos) return true;
  return false;
}

std::vector<std::string> log_summary(const std::vector<std::string>& log) {
  std::vector<std::pair<std::string, uint64_t>> entries;
  for (const std::string& raw : log) {
    const std::string_view line = uc::trim(raw);
    if (line.empty() || !warning(line)) continue;
    std::string text;
    if (line.starts_with("orvel-engine: "))
      text = "engine: " + redact(line.substr(14));
    else if (line.starts_with("orvel: "))
      text = redact(line.substr(7));
    else
      text = redact(line);
    if (!entries.empty() && entries.back().first == text)
      ++entries.back().second;
    else
      entries.emplace_back(std::move(text), 1);
  }
  const std::size_t skip = entries.size() > kMaxWarnings ? entries.size() - kMaxWarnings : 0;
  std::vector<std::string> out;
  out.reserve(entries.size() - skip);
  for (std::size_t i = skip; i < entries.size(); ++i) {
    std::string line = std::move(entries[i].first);
    if (entries[i].second >= 2) {
      line += " (\u00D7";
      line += std::to_string(entries[i].second);
      line += ')';
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::string kind_word(std::string_view kind) {
  if (kind == "imap") return "IMAP";
  if (kind == "gmail") return "Gmail";
  if (kind == "microsoft") return "Microsoft";
  if (kind == "synthetic") return "Demo";
  if (kind.empty()) return "Other";
  for (char c : kind) {
    const auto b = static_cast<unsigned char>(c);
    if (!is_ascii_alnum(b) && b != '-' && b != '_') return "Other";
  }
  return std::string(kind);
}

std::vector<AccountPair> accounts(const std::vector<orvel_api::accounts::Account>& list) {
  std::vector<AccountPair> out;
  for (const auto& a : list) {
    if (std::holds_alternative<orvel_api::accounts::SyncState::Removed>(a.sync.v)) continue;
    out.emplace_back(kind_word(a.info.kind), state_word(a));
  }
  return out;
}

std::string block(const Facts& facts, const std::vector<std::string>& warnings, uint64_t left_out) {
  std::string out = "Tovra ";
  out += facts.version;
  out += '\n';
  if (!facts.system.empty() || !facts.chip.empty()) {
    out += facts.system;
    if (!facts.system.empty() && !facts.chip.empty()) out += kSeparator;
    out += facts.chip;
    out += '\n';
  }
  if (!facts.theme.empty()) {
    out += "Theme: ";
    out += facts.theme;
    out += '\n';
  }
  if (facts.accounts) account_lines(out, *facts.accounts);
  if (warnings.empty() && left_out == 0) {
    out += "Recent warnings and errors: none\n";
    return out;
  }
  out += "Recent warnings and errors (addresses, names, subjects and tokens hidden):\n";
  for (const std::string& w : warnings) {
    out += "  ";
    out += w;
    out += '\n';
  }
  if (left_out > 0) {
    out += "  (";
    out += std::to_string(left_out);
    out += left_out == 1 ? " older line" : " older lines";
    out += " left out to fit the link)\n";
  }
  return out;
}

std::string issue_body(const Facts& facts, const std::vector<std::string>& warnings,
                       uint64_t left_out) {
  std::string out =
      "### What happened\n"
      "\n"
      "\n"
      "### What you expected\n"
      "\n"
      "\n"
      "### Steps to reproduce\n"
      "1. \n"
      "2. \n"
      "\n"
      "Before you submit, open **Tovra diagnostics** below and check it for anything private. "
      "Tovra hides "
      "addresses, names, subjects and tokens, but read it once.\n"
      "\n"
      "<details>\n"
      "<summary>Tovra diagnostics</summary>\n"
      "\n"
      "```text\n";
  // A fence inside the block would close the code block early.
  out += replace_all(block(facts, warnings, left_out), "```", "'''");
  out +=
      "```\n"
      "\n"
      "</details>\n";
  return out;
}

std::string encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (is_ascii_alnum(b) || b == '-' || b == '.' || b == '_' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::string issue_url(const Facts& facts, std::string_view issue_page) {
  std::vector<std::string> warnings = log_summary(facts.log);
  uint64_t left_out = 0;
  for (;;) {
    std::string url = issue_address(issue_page, facts, warnings, left_out);
    if (url.size() <= kMaxIssueUrl || warnings.empty()) return url;
    warnings.erase(warnings.begin());
    ++left_out;
  }
}

std::string subject(std::string_view version) {
  const std::string_view head = uc::trim(version.substr(0, version.find(kSeparator)));
  std::string out = "Tovra feedback";
  if (!head.empty()) {
    out += kSeparator;
    out += head;
  }
  return out;
}

Prefill prefill(const Facts& facts, std::string_view to) {
  Prefill p;
  p.to = std::string(to);
  p.subject = subject(facts.version);
  p.body = block(facts, log_summary(facts.log), 0);
  p.body += '\n';
  return p;
}

}  // namespace orvel_api::feedback
