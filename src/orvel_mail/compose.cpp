#include "orvel_mail/compose.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace orvel_mail {

namespace {

constexpr std::size_t kBodyLimit = 1048576;
constexpr std::size_t kSubjectLimit = 2048;
constexpr std::size_t kRecipientLimit = 100;
constexpr std::size_t kEntryLimit = 512;
constexpr std::size_t kQuoteLimit = 262144;
constexpr std::size_t kRefsLimit = 32;

// C0 controls, DEL, and C1 controls (U+0080..U+009F are 0xC2 0x80..0x9F in UTF-8).
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && lower_ascii(text.substr(0, prefix.size())) == prefix;
}

// Adds `entry` to `list` unless its address was seen.
void add_recipient(std::vector<std::string>& list, std::set<std::string>& seen, std::string_view entry) {
  entry = trim(entry);
  auto key = email_of(entry);
  if (!key) return;
  if (!seen.insert(*key).second) return;
  list.emplace_back(entry);
}

}  // namespace

bool fields_fit(const Fields& f) {
  if (f.body.size() > kBodyLimit) return false;
  if (f.subject.size() > kSubjectLimit || has_control(f.subject)) return false;
  if (f.to.size() + f.cc.size() + f.bcc.size() > kRecipientLimit) return false;
  for (const auto* list : {&f.to, &f.cc, &f.bcc}) {
    for (const auto& entry : *list) {
      if (entry.size() > kEntryLimit || has_control(entry)) return false;
    }
  }
  return true;
}

std::string new_id() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

std::optional<std::string> email_of(std::string_view mailbox) {
  std::string_view address = trim(mailbox);
  if (auto open = address.rfind('<'); open != std::string_view::npos) {
    auto close = address.find('>', open);
    if (close == std::string_view::npos) return std::nullopt;
    address = trim(address.substr(open + 1, close - open - 1));
  }
  const auto at = address.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return std::nullopt;
  if (address.find('@', at + 1) != std::string_view::npos) return std::nullopt;
  if (std::ranges::any_of(address, [](char c) { return static_cast<unsigned char>(c) <= ' '; }))
    return std::nullopt;
  return lower_ascii(address);
}

void normalize_recipients(Fields& fields) {
  struct Place {
    std::vector<std::string>* list;
    std::size_t index;
  };
  std::map<std::string, Place> first;
  for (auto* list : {&fields.to, &fields.cc, &fields.bcc}) {
    std::vector<std::string> kept;
    for (const auto& raw : *list) {
      const std::string_view entry = trim(raw);
      if (entry.empty()) continue;
      auto key = email_of(entry);
      if (!key) {
        kept.emplace_back(entry);
        continue;
      }
      auto found = first.find(*key);
      if (found == first.end()) {
        first.emplace(*key, Place{list, kept.size()});
        kept.emplace_back(entry);
        continue;
      }
      // A named form wins over a bare address in the first place.
      const bool named = entry.find('<') != std::string_view::npos;
      auto& place = found->second;
      std::string& earlier = place.list == list ? kept[place.index] : (*place.list)[place.index];
      if (named && earlier.find('<') == std::string::npos) earlier = std::string(entry);
    }
    *list = std::move(kept);
  }
}

std::string prefixed(std::string_view subject, Mode mode) {
  subject = trim(subject);
  if (mode == Mode::Forward) {
    if (starts_with_nocase(subject, "fwd:") || starts_with_nocase(subject, "fw:")) return std::string(subject);
    return "Fwd: " + std::string(subject);
  }
  if (starts_with_nocase(subject, "re:")) return std::string(subject);
  return "Re: " + std::string(subject);
}

std::optional<std::string> bare_id(std::string_view mid) {
  mid = trim(mid);
  if (mid.size() >= 2 && mid.front() == '<' && mid.back() == '>') mid = mid.substr(1, mid.size() - 2);
  if (mid.empty() || mid.size() > 254 || mid.find('@') == std::string_view::npos) return std::nullopt;
  for (char c : mid) {
    if (c < '!' || c > '~' || c == '"' || c == '<' || c == '>' || c == '\\') return std::nullopt;
  }
  return std::string(mid);
}

