#include "source_imap/wire/response.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "orvel_text/ascii.hpp"
#include "source_imap/wire/chars.hpp"
#include "source_imap/wire/decimal.hpp"
#include "source_imap/wire/framed.hpp"

namespace source_imap::wire {

namespace {

constexpr std::array<std::string_view, 20> kKnownCodes = {
    "ALERT",          "PARSE",        "READ-ONLY",   "READ-WRITE",     "TRYCREATE",
    "UIDNEXT",        "UIDVALIDITY",  "UNSEEN",      "PERMANENTFLAGS", "CAPABILITY",
    "BADCHARSET",     "HIGHESTMODSEQ", "NOMODSEQ",   "APPENDUID",      "COPYUID",
    "UIDNOTSTICKY",   "CLOSED",       "MODIFIED",    "COMPRESSIONACTIVE", "OVERQUOTA"};

// Codes whose argument is one number; one that does not read is left unrecognised.
constexpr std::array<std::string_view, 4> kNumberCodes = {"UIDNEXT", "UIDVALIDITY", "UNSEEN", "HIGHESTMODSEQ"};

unsigned char byte(char c) noexcept { return static_cast<unsigned char>(c); }

void append_upper(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  out.append(s);
  char* p = out.data() + at;
  std::size_t k = 0;
  // Eight bytes at a time: a byte's high bit in `lower` marks a-z; 8-bit
  // bytes are left out by `~w`.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  for (; k + 8 <= s.size(); k += 8) {
    uint64_t w;
    std::memcpy(&w, p + k, 8);
    const uint64_t low7 = w & (0x7f * kOnes);
    const uint64_t lower = ((low7 + (0x80 - 'a') * kOnes) ^ (low7 + (0x80 - 'z' - 1) * kOnes)) & ~w & (0x80 * kOnes);
    w ^= lower >> 2;
    std::memcpy(p + k, &w, 8);
  }
  for (; k < s.size(); ++k) {
    if (p[k] >= 'a' && p[k] <= 'z') p[k] = static_cast<char>(p[k] - 'a' + 'A');
  }
}

std::string upper(std::string_view s) {
  std::string out;
  append_upper(out, s);
  return out;
}

// Bytes a quoted string holds as they are: 7-bit, and none of NUL, CR, LF,
// the quote or the backslash, which end the run for a closer look.
constexpr std::array<bool, 256> kPlainQuoted = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 1; c < 0x80; ++c) t[c] = c != '\r' && c != '\n' && c != '"' && c != '\\';
  return t;
}();

// The raw text of a quoted string with its escapes undone.
void unescape(std::string& out, std::string_view raw) {
  out.clear();
  out.reserve(raw.size());
  for (std::size_t k = 0; k < raw.size(); ++k) {
    if (raw[k] == '\\') ++k;
    out.push_back(raw[k]);
  }
}

// One value of a body structure as the first pass met it: where its bytes
// lie and, for a list, how many values it holds, so that the second pass
// sizes each list once and builds every value in its place.
struct BodyNode {
  Value::Kind kind = Value::Kind::Nil;
  bool escaped = false;    // a quoted string with escapes to undo
  std::size_t count = 0;   // List: its values
  std::size_t begin = 0;   // String, Number, Atom: the bytes
  std::size_t size = 0;
};

