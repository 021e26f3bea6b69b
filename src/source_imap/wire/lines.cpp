#include "source_imap/wire/lines.hpp"

#include <algorithm>

#include "orvel_text/ascii.hpp"
#include "orvel_text/utf8.hpp"
#include "source_imap/wire/repair.hpp"

namespace source_imap::wire {

namespace {

constexpr std::size_t kEsearchLimit = 4096;
constexpr uint64_t kInventoryUids = 100000;
constexpr std::size_t kFetchWindow = 32;
constexpr std::size_t kNameWindow = 64;
constexpr std::size_t kItemLimit = 64;

using orvel_text::ascii_iequals;

std::string_view skip_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && ascii_space(s[i])) ++i;
  return s.substr(i);
}

Data search_data(std::vector<uint32_t> uids) {
  Data d;
  d.kind = Data::Kind::Search;
  d.uids = std::move(uids);
  return d;
}

// The first `keep` members of a sequence set without "*", in written order.
bool sequence_members(std::string_view set, std::size_t keep, std::vector<uint32_t>& out) {
  if (set.empty()) return false;
  std::size_t i = 0;
  while (i <= set.size()) {
    const std::size_t comma = std::min(set.find(',', i), set.size());
    const std::string_view piece = set.substr(i, comma - i);
    const std::size_t colon = piece.find(':');
    auto a = read_decimal<uint32_t>(piece.substr(0, colon));
    auto b = colon == std::string_view::npos ? a : read_decimal<uint32_t>(piece.substr(colon + 1));
    if (!a || !b || *a == 0 || *b == 0) return false;
    const int64_t step = *a <= *b ? 1 : -1;
    for (int64_t v = *a; out.size() < keep; v += step) {
      out.push_back(static_cast<uint32_t>(v));
      if (v == static_cast<int64_t>(*b)) break;
    }
    i = comma + 1;
  }
  return true;
}

std::string_view problem_word(std::string_view name) {
  if (ascii_iequals(name, "UID")) return "UID";
  if (ascii_iequals(name, "FLAGS")) return "flags";
  if (ascii_iequals(name, "MODSEQ")) return "modseq";
  if (ascii_iequals(name, "ENVELOPE")) return "address list";
  if (ascii_iequals(name, "RFC822.SIZE")) return "size";
  if (ascii_iequals(name, "INTERNALDATE")) return "date";
  if (ascii_iequals(name, "BODYSTRUCTURE")) return "body structure";
  if (name.size() >= 5 && starts_with_nocase(name, "BODY[")) return "literal";
  return "extension";
}

// "()" outside strings and literals made NIL; none when the walk meets a
// broken string or replaces nothing.
std::optional<std::string> nil_for_empty_lists(std::string_view item) {
  // Filled from the first "()" on; `copied` is how much of `item` it holds.
  std::string out;
  std::size_t copied = 0;
  bool replaced = false;
  std::size_t i = 0;
  while (i < item.size()) {
    const char c = item[i];
    if (c == '"' || c == '{') {
      const Scan s = string_end(item, item.size(), i);
      if (!s.complete) return std::nullopt;
      i = s.end;
    } else if (c == '(' && i + 1 < item.size() && item[i + 1] == ')') {
      out.append(item.substr(copied, i - copied));
      out += "NIL";
      replaced = true;
      i += 2;
      copied = i;
    } else {
      ++i;
    }
  }
  if (!replaced) return std::nullopt;
  out.append(item.substr(copied));
  return out;
}