std::string rfc5322_date(std::int64_t ms, std::int32_t offset) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  const std::time_t local = static_cast<std::time_t>(secs + offset);
  std::tm tm{};
  ::gmtime_r(&local, &tm);
  const int off_min = offset / 60;
  const int abs_min = off_min < 0 ? -off_min : off_min;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d %c%02d%02d", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+',
                abs_min / 60, abs_min % 60);
  return buf;
}

std::optional<Draft> make_draft_at(std::string_view account, const std::vector<std::string>& own, Mode mode,
                                   const std::optional<Origin>& parent, std::int32_t offset) {
  Draft d;
  d.id = new_id();
  d.account = std::string(account);
  d.mode = mode;
  d.revision = 1;
  if (mode == Mode::New) {
    if (parent) return std::nullopt;
    return d;
  }
  if (!parent) return std::nullopt;
  const Origin& p = *parent;
  d.thread = p.conversation;
  d.parent_id = bare_id(p.mid);
  if (d.parent_id) {
    for (const auto& r : p.refs) {
      auto id = bare_id(r);
      if (id && std::ranges::find(d.refs, *id) == d.refs.end()) d.refs.push_back(std::move(*id));
    }
    if (std::ranges::find(d.refs, *d.parent_id) == d.refs.end()) d.refs.push_back(*d.parent_id);
    if (d.refs.size() > kRefsLimit) {
      d.refs.erase(d.refs.begin() + 1, d.refs.end() - static_cast<std::ptrdiff_t>(kRefsLimit - 1));
    }
  }
  d.fields.subject = prefixed(p.subject, mode);

  const bool reply = mode != Mode::Forward;
  if (reply) {
    std::set<std::string> own_set;
    for (const auto& a : own)
      if (auto e = email_of(a)) own_set.insert(*e);
    for (const auto& a : p.delivery_addresses)
      if (auto e = email_of(a)) own_set.insert(*e);
    std::set<std::string> seen = own_set;
    const auto from_addr = email_of(p.from);
    if (from_addr && own_set.contains(*from_addr)) {
      for (const auto& t : p.to) add_recipient(d.fields.to, seen, t);
      if (d.fields.to.empty()) {
        auto first = std::ranges::find_if(p.to, [](const auto& t) { return email_of(t).has_value(); });
        if (first == p.to.end() || email_of(*first) != from_addr) {
          d.fields.to.push_back(p.from);
        } else {
          d.fields.to.push_back(*first);
        }
      }
    } else if (!p.reply_to.empty()) {
      for (const auto& r : p.reply_to) {
        auto r_addr = email_of(r);
        add_recipient(d.fields.to, seen, r_addr && from_addr && r_addr == from_addr ? p.from : r);
      }
    } else {
      add_recipient(d.fields.to, seen, p.from);
    }
    if (mode == Mode::ReplyAll) {
      for (const auto& t : p.to) add_recipient(d.fields.to, seen, t);
      for (const auto& c : p.cc) add_recipient(d.fields.cc, seen, c);
    }
  }

  std::optional<std::string> date;
  if (p.date_ms) date = rfc5322_date(*p.date_ms, offset);
  std::string built = "\n\n";
  if (reply) {
    if (date) built += "On " + *date + ", ";
    built += p.from + " wrote:\n";
  } else {
    built += "---------- Forwarded message ----------\n";
    built += "From: " + p.from + "\n";
    if (date) built += "Date: " + *date + "\n";
    built += "Subject: " + p.subject + "\n";
    const auto joined = [](const std::vector<std::string>& list) {
      std::string out;
      for (const auto& e : list) {
        if (!out.empty()) out += ", ";
        out += e;
      }
      return out;
    };
    if (!p.to.empty()) built += "To: " + joined(p.to) + "\n";
    if (!p.cc.empty()) built += "Cc: " + joined(p.cc) + "\n";
    built += "\n";
  }
  std::string_view text = p.text;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (built.size() + line.size() > kQuoteLimit) {
      built += reply ? "> [\u2026]\n" : "[\u2026]\n";
      break;
    }
    if (reply) built += line.starts_with('>') ? ">" : "> ";
    built += line;
    built += '\n';
  }
  d.quote = built.substr(2);
  d.fields.body = std::move(built);
  normalize_recipients(d.fields);
  return d;
}

}  // namespace orvel_mail