// The FETCH responses of one reply mostly carry the same items, so the
// count of the last one sizes the list of the next.
std::size_t& fetch_items_hint() {
  thread_local std::size_t hint = 0;
  return hint;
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
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (orvel_text::ascii_lower(s_[i_ + k]) != orvel_text::ascii_lower(word[k])) return false;
    }
    const std::size_t after = i_ + word.size();
    if (after < s_.size() && atom_char(byte(s_[after]))) return false;
    i_ = after;
    return true;
  }

  // The longest run of bytes of the character class `mask`.
  std::string_view run(uint8_t mask) noexcept {
    const std::size_t start = i_;
    while (i_ < s_.size() && (chars::kClasses[byte(s_[i_])] & mask) != 0) ++i_;
    return s_.substr(start, i_ - start);
  }

  template <class N>
  std::optional<N> number() noexcept {
    const std::size_t start = i_;
    while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return read_decimal<N>(s_.substr(start, i_ - start));
  }
  std::optional<uint32_t> nz_number() noexcept {
    auto n = number<uint32_t>();
    if (!n || *n == 0) return std::nullopt;
    return n;
  }

  // The bytes between the quotes of a quoted string, escapes left in;
  // `escaped` says whether there are any.
  bool quoted_span(std::string_view& raw, bool& escaped) noexcept {
    if (!eat('"')) return false;
    const std::size_t start = i_;
    escaped = false;
    for (;;) {
      while (i_ < s_.size() && kPlainQuoted[byte(s_[i_])]) ++i_;
      if (at_end()) return false;
      const char c = s_[i_];
      if (c == '"') {
        raw = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      // Quoted strings carry 7-bit text only.
      if (c != '\\' || i_ + 1 >= s_.size()) return false;
      const char e = s_[i_ + 1];
      if (e != '"' && e != '\\') return false;
      escaped = true;
      i_ += 2;
    }
  }

  bool quoted_into(std::string& out) {
    std::string_view raw;
    bool escaped = false;
    if (!quoted_span(raw, escaped)) return false;
    if (escaped) {
      unescape(out, raw);
    } else {
      out.assign(raw);
    }
    return true;
  }

  std::optional<std::string> quoted() {
    std::string out;
    if (!quoted_into(out)) return std::nullopt;
    return out;
  }

  // The bytes of a literal, read in place.
  bool literal_span(std::string_view& body) noexcept {
    if (!eat('{')) return false;
    auto n = number<uint64_t>();
    if (!n) return false;
    eat('+');
    if (!eat('}') || !crlf()) return false;
    if (*n > s_.size() - i_) return false;
    body = s_.substr(i_, static_cast<std::size_t>(*n));
    if (body.find('\0') != std::string_view::npos) return false;
    i_ += body.size();
    return true;
  }

  bool string_into(std::string& out) {
    if (peek() == '"') return quoted_into(out);
    std::string_view body;
    if (peek() != '{' || !literal_span(body)) return false;
    out.assign(body);
    return true;
  }

  std::optional<std::string> string() {
    std::string out;
    if (!string_into(out)) return std::nullopt;
    return out;
  }

  // nstring as a Value: NIL or a string.
  bool nstring_into(Value& v) {
    if (keyword("NIL")) {
      v.kind = Value::Kind::Nil;
      return true;
    }
    v.kind = Value::Kind::String;
    return string_into(v.text);
  }
  std::optional<Value> nstring() {
    Value v;
    if (!nstring_into(v)) return std::nullopt;
    return v;
  }

  std::optional<std::string> astring() {
    if (peek() == '"' || peek() == '{') return string();
    auto a = run(chars::kAstring);
    if (a.empty()) return std::nullopt;
    return std::string(a);
  }

  // A flag: an atom, optionally with a leading backslash ("\Seen"), or "\*".
  std::optional<std::string_view> flag() noexcept {
    const std::size_t start = i_;
    if (eat('\\')) {
      if (eat('*')) return s_.substr(start, 2);
    }
    auto a = run(chars::kAtom);
    if (a.empty()) return std::nullopt;
    return s_.substr(start, i_ - start);
  }

  // "(" [flag *(SP flag)] ")"
  bool flag_list_into(Value& list) {
    if (!eat('(')) return false;
    list.kind = Value::Kind::List;
    if (eat(')')) return true;
    for (;;) {
      auto f = flag();
      if (!f) return false;
      Value& v = list.items.emplace_back();
      v.kind = Value::Kind::Atom;
      v.text.assign(*f);
      if (eat(')')) return true;
      if (!sp()) return false;
    }
  }
  std::optional<Value> flag_list() {
    Value list;
    if (!flag_list_into(list)) return std::nullopt;
    return list;
  }

  // Any value, for body structures: no empty lists, strings well formed.
  // The first pass checks the bytes and notes every value; the second
  // builds the tree from the notes.
  bool body_value_into(Value& out, int depth) {
    thread_local std::vector<BodyNode> nodes;
    nodes.clear();
    const bool ok = body_scan(nodes, depth);
    if (ok) {
      std::size_t k = 0;
      body_build(nodes, k, out);
    }
    // A huge structure's notes are not kept for the next one.
    if (nodes.capacity() > 4096) std::vector<BodyNode>().swap(nodes);
    return ok;
  }
  std::optional<Value> body_value(int depth) {
    Value v;
    if (!body_value_into(v, depth)) return std::nullopt;
    return v;
  }

  bool body_scan(std::vector<BodyNode>& nodes, int depth) {
    if (depth > 100) return false;
    if (eat('(')) {
      const std::size_t at = nodes.size();
      nodes.emplace_back().kind = Value::Kind::List;
      for (std::size_t count = 1;; ++count) {
        if (!body_scan(nodes, depth + 1)) return false;
        if (eat(')')) {
          nodes[at].count = count;
          return true;
        }
        // Parts of a multipart follow each other without a space.
        if (!sp() && peek() != '(') return false;
      }
    }
    std::string_view bytes;
    bool escaped = false;
    Value::Kind kind = Value::Kind::String;
    if (peek() == '"') {
      if (!quoted_span(bytes, escaped)) return false;
    } else if (peek() == '{') {
      if (!literal_span(bytes)) return false;
    } else if (keyword("NIL")) {
      kind = Value::Kind::Nil;
    } else if (peek() >= '0' && peek() <= '9') {
      const std::size_t start = i_;
      if (!number<uint64_t>()) return false;
      kind = Value::Kind::Number;
      bytes = s_.substr(start, i_ - start);
    } else {
      bytes = run(chars::kAtom);
      if (bytes.empty()) return false;
      kind = Value::Kind::Atom;
    }
    BodyNode& node = nodes.emplace_back();
    node.kind = kind;
    node.escaped = escaped;
    node.begin = bytes.empty() ? 0 : static_cast<std::size_t>(bytes.data() - s_.data());
    node.size = bytes.size();
    return true;
  }

  void body_build(const std::vector<BodyNode>& nodes, std::size_t& k, Value& v) const {
    const BodyNode& n = nodes[k++];
    v.kind = n.kind;
    if (n.kind == Value::Kind::List) {
      v.items.resize(n.count);
      for (Value& item : v.items) body_build(nodes, k, item);
      return;
    }
    const std::string_view bytes = s_.substr(n.begin, n.size);
    if (n.escaped) {
      unescape(v.text, bytes);
    } else {
      v.text.assign(bytes);
    }
  }

  // address = "(" nstring SP nstring SP nstring SP nstring ")"
  std::optional<Value> address() {
    if (!eat('(')) return std::nullopt;
    Value a{Value::Kind::List, {}, {}};
    a.items.resize(4);
    for (int k = 0; k < 4; ++k) {
      if (k > 0 && !sp()) return std::nullopt;
      if (!nstring_into(a.items[k])) return std::nullopt;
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
    env.items.reserve(10);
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
  bool date_time_into(Value& v) {
    v.kind = Value::Kind::String;
    if (!quoted_into(v.text) || v.text.size() != 26) return false;
    const std::string& d = v.text;
    auto digit = [&](std::size_t k) { return d[k] >= '0' && d[k] <= '9'; };
    static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    bool month = false;
    for (auto m : months) month = month || orvel_text::ascii_iequals(std::string_view(d).substr(3, 3), m);
    return (d[0] == ' ' || digit(0)) && digit(1) && d[2] == '-' && month && d[6] == '-' && digit(7) &&
           digit(8) && digit(9) && digit(10) && d[11] == ' ' && digit(12) && digit(13) && d[14] == ':' &&
           digit(15) && digit(16) && d[17] == ':' && digit(18) && digit(19) && d[20] == ' ' &&
           (d[21] == '+' || d[21] == '-') && digit(22) && digit(23) && digit(24) && digit(25);
  }

  // A number's text as its value prints: the digits read, leading zeros dropped.
  void number_value(Value& v, std::size_t start) {
    while (start + 1 < i_ && s_[start] == '0') ++start;
    v.kind = Value::Kind::Number;
    v.text.assign(s_.substr(start, i_ - start));
  }

  static bool set(Value& v, std::optional<Value> got) {
    if (!got) return false;
    v = std::move(*got);
    return true;
  }

  // One item, read into `item` where it stands; on false `item` holds
  // whatever was read so far.
  bool fetch_item(FetchItem& item) {
    const std::size_t start = i_;
    while (!at_end() && (atom_char(byte(s_[i_])) && s_[i_] != '[')) ++i_;
    const std::string_view word = s_.substr(start, i_ - start);
    if (peek() == '[') {
      if (!orvel_text::ascii_iequals(word, "BODY") && !orvel_text::ascii_iequals(word, "BINARY")) return false;
      // The section ends at the first "]", and a line end before it ends the try.
      const std::string_view rest = s_.substr(i_);
      const std::size_t close = rest.find(']');
      if (close == std::string_view::npos) return false;
      const std::string_view section = rest.substr(0, close);
      if (section.find('\r') != std::string_view::npos || section.find('\n') != std::string_view::npos) return false;
      i_ += close + 1;
      // The name keeps its section: "BODY[HEADER]".
      item.name.reserve(i_ - start);
      append_upper(item.name, s_.substr(start, i_ - start));
      if (eat('<')) {
        item.origin = number<uint32_t>();
        if (!item.origin || !eat('>')) return false;
      }
      if (!sp()) return false;
      return nstring_into(item.value);
    }
    append_upper(item.name, word);
    if (!sp()) return false;
    const std::string_view name = item.name;
    Value& value = item.value;
    const std::size_t at = i_;
    if (name == "UID") {
      if (!nz_number()) return false;
      number_value(value, at);
      return true;
    }
    if (name == "RFC822.SIZE") {
      if (!number<uint32_t>()) return false;
      number_value(value, at);
      return true;
    }
    if (name == "FLAGS") return flag_list_into(value);
    if (name == "INTERNALDATE") return date_time_into(value);
    if (name == "ENVELOPE") return set(value, envelope());
    if (name == "BODY" || name == "BODYSTRUCTURE") {
      if (peek() != '(') return false;
      return body_value_into(value, 0);
    }
    if (name == "RFC822" || name == "RFC822.HEADER" || name == "RFC822.TEXT") return nstring_into(value);
    if (name == "MODSEQ") {
      if (!eat('(')) return false;
      value.kind = Value::Kind::List;
      value.items.resize(1);
      const std::size_t digits = i_;
      if (!number<uint64_t>()) return false;
      number_value(value.items[0], digits);
      return eat(')');
    }
    return false;  // an extension item the codec does not know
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
        std::size_t& hint = fetch_items_hint();
        d.items.reserve(hint);
        for (;;) {
          if (!fetch_item(d.items.emplace_back())) return std::nullopt;
          if (eat(')')) break;
          if (!sp()) return std::nullopt;
        }
        hint = std::min<std::size_t>(d.items.size(), 32);
      } else {
        return std::nullopt;
      }
      return d;
    }
    const bool capability = keyword("CAPABILITY");
    if (capability || keyword("ENABLED")) {
      d.kind = capability ? Data::Kind::Capability : Data::Kind::Enabled;
      while (sp()) {
        auto a = run(chars::kAstring);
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
          auto att = run(chars::kAtom);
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
      auto t = run(chars::kTag);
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
  return read_decimal<uint64_t>(std::string_view(text).substr(space + 1));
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
        if (auto length = read_decimal<uint64_t>(n)) {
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

std::optional<Response> decode_framed(std::string_view raw) {
  Parser p(raw);
  auto r = p.response();
  if (!r || p.pos() != raw.size()) return std::nullopt;
  return r;
}

std::optional<Response> decode(std::string_view bytes, std::size_t& used) {
  uint64_t announced = 0;
  auto length = frame(bytes, announced);
  if (!length) return std::nullopt;
  auto r = decode_framed(bytes.substr(0, *length));
  if (!r) return std::nullopt;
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