// A label element of X-GM-LABELS as text; none when it cannot be one.
std::optional<std::string> label_text(std::string_view e) {
  std::string out;
  if (e.size() >= 2 && e.front() == '"' && e.back() == '"') {
    const std::string_view inner = e.substr(1, e.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\') {
        if (++i >= inner.size()) return std::nullopt;
      }
      out.push_back(inner[i]);
    }
  } else if (!e.empty() && e.front() == '{') {
    const std::size_t lf = e.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;
    out = std::string(e.substr(lf + 1));
  } else {
    out = std::string(e);
  }
  if (!orvel_text::valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> labels_of(std::string_view value) {
  if (value.size() < 2 || value.front() != '(' || value.back() != ')') return std::nullopt;
  std::string_view inner = value.substr(1, value.size() - 2);
  std::vector<std::string> labels;
  while (!inner.empty()) {
    const Scan s = value_end(inner, inner.size());
    if (!s.complete) return std::nullopt;
    auto label = label_text(inner.substr(0, s.end));
    if (!label) return std::nullopt;
    labels.push_back(std::move(*label));
    inner.remove_prefix(s.end);
    if (inner.empty()) break;
    if (inner.front() != ' ' || inner.size() == 1) return std::nullopt;
    inner.remove_prefix(1);
  }
  return labels;
}

}  // namespace

