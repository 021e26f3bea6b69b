#include "orvel_server/agents/actions/markdown.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "orvel_core/time.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_server::agents::actions {

namespace {

namespace json = orvel_core::json;

const json::Value* member(const json::Value* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  return value->find(key);
}

std::optional<std::string_view> text(const json::Value* value, std::string_view key) {
  const json::Value* m = member(value, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

const json::Value* list(const json::Value* value, std::string_view key) {
  const json::Value* m = member(value, key);
  return m != nullptr && m->is_array() ? m : nullptr;
}

bool blank(std::string_view s) { return orvel_text::trim_white_space(s).empty(); }

// A whole decimal integer with an optional sign ("+" only when unsigned).
template <class Int>
std::optional<Int> whole(std::string_view s) {
  const bool plus = !s.empty() && s.front() == '+';
  std::string_view digits = plus ? s.substr(1) : s;
  const std::string_view read = digits;
  if (std::is_signed_v<Int> && !plus && !digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  Int n{};
  const auto [end, ec] = std::from_chars(read.data(), read.data() + read.size(), n);
  if (ec != std::errc() || end != read.data() + read.size()) return std::nullopt;
  return n;
}

// The first three pieces of `s` split at `sep`; none when there are fewer.
std::optional<std::array<std::string_view, 3>> three(std::string_view s, char sep) {
  std::array<std::string_view, 3> out;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      if (i < 2) return std::nullopt;
      out[i] = s;
    } else {
      out[i] = s.substr(0, at);
      s.remove_prefix(at + 1);
    }
  }
  return out;
}

// The reading tool's UTC date in the person's own local form; any other
// text as written.
std::string date_text(const orvel_core::time::LocalClock& clock, std::string_view date) {
  if (date.empty() || date.back() != 'Z') return std::string(date);
  const std::string_view rest = date.substr(0, date.size() - 1);
  const std::size_t t = rest.find('T');
  if (t == std::string_view::npos) return std::string(date);
  const auto day = three(rest.substr(0, t), '-');
  const auto time = three(rest.substr(t + 1), ':');
  if (!day || !time) return std::string(date);
  const auto year = whole<std::int64_t>((*day)[0]);
  const auto month = whole<std::uint32_t>((*day)[1]);
  const auto mday = whole<std::uint32_t>((*day)[2]);
  const auto hours = whole<std::int64_t>((*time)[0]);
  const auto minutes = whole<std::int64_t>((*time)[1]);
  const auto seconds = whole<std::int64_t>((*time)[2]);
  if (!year || !month || !mday || !hours || !minutes || !seconds) return std::string(date);
  // Wrapping arithmetic: a date far out of range gives some instant, never a fault.
  auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
  const std::uint64_t s = u(orvel_core::time::days_from_civil(*year, *month, *mday)) * 86400u + u(*hours) * 3600u +
                          u(*minutes) * 60u + u(*seconds);
  return clock.print_date(static_cast<std::int64_t>(s * 1000u));
}

bool hidden(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

std::string body(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  out.resize(orvel_text::trim_white_space_end(out).size());
  return out;
}

void message(std::string& out, const orvel_core::time::LocalClock& clock, const json::Value& m) {
  static const json::Value nobody{json::Object{}};
  const json::Value* from = member(&m, "from");
  if (from == nullptr) from = &nobody;
  out += "**";
  out += who(*from);
  out += "** <";
  out += text(from, "address").value_or("");
  out += "> \u00b7 ";
  out += date_text(clock, text(&m, "date").value_or(""));
  out += '\n';
  if (const json::Value* to = list(&m, "to")) {
    std::string joined;
    bool first = true;
    for (const auto& p : to->as_array()) {
      if (!first) joined += ", ";
      first = false;
      joined += who(p);
    }
    if (!joined.empty()) {
      out += "To: ";
      out += joined;
      out += '\n';
    }
  }
  out += '\n';
  const auto t = text(&m, "text");
  if (t && !t->empty()) out += body(*t);
  else out += "(No text)";
  out += '\n';
  if (const json::Value* files = list(&m, "attachments")) {
    for (const auto& f : files->as_array()) {
      out += "Attachment: ";
      out += file_name(f);
      out += '\n';
    }
  }
  out += '\n';
}

}  // namespace

std::string who(const json::Value& person) {
  const auto name = text(&person, "name");
  if (name && !name->empty()) return std::string(*name);
  return std::string(text(&person, "address").value_or(""));
}

std::string file_name(const json::Value& attachment) {
  const auto name = text(&attachment, "name").value_or("");
  const auto original = text(&attachment, "original_name");
  const std::string_view candidate = original && !blank(*original) ? *original : name;
  std::string kept;
  kept.reserve(candidate.size());
  for (std::size_t i = 0; i < candidate.size();) {
    const auto d = orvel_text::decode(candidate, i);
    if (!hidden(d.c)) kept.append(candidate.substr(i, d.len));
    i += d.len;
  }
  return blank(kept) ? std::string(name) : kept;
}

std::string markdown(const std::vector<json::Value>& conversations) {
  const auto clock = orvel_core::time::LocalClock::now();
  std::string out;
  for (const auto& c : conversations) {
    out += "# ";
    out += text(&c, "subject").value_or("");
    out += "\n\n";
    const json::Value* messages = list(&c, "messages");
    if (messages == nullptr) continue;
    bool first = true;
    for (const auto& m : messages->as_array()) {
      if (!first) out += "---\n\n";
      first = false;
      message(out, clock, m);
    }
  }
  return out;
}

}  // namespace orvel_server::agents::actions
