#include "source_imap/wire/response.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "orvel_text/ascii.hpp"
#include "source_imap/wire/chars.hpp"

namespace source_imap::wire {

namespace {

constexpr std::array<std::string_view, 20> kKnownCodes = {
    "ALERT",          "PARSE",        "READ-ONLY",   "READ-WRITE",     "TRYCREATE",
    "UIDNEXT",        "UIDVALIDITY",  "UNSEEN",      "PERMANENTFLAGS", "CAPABILITY",
    "BADCHARSET",     "HIGHESTMODSEQ", "NOMODSEQ",   "APPENDUID",      "COPYUID",
    "UIDNOTSTICKY",   "CLOSED",       "MODIFIED",    "COMPRESSIONACTIVE", "OVERQUOTA"};

// Codes whose argument is one number; one that does not read is left unrecognised.
constexpr std::array<std::string_view, 4> kNumberCodes = {"UIDNEXT", "UIDVALIDITY", "UNSEEN", "HIGHESTMODSEQ"};

template <class N>
std::optional<N> digits(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  N n{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Recursive descent over one framed response. Every reader returns false
// (or none) on the first byte that does not fit; nothing is thrown.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::size_t pos() const noexcept { return i_; }
  bool at_end() const noexcept { return i_ >= s_.size(); }
  int peek() const noexcept { return at_end() ? -1 : static_cast<unsigned char>(s_[i_]); }
  bool eat(char c) noexcept {
    if (peek() != static_cast<unsigned char>(c)) return false;
    ++i_;
    return true;
  }
  bool sp() noexcept { return eat(' '); }
  bool crlf() noexcept {
    if (i_ + 1 < s_.size() && s_[i_] == '\r' && s_[i_ + 1] == '\n') {
      i_ += 2;
      return true;
    }
    return false;
  }
  // Case-insensitive keyword followed by a non-atom byte.
  bool keyword(std::string_view word) noexcept {
    if (s_.size() - i_ < word.size()) return false;
    if (!orvel_text::ascii_iequals(s_.substr(i_, word.size()), word)) return false;
    const std::size_t after = i_ + word.size();
    if (after < s_.size() && atom_char(static_cast<unsigned char>(s_[after]))) return false;
    i_ = after;
    return true;
  }

  std::string_view run(bool (*ok)(unsigned char)) noexcept {
    const std::size_t start = i_;
    while (!at_end() && ok(static_cast<unsigned char>(s_[i_]))) ++i_;
    return s_.substr(start, i_ - start);
  }

  template <class N>
  std::optional<N> number() noexcept {
    const std::size_t start = i_;
    while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return digits<N>(s_.substr(start, i_ - start));
  }
  std::optional<uint32_t> nz_number() noexcept {
    auto n = number<uint32_t>();
    if (!n || *n == 0) return std::nullopt;
    return n;
  }

  std::optional<std::string> quoted() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (!at_end()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return out;
      if (c == '\\') {
        if (at_end()) return std::nullopt;
        const char e = s_[i_++];
        if (e != '"' && e != '\\') return std::nullopt;
        out.push_back(e);
        continue;
      }
      // Quoted strings carry 7-bit text only.
      if (c == 0 || c == '\r' || c == '\n' || c >= 0x80) return std::nullopt;
      out.push_back(static_cast<char>(c));
    }
    return std::nullopt;
  }

  std::optional<std::string> literal() {
    if (!eat('{')) return std::nullopt;
    auto n = number<uint64_t>();
    if (!n) return std::nullopt;
    eat('+');
    if (!eat('}') || !crlf()) return std::nullopt;
    if (*n > s_.size() - i_) return std::nullopt;
    std::string_view body = s_.substr(i_, static_cast<std::size_t>(*n));
    if (body.find('\0') != std::string_view::npos) return std::nullopt;
    i_ += body.size();
    return std::string(body);
  }

  std::optional<std::string> string() {
    if (peek() == '"') return quoted();
    if (peek() == '{') return literal();
    return std::nullopt;
  }

  // nstring as a Value: NIL or a string.
  std::optional<Value> nstring() {
    if (keyword("NIL")) return Value{};
    auto s = string();
    if (!s) return std::nullopt;
    return Value{Value::Kind::String, std::move(*s), {}};
  }

  std::optional<std::string> astring() {
    if (peek() == '"' || peek() == '{') return string();
    auto a = run(astring_char);
    if (a.empty()) return std::nullopt;
    return std::string(a);
  }

  // A flag: an atom, optionally with a leading backslash ("\Seen"), or "\*".
  std::optional<std::string> flag() {
    const std::size_t start = i_;
    if (eat('\\')) {
      if (eat('*')) return std::string("\\*");
    }
    auto a = run(atom_char);
    if (a.empty()) return std::nullopt;
    return std::string(s_.substr(start, i_ - start));
  }

  // "(" [flag *(SP flag)] ")"
  std::optional<Value> flag_list() {
    if (!eat('(')) return std::nullopt;
    Value list{Value::Kind::List, {}, {}};
    if (eat(')')) return list;
    for (;;) {
      auto f = flag();
      if (!f) return std::nullopt;
      list.items.push_back(Value{Value::Kind::Atom, std::move(*f), {}});
      if (eat(')')) return list;
      if (!sp()) return std::nullopt;
    }
  }

  // Any value, for body structures: no empty lists, strings well formed.
  std::optional<Value> body_value(int depth) {
    if (depth > 100) return std::nullopt;
    if (eat('(')) {
      Value list{Value::Kind::List, {}, {}};
      for (;;) {
        auto v = body_value(depth + 1);
        if (!v) return std::nullopt;
        list.items.push_back(std::move(*v));
        if (eat(')')) return list;
        // Parts of a multipart follow each other without a space.
        if (!sp() && peek() != '(') return std::nullopt;
      }
    }
    if (peek() == '"' || peek() == '{') {
      auto s = string();
      if (!s) return std::nullopt;
      return Value{Value::Kind::String, std::move(*s), {}};
    }
    if (keyword("NIL")) return Value{};
    if (peek() >= '0' && peek() <= '9') {
      const std::size_t start = i_;
      if (!number<uint64_t>()) return std::nullopt;
      return Value{Value::Kind::Number, std::string(s_.substr(start, i_ - start)), {}};
    }
    auto a = run(atom_char);
    if (a.empty()) return std::nullopt;
    return Value{Value::Kind::Atom, std::string(a), {}};
  }

  // address = "(" nstring SP nstring SP nstring SP nstring ")"
  std::optional<Value> address() {
    if (!eat('(')) return std::nullopt;
    Value a{Value::Kind::List, {}, {}};
    for (int k = 0; k < 4; ++k) {
      if (k > 0 && !sp()) return std::nullopt;
      auto v = nstring();
      if (!v) return std::nullopt;
      a.items.push_back(std::move(*v));
    }
    if (!eat(')')) return std::nullopt;
    return a;
  }
  // "(" 1*address ")" / NIL
  std::optional<Value> address_list() {
    if (keyword("NIL")) return Value{};
    if (!eat('(')) return std::nullopt;
    Value list{Value::Kind::List, {}, {}};
    do {
      auto a = address();
      if (!a) return std::nullopt;
      list.items.push_back(std::move(*a));
      sp();  // some servers put a space between addresses
    } while (peek() == '(');
    if (!eat(')')) return std::nullopt;
    return list;
  }

  std::optional<Value> envelope() {
    if (!eat('(')) return std::nullopt;
    Value env{Value::Kind::List, {}, {}};
    for (int k = 0; k < 10; ++k) {
      if (k > 0 && !sp()) return std::nullopt;
      std::optional<Value> v = (k >= 2 && k <= 7) ? address_list() : nstring();
      if (!v) return std::nullopt;
      env.items.push_back(std::move(*v));
    }
    if (!eat(')')) return std::nullopt;
    return env;
  }

  // date-time = DQUOTE date-day-fixed "-" date-month "-" date-year SP time SP zone DQUOTE
  std::optional<Value> date_time() {
    auto q = quoted();
    if (!q || q->size() != 26) return std::nullopt;
    const std::string& d = *q;
    auto digit = [&](std::size_t k) { return d[k] >= '0' && d[k] <= '9'; };
    static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    bool month = false;
    for (auto m : months) month = month || orvel_text::ascii_iequals(std::string_view(d).substr(3, 3), m);
    const bool ok = (d[0] == ' ' || digit(0)) && digit(1) && d[2] == '-' && month && d[6] == '-' && digit(7) &&
                    digit(8) && digit(9) && digit(10) && d[11] == ' ' && digit(12) && digit(13) && d[14] == ':' &&
                    digit(15) && digit(16) && d[17] == ':' && digit(18) && digit(19) && d[20] == ' ' &&
                    (d[21] == '+' || d[21] == '-') && digit(22) && digit(23) && digit(24) && digit(25);
    if (!ok) return std::nullopt;
    return Value{Value::Kind::String, d, {}};
  }

  std::optional<FetchItem> fetch_item() {
    const std::size_t start = i_;
    while (!at_end() && (atom_char(static_cast<unsigned char>(s_[i_])) && s_[i_] != '[')) ++i_;
    std::string name = upper(s_.substr(start, i_ - start));
    FetchItem item;
    auto simple = [&](std::optional<Value> v) -> std::optional<FetchItem> {
      if (!v) return std::nullopt;
      item.name = std::move(name);
      item.value = std::move(*v);
      return std::move(item);
    };
    if (peek() == '[') {
      if (name != "BODY" && name != "BINARY") return std::nullopt;
      const std::size_t open = i_;
      while (!at_end() && s_[i_] != ']' && s_[i_] != '\r' && s_[i_] != '\n') ++i_;
      if (!eat(']')) return std::nullopt;
      name += upper(s_.substr(open, i_ - open));
      if (eat('<')) {
        item.origin = number<uint32_t>();
        if (!item.origin || !eat('>')) return std::nullopt;
      }
      if (!sp()) return std::nullopt;
      return simple(nstring());
    }
    if (!sp()) return std::nullopt;
    if (name == "UID") {
      auto n = nz_number();
      if (!n) return std::nullopt;
      return simple(Value{Value::Kind::Number, std::to_string(*n), {}});
    }
    if (name == "RFC822.SIZE") {
      auto n = number<uint32_t>();
      if (!n) return std::nullopt;
      return simple(Value{Value::Kind::Number, std::to_string(*n), {}});
    }
    if (name == "FLAGS") return simple(flag_list());
    if (name == "INTERNALDATE") return simple(date_time());
    if (name == "ENVELOPE") return simple(envelope());
    if (name == "BODY" || name == "BODYSTRUCTURE") {
      if (peek() != '(') return std::nullopt;
      return simple(body_value(0));
    }
    if (name == "RFC822" || name == "RFC822.HEADER" || name == "RFC822.TEXT") return simple(nstring());
    if (name == "MODSEQ") {
      if (!eat('(')) return std::nullopt;
      auto n = number<uint64_t>();
      if (!n || !eat(')')) return std::nullopt;
      return simple(Value{Value::Kind::List, {}, {Value{Value::Kind::Number, std::to_string(*n), {}}}});
    }
    return std::nullopt;  // an extension item the codec does not know
  }

  // resp-text = ["[" resp-text-code "]" SP] text, text at least one byte.
  bool resp_text(Status& st) {
    if (eat('[')) {
      const std::size_t open = i_;
      while (!at_end() && s_[i_] != ']' && s_[i_] != '\r' && s_[i_] != '\n') ++i_;
      if (!eat(']')) return false;
      Code code;
      code.text = std::string(s_.substr(open, i_ - 1 - open));
      const std::size_t space = code.text.find(' ');
      code.name = upper(std::string_view(code.text).substr(0, space));
      for (auto k : kKnownCodes) code.known = code.known || code.name == k;
      for (auto k : kNumberCodes) {
        if (code.name == k && !code.number()) code.known = false;
      }
      if (code.name.empty()) return false;
      st.code = std::move(code);
      if (!sp()) return false;
    }
    const std::size_t start = i_;
    while (!at_end() && s_[i_] != '\r' && s_[i_] != '\n' && s_[i_] != '\0') ++i_;
    if (i_ == start) return false;
    st.text = std::string(s_.substr(start, i_ - start));
    return true;
  }

  std::optional<StatusKind> status_word(bool tagged) {
    if (keyword("OK")) return StatusKind::Ok;
    if (keyword("NO")) return StatusKind::No;
    if (keyword("BAD")) return StatusKind::Bad;
    if (!tagged && keyword("BYE")) return StatusKind::Bye;
    if (!tagged && keyword("PREAUTH")) return StatusKind::Preauth;
    return std::nullopt;
  }

  std::optional<Response> untagged_data() {
    Data d;
    if (peek() >= '0' && peek() <= '9') {
      auto n = number<uint32_t>();
      if (!n || !sp()) return std::nullopt;
      d.number = *n;
      if (keyword("EXISTS")) d.kind = Data::Kind::Exists;
      else if (keyword("RECENT")) d.kind = Data::Kind::Recent;
      else if (keyword("EXPUNGE")) d.kind = Data::Kind::Expunge;
      else if (keyword("FETCH")) {
        d.kind = Data::Kind::Fetch;
        if (d.number == 0 || !sp() || !eat('(')) return std::nullopt;
        for (;;) {
          auto item = fetch_item();
          if (!item) return std::nullopt;
          d.items.push_back(std::move(*item));
          if (eat(')')) break;
          if (!sp()) return std::nullopt;
        }
      } else {
        return std::nullopt;
      }
      return d;
    }
    const bool capability = keyword("CAPABILITY");
    if (capability || keyword("ENABLED")) {
      d.kind = capability ? Data::Kind::Capability : Data::Kind::Enabled;
      while (sp()) {
        auto a = run(astring_char);
        if (a.empty()) return std::nullopt;
        d.values.push_back(Value{Value::Kind::Atom, std::string(a), {}});
      }
      if (d.kind == Data::Kind::Capability && d.values.empty()) return std::nullopt;
      return d;
    }
    if (keyword("FLAGS")) {
      d.kind = Data::Kind::Flags;
      if (!sp()) return std::nullopt;
      auto f = flag_list();
      if (!f) return std::nullopt;
      d.values.push_back(std::move(*f));
      return d;
    }
    const bool lsub = keyword("LSUB");
    if (lsub || keyword("LIST")) {
      d.kind = lsub ? Data::Kind::Lsub : Data::Kind::List;
      if (!sp()) return std::nullopt;
      auto attrs = flag_list();
      if (!attrs || !sp()) return std::nullopt;
      d.values.push_back(std::move(*attrs));
      if (keyword("NIL")) {
        d.values.push_back(Value{});
      } else {
        auto q = quoted();
        if (!q || q->size() != 1) return std::nullopt;
        d.values.push_back(Value{Value::Kind::String, std::move(*q), {}});
      }
      if (!sp()) return std::nullopt;
      auto name = astring();
      if (!name) return std::nullopt;
      d.values.push_back(Value{Value::Kind::String, std::move(*name), {}});
      if (sp()) {  // extended data
        auto ext = body_value(0);
        if (!ext) return std::nullopt;
        d.values.push_back(std::move(*ext));
      }
      return d;
    }
    if (keyword("STATUS")) {
      d.kind = Data::Kind::Status;
      if (!sp()) return std::nullopt;
      auto name = astring();
      if (!name || !sp() || !eat('(')) return std::nullopt;
      d.values.push_back(Value{Value::Kind::String, std::move(*name), {}});
      Value list{Value::Kind::List, {}, {}};
      if (!eat(')')) {
        for (;;) {
          auto att = run(atom_char);
          if (att.empty() || !sp()) return std::nullopt;
          const std::size_t at = i_;
          if (!number<uint64_t>()) return std::nullopt;
          list.items.push_back(Value{Value::Kind::Atom, upper(att), {}});
          list.items.push_back(Value{Value::Kind::Number, std::string(s_.substr(at, i_ - at)), {}});
          if (eat(')')) break;
          if (!sp()) return std::nullopt;
        }
      }
      d.values.push_back(std::move(list));
      return d;
    }
    if (keyword("SEARCH")) {
      d.kind = Data::Kind::Search;
      while (sp()) {
        if (eat('(')) {
          if (!keyword("MODSEQ") || !sp()) return std::nullopt;
          d.modseq = number<uint64_t>();
          if (!d.modseq || !eat(')')) return std::nullopt;
          break;
        }
        auto n = nz_number();
        if (!n) return std::nullopt;
        d.uids.push_back(*n);
      }
      return d;
    }
    return std::nullopt;
  }

  std::optional<Response> response() {
    if (eat('+')) {
      Continue c;
      if (sp()) {
        const std::size_t start = i_;
        while (!at_end() && s_[i_] != '\r' && s_[i_] != '\n') ++i_;
        c.text = std::string(s_.substr(start, i_ - start));
      }
      if (!crlf()) return std::nullopt;
      return c;
    }
    std::optional<std::string> tag;
    if (eat('*')) {
      if (!sp()) return std::nullopt;
    } else {
      auto t = run(tag_char);
      if (t.empty() || !sp()) return std::nullopt;
      tag = std::string(t);
    }
    if (auto kind = status_word(tag.has_value())) {
      Status st;
      st.tag = std::move(tag);
      st.kind = *kind;
      if (!sp() || !resp_text(st) || !crlf()) return std::nullopt;
      return st;
    }
    if (tag) return std::nullopt;
    auto d = untagged_data();
    if (!d || !crlf()) return std::nullopt;
    return d;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<uint64_t> Code::number() const {
  const std::size_t space = text.find(' ');
  if (space == std::string::npos) return std::nullopt;
  return digits<uint64_t>(std::string_view(text).substr(space + 1));
}

std::optional<std::size_t> frame(std::string_view bytes, uint64_t& announced, FrameScan* scan) noexcept {
  std::size_t at = scan ? std::min(scan->line, bytes.size()) : 0;
  std::size_t search = scan ? std::max(at, std::min(scan->searched, bytes.size())) : 0;
  for (;;) {
    const std::size_t lf = bytes.find('\n', search);
    if (lf == std::string_view::npos) {
      announced = bytes.size();
      if (scan) *scan = {at, bytes.size()};
      return std::nullopt;
    }
    std::size_t end = lf + 1;
    // A line ending in "{N}" or "{N+}" before its CRLF announces N bytes.
    std::string_view line = bytes.substr(at, lf - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.back() == '}') {
      const std::size_t open = line.rfind('{');
      if (open != std::string_view::npos) {
        std::string_view n = line.substr(open + 1, line.size() - open - 2);
        if (!n.empty() && n.back() == '+') n.remove_suffix(1);
        if (auto length = digits<uint64_t>(n)) {
          const uint64_t room = std::numeric_limits<uint64_t>::max() - end;
          announced = *length > room ? std::numeric_limits<uint64_t>::max() : end + *length;
          if (*length > bytes.size() - end) {
            if (scan) *scan = {at, at};
            return std::nullopt;
          }
          at = end + static_cast<std::size_t>(*length);
          search = at;
          continue;
        }
      }
    }
    announced = end;
    if (scan) *scan = {};
    return end;
  }
}

std::optional<Response> decode(std::string_view bytes, std::size_t& used) {
  uint64_t announced = 0;
  auto length = frame(bytes, announced);
  if (!length) return std::nullopt;
  Parser p(bytes.substr(0, *length));
  auto r = p.response();
  if (!r || p.pos() != *length) return std::nullopt;
  used = *length;
  return r;
}

std::optional<Response> decode_whole(std::string_view bytes) {
  std::size_t used = 0;
  auto r = decode(bytes, used);
  if (!r || used != bytes.size()) return std::nullopt;
  return r;
}

}  // namespace source_imap::wire
