#include "source_gmail/answers_records.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace source_gmail {

using orvel_core::json::Value;

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "+"? digits, within 64 bits.
std::optional<uint64_t> unsigned_text(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

bool well_formed(const Value* v) {
  return v != nullptr && v->is_string() && valid(v->as_string());
}

// Label ids when every item is a well-formed id; else none.
std::optional<std::vector<std::string>> id_list(const Value* v) {
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v->as_array().size());
  for (const Value& item : v->as_array()) {
    if (!well_formed(&item)) return std::nullopt;
    out.emplace_back(item.as_string());
  }
  return out;
}

}  // namespace

void left_out(std::string_view kind) {
  if (std::getenv("ORVEL_LOG") == nullptr) return;
  std::string line = "source-gmail: a ";
  line += kind;
  line += " of the wrong shape left out\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

orvel_core::Result<std::string_view, orvel_source::SourceError> valid(std::string_view text) {
  bool ok = !text.empty() && text.size() <= 512;
  for (char c : text) {
    if (!ok) break;
    ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
  }
  if (!ok) return orvel_core::Err(orvel_source::SourceError::Protocol{});
  return text;
}

orvel_core::Result<std::string, std::string_view> text_or_number(const Value& v) {
  if (v.is_string() && all_digits(v.as_string())) return std::string(v.as_string());
  if (v.is_unsigned()) return std::to_string(v.as_unsigned());
  return orvel_core::Err(std::string_view("historyId"));
}

orvel_core::Result<std::optional<uint64_t>, std::string_view> count(const Value& v) {
  if (v.is_null()) return std::optional<uint64_t>();
  if (v.is_unsigned()) return std::optional<uint64_t>(v.as_unsigned());
  if (v.is_string()) {
    if (auto n = unsigned_text(v.as_string())) return std::optional<uint64_t>(*n);
  }
  return orvel_core::Err(std::string_view("messagesTotal"));
}

uint64_t position(const Value& v) {
  if (v.is_unsigned()) return v.as_unsigned();
  if (v.is_string()) return unsigned_text(v.as_string()).value_or(0);
  return 0;
}

namespace {

// "+"? or "-"? then digits, within signed 64 bits.
std::optional<int64_t> signed_text(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMost = uint64_t{1} << 63;
  if (negative) {
    if (n > kMost) return std::nullopt;
    return n == kMost ? INT64_MIN : -static_cast<int64_t>(n);
  }
  if (n >= kMost) return std::nullopt;
  return static_cast<int64_t>(n);
}

// A finite x with -2^63 <= x < 2^63, cut toward zero.
std::optional<int64_t> truncated(double x) {
  if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(x);
}

}  // namespace

orvel_core::Result<std::optional<int64_t>, std::string_view> millis(const Value& v) {
  constexpr std::string_view kBad = "invalid message date";
  using Out = std::optional<int64_t>;
  if (v.is_null()) return Out();
  if (v.is_unsigned()) {
    if (v.as_unsigned() > static_cast<uint64_t>(INT64_MAX)) return orvel_core::Err(kBad);
    return Out(static_cast<int64_t>(v.as_unsigned()));
  }
  if (v.is_signed()) return Out(v.as_signed());
  if (v.is_double()) {
    if (auto n = truncated(v.as_double())) return Out(*n);
    return orvel_core::Err(kBad);
  }
  if (!v.is_string()) return orvel_core::Err(kBad);
  std::string_view text = v.as_string();
  if (auto n = signed_text(text)) return Out(*n);
  size_t point = text.find('.');
  if (point != std::string_view::npos && point + 1 < text.size() &&
      all_digits(text.substr(point + 1))) {
    if (auto n = signed_text(text.substr(0, point))) return Out(*n);
    return orvel_core::Err(kBad);
  }
  if (text.find_first_of("eE") != std::string_view::npos) {
    // The whole text as a decimal floating-point number, nothing left over.
    std::string_view digits = text;
    bool plus = !digits.empty() && digits.front() == '+';
    if (plus) digits.remove_prefix(1);
    double x = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), x);
    if (ec == std::errc() && end == digits.data() + digits.size() &&
        !(plus && (digits.front() == '+' || digits.front() == '-'))) {
      if (auto n = truncated(x)) return Out(*n);
    }
  }
  return orvel_core::Err(kBad);
}

std::vector<Id> listed(const Value& v) {
  std::vector<Id> out;
  if (!v.is_array()) return out;
  for (const Value& entry : v.as_array()) {
    const Value* id = entry.is_object() ? entry.find("id") : nullptr;
    if (!well_formed(id)) {
      left_out("listed message");
      continue;
    }
    const Value* thread = entry.find("threadId");
    Id item;
    item.id = id->as_string();
    item.thread_id = well_formed(thread) ? thread->as_string() : item.id;
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<Event> events(const Value& v) {
  std::vector<Event> out;
  if (!v.is_array()) return out;
  for (const Value& entry : v.as_array()) {
    const Value* message = entry.is_object() ? entry.find("message") : nullptr;
    if (message != nullptr && !message->is_object()) message = nullptr;
    const Value* id = message ? message->find("id") : nullptr;
    if (!well_formed(id)) {
      left_out("history event");
      continue;
    }
    Event e;
    e.message.id = id->as_string();
    if (const Value* t = message->find("threadId"); well_formed(t))
      e.message.thread_id = t->as_string();
    e.message.label_ids = id_list(message->find("labelIds"));
    e.label_ids = id_list(entry.find("labelIds")).value_or(std::vector<std::string>{});
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace source_gmail