std::optional<Data> esearch_uids(std::string_view raw) {
  if (raw.size() > kEsearchLimit || !orvel_text::valid_utf8(raw)) return std::nullopt;
  const std::vector<std::string_view> t = words_of(raw);
  if (t.size() < 2 || t[0] != "*" || !ascii_iequals(t[1], "ESEARCH")) return std::nullopt;
  std::size_t k = 2;
  if (k == t.size()) return search_data({});
  if (ascii_iequals(t[k], "(TAG")) {
    ++k;
    if (k == t.size() || t[k] != "\"G\")") return std::nullopt;
    ++k;
    if (k == t.size()) return search_data({});
  }
  if (!ascii_iequals(t[k], "UID")) return std::nullopt;
  ++k;
  std::vector<uint32_t> uids;
  bool all = false;
  bool min_max = false;
  std::optional<uint32_t> count;
  for (; k < t.size(); k += 2) {
    if (k + 1 >= t.size()) return std::nullopt;
    const std::string_view key = t[k];
    const std::string_view value = t[k + 1];
    if (ascii_iequals(key, "ALL")) {
      if (all || value.find('*') != std::string_view::npos) return std::nullopt;
      all = true;
      if (!sequence_members(value, 3, uids)) return std::nullopt;
    } else if (ascii_iequals(key, "MIN") || ascii_iequals(key, "MAX")) {
      auto n = read_decimal<uint32_t>(value, true);
      if (!n || *n == 0) return std::nullopt;
      min_max = true;
    } else if (ascii_iequals(key, "COUNT")) {
      if (count) return std::nullopt;
      count = read_decimal<uint32_t>(value, true);
      if (!count) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (count && std::min<uint32_t>(*count, 3) != uids.size()) return std::nullopt;
  if (min_max && uids.empty()) return std::nullopt;
  return search_data(std::move(uids));
}

std::optional<Data> inventory_esearch(std::string_view raw) {
  if (raw.size() < 3 || raw.substr(raw.size() - 2) != "\r\n") return std::nullopt;
  std::string_view s = raw.substr(0, raw.size() - 2);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  if (s.size() < 9 || s.substr(0, 2) != "* " || !starts_with_nocase(s.substr(2), "ESEARCH")) return std::nullopt;
  s.remove_prefix(9);
  if (!s.empty() && s.front() != ' ') return std::nullopt;
  s = skip_space(s);
  if (s.empty()) return search_data({});
  if (s.size() > 4 && starts_with_nocase(s, "(TAG ")) {
    s.remove_prefix(5);
    if (s.substr(0, 3) == "\"G\"") {
      s.remove_prefix(3);
    } else if (s.substr(0, 6) == "{1}\r\nG") {
      s.remove_prefix(6);
    } else if (s.substr(0, 2) == "G)") {
      s.remove_prefix(1);
    } else {
      return std::nullopt;
    }
    if (s.empty() || s.front() != ')') return std::nullopt;
    s.remove_prefix(1);
    if (s.empty()) return search_data({});
    if (s.front() != ' ') return std::nullopt;
    s = skip_space(s.substr(1));
    if (s.empty()) return search_data({});
  }
  const std::size_t space = std::min(s.find(' '), s.size());
  if (!ascii_iequals(s.substr(0, space), "UID")) return std::nullopt;
  s.remove_prefix(space);
  std::vector<uint32_t> uids;
  std::optional<uint64_t> count;
  bool min_max = false;
  while (!s.empty()) {
    if (s.front() != ' ') return std::nullopt;
    s = skip_space(s.substr(1));
    const std::size_t key_end = s.find(' ');
    if (key_end == std::string_view::npos || key_end == 0) return std::nullopt;
    const std::string_view key = s.substr(0, key_end);
    s = skip_space(s.substr(key_end + 1));
    const Scan v = value_end(s, s.size());
    if (!v.complete) return std::nullopt;
    const std::string_view value = s.substr(0, v.end);
    s.remove_prefix(v.end);
    if (ascii_iequals(key, "ALL")) {
      if (!orvel_text::valid_utf8(value)) return std::nullopt;
      std::size_t i = 0;
      while (i <= value.size()) {
        const std::size_t comma = std::min(value.find(',', i), value.size());
        const std::string_view piece = value.substr(i, comma - i);
        const std::size_t colon = piece.find(':');
        auto a = read_decimal<uint32_t>(piece.substr(0, colon), true);
        auto b = colon == std::string_view::npos ? a : read_decimal<uint32_t>(piece.substr(colon + 1), true);
        if (!a || !b) return std::nullopt;
        const uint32_t lo = std::min(*a, *b);
        const uint32_t hi = std::max(*a, *b);
        if (lo == 0) return std::nullopt;
        if (static_cast<uint64_t>(hi - lo) >= kInventoryUids - uids.size()) return std::nullopt;
        for (uint64_t u = lo; u <= hi; ++u) uids.push_back(static_cast<uint32_t>(u));
        i = comma + 1;
      }
    } else if (ascii_iequals(key, "COUNT")) {
      count = read_decimal<uint64_t>(value, true);
      if (!count) return std::nullopt;
    } else if (ascii_iequals(key, "MIN") || ascii_iequals(key, "MAX")) {
      min_max = true;
    }
  }
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  if (count && *count != uids.size()) return std::nullopt;
  if (min_max && uids.empty()) return std::nullopt;
  return search_data(std::move(uids));
}

std::optional<Data> decode_item(std::string_view raw, std::size_t prefix, std::string_view item) {
  std::string line(raw.substr(0, prefix));
  line.append(item);
  line += ")\r\n";
  auto r = decode_whole(line);
  if (!r) return std::nullopt;
  auto* d = std::get_if<Data>(&*r);
  if (d == nullptr || d->kind != Data::Kind::Fetch) return std::nullopt;
  return std::move(*d);
}

InventoryFetch inventory_fetch(std::string_view raw) {
  const std::size_t p = raw.substr(0, kFetchWindow).find('(');
  if (p == std::string_view::npos || p == 0 || raw.substr(0, 2) != "* " || p < 7 ||
      !ascii_iequals(raw.substr(p - 7, 8), " FETCH (")) {
    return {};
  }
  const std::size_t prefix = p + 1;
  std::optional<std::string_view> problem;
  auto stop = [&](std::string_view fallback) {
    return InventoryFetch{std::nullopt, problem ? problem : std::optional<std::string_view>(fallback)};
  };
  Data result;
  result.kind = Data::Kind::Fetch;
  bool any = false;
  std::string_view rest = raw.substr(prefix);
  for (std::size_t count = 0;;) {
    if (rest == ")\r\n") break;
    if (rest.empty()) return stop("fetch items");
    const std::size_t space = rest.substr(0, kNameWindow).find(' ');
    if (space == std::string_view::npos) return stop("fetch items");
    const std::string_view word = problem_word(rest.substr(0, space));
    const std::string_view after = rest.substr(space + 1);
    const Scan v = value_end(after, after.size());
    if (v.end == 0 || !v.complete) return stop(word);
    const std::string_view value = after.substr(0, v.end);
    const std::string_view item = rest.substr(0, space + 1 + v.end);

    std::optional<Data> decoded = decode_item(raw, prefix, item);
    if (!decoded && word == "literal" && value.front() == '{' && item.find('\0') != std::string_view::npos) {
      std::string patched(item);
      std::replace(patched.begin(), patched.end(), '\0', ' ');
      decoded = decode_item(raw, prefix, patched);
    } else if (!decoded && (word == "address list" || word == "body structure")) {
      if (auto patched = nil_for_empty_lists(item)) {
        decoded = decode_item(raw, prefix, *patched);
      } else if (auto requoted = requote(item)) {
        decoded = decode_item(raw, prefix, *requoted);
      }
    }
    if (decoded) {
      any = true;
      result.number = decoded->number;
      for (FetchItem& f : decoded->items) result.items.push_back(std::move(f));
    } else if (!problem) {
      problem = word;
    }

    rest = after.substr(v.end);
    if (++count == kItemLimit) return stop("fetch items");
    if (rest.empty()) return stop("fetch items");
    if (rest == ")\r\n") break;
    if (rest.front() != ' ') return stop("fetch items");
    rest.remove_prefix(1);
  }
  if (!any) return {std::nullopt, problem};
  return {std::move(result), problem};
}

std::optional<GmailMessage> gmail_fetch(std::string_view raw) {
  const std::size_t p = raw.substr(0, kFetchWindow).find('(');
  if (p == std::string_view::npos || p < 7 || !ascii_iequals(raw.substr(p - 7, 7), " FETCH ")) return std::nullopt;
  if (raw.size() - (p + 1) < 3 || raw.substr(raw.size() - 3) != ")\r\n") return std::nullopt;
  std::string_view items = raw.substr(p + 1, raw.size() - 3 - (p + 1));
  std::optional<uint32_t> uid;
  std::optional<std::string_view> flags;
  std::optional<uint64_t> msgid;
  std::optional<uint64_t> thrid;
  std::optional<std::vector<std::string>> labels;
  while (!items.empty()) {
    const std::size_t space = items.substr(0, kNameWindow).find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view name = items.substr(0, space);
    const std::string_view after = items.substr(space + 1);
    const Scan v = value_end(after, after.size());
    if (v.end == 0 || !v.complete) return std::nullopt;
    const std::string_view value = after.substr(0, v.end);
    if (ascii_iequals(name, "UID")) {
      auto n = read_decimal<uint64_t>(value, true);
      if (!n || *n == 0) return std::nullopt;
      uid = *n <= UINT32_MAX ? std::optional<uint32_t>(static_cast<uint32_t>(*n)) : std::nullopt;
    } else if (ascii_iequals(name, "FLAGS")) {
      if (value.size() < 2 || value.front() != '(' || value.back() != ')') return std::nullopt;
      flags = value.substr(1, value.size() - 2);
    } else if (ascii_iequals(name, "X-GM-MSGID") || ascii_iequals(name, "X-GM-THRID")) {
      auto n = read_decimal<uint64_t>(value, true);
      std::optional<uint64_t> id = (n && *n != 0) ? n : std::nullopt;
      (ascii_iequals(name, "X-GM-MSGID") ? msgid : thrid) = id;
    } else if (ascii_iequals(name, "X-GM-LABELS")) {
      labels = labels_of(value);
    }
    items = after.substr(v.end);
    if (items.empty()) break;
    if (items.front() != ' ' || items.size() == 1) return std::nullopt;
    items.remove_prefix(1);
  }
  if (!uid || !flags || !msgid || !thrid || !labels) return std::nullopt;
  GmailMessage m;
  m.uid = *uid;
  m.msgid = *msgid;
  m.thrid = *thrid;
  m.labels = std::move(*labels);
  m.unread = true;
  std::string_view f = *flags;
  for (std::size_t i = 0; i <= f.size();) {
    const std::size_t sp = std::min(f.find(' ', i), f.size());
    const std::string_view w = f.substr(i, sp - i);
    if (ascii_iequals(w, "\\Seen")) m.unread = false;
    if (ascii_iequals(w, "\\Flagged")) m.flagged = true;
    i = sp + 1;
  }
  return m;
}

}  // namespace source_imap::wire
