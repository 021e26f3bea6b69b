#include "source_gmail/http/call.hpp"

#include <array>
#include <exception>
#include <limits>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace source_gmail::http {

namespace call_parts_detail {

namespace urls = boost::urls;
using std::chrono::system_clock;

bool same_origin(urls::url_view a, urls::url_view b) {
  if (a.scheme() != b.scheme()) return false;
  if (a.encoded_host() != b.encoded_host()) return false;
  // An absent port is the scheme's own.
  auto port = [](urls::url_view u) -> std::uint16_t {
    if (u.has_port()) return u.port_number();
    if (u.scheme_id() == urls::scheme::https) return 443;
    if (u.scheme_id() == urls::scheme::http) return 80;
    return 0;
  };
  return port(a) == port(b);
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '*';
}

// Reads exactly `n` decimal digits at `at`.
std::optional<int> date_digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

std::optional<unsigned> month_of(std::string_view m) {
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == m) return i + 1;
  }
  return std::nullopt;
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view w) {
  for (std::string_view k : words) {
    if (k == w) return true;
  }
  return false;
}

// "HH:MM:SS" at `at`.
std::optional<std::chrono::seconds> clock_time(std::string_view s, std::size_t at) {
  auto h = date_digits(s, at, 2), m = date_digits(s, at + 3, 2), sec = date_digits(s, at + 6, 2);
  if (!h || !m || !sec || s[at + 2] != ':' || s[at + 5] != ':') return std::nullopt;
  if (*h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  return std::chrono::hours(*h) + std::chrono::minutes(*m) + std::chrono::seconds(*sec);
}

std::optional<system_clock::time_point> civil(int year, unsigned month, int day, std::chrono::seconds time) {
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::time_point_cast<system_clock::duration>(std::chrono::sys_days(ymd) + time);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<system_clock::time_point> imf_fixdate(std::string_view s) {
  if (s.size() != 29 || !one_of(kDays, s.substr(0, 3)) || s.substr(3, 2) != ", " || s[7] != ' ' ||
      s[11] != ' ' || s[16] != ' ' || s.substr(25) != " GMT") {
    return std::nullopt;
  }
  auto day = date_digits(s, 5, 2);
  auto month = month_of(s.substr(8, 3));
  auto year = date_digits(s, 12, 4);
  auto time = clock_time(s, 17);
  if (!day || !month || !year || !time) return std::nullopt;
  return civil(*year, *month, *day, *time);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<system_clock::time_point> rfc850(std::string_view s) {
  std::size_t comma = s.find(", ");
  if (comma == std::string_view::npos || !one_of(kLongDays, s.substr(0, comma))) return std::nullopt;
  std::string_view r = s.substr(comma + 2);
  if (r.size() != 22 || r[2] != '-' || r[6] != '-' || r[9] != ' ' || r.substr(18) != " GMT") return std::nullopt;
  auto day = date_digits(r, 0, 2);
  auto month = month_of(r.substr(3, 3));
  auto yy = date_digits(r, 7, 2);
  auto time = clock_time(r, 10);
  if (!day || !month || !yy || !time) return std::nullopt;
  // Two-digit years: a year more than 50 years ahead is taken from the last century.
  int year = 2000 + *yy;
  const int now_year = static_cast<int>(
      std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(system_clock::now())).year());
  if (year > now_year + 50) year -= 100;
  return civil(year, *month, *day, *time);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<system_clock::time_point> asctime_date(std::string_view s) {
  if (s.size() != 24 || !one_of(kDays, s.substr(0, 3)) || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' ||
      s[19] != ' ') {
    return std::nullopt;
  }
  auto month = month_of(s.substr(4, 3));
  std::optional<int> day = s[8] == ' ' ? date_digits(s, 9, 1) : date_digits(s, 8, 2);
  auto time = clock_time(s, 11);
  auto year = date_digits(s, 20, 4);
  if (!month || !day || !time || !year) return std::nullopt;
  return civil(*year, *month, *day, *time);
}

}  // namespace call_parts_detail

using namespace call_parts_detail;

std::optional<std::string> call_target(urls::url_view base, std::string_view path) {
  try {
    auto ref = urls::parse_uri_reference(path);
    if (!ref) return std::nullopt;
    urls::url out;
    if (!urls::resolve(base, *ref, out)) return std::nullopt;
    if (!same_origin(base, out)) return std::nullopt;
    std::string_view want = base.encoded_path();
    std::string_view got = out.encoded_path();
    if (got.substr(0, want.size()) != want) return std::nullopt;
    return std::string(out.buffer());
  } catch (const std::exception&) {
    return std::nullopt;  // Boost.URL throws on size limits
  }
}

void append_form(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::string form_text(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    append_form(out, name);
    out += '=';
    append_form(out, value);
  }
  return out;
}

std::string_view sent_method(std::string_view method, bool has_body) {
  if (method == "DELETE") return "DELETE";
  if (!has_body) return "GET";
  if (method == "PUT") return "PUT";
  if (method == "PATCH") return "PATCH";
  return "POST";
}

std::chrono::milliseconds backoff(std::uint32_t retries) {
  if (retries == 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(250) * (1u << std::min<std::uint32_t>(retries, 4));
}

std::optional<RetryAfter> read_retry_after(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  std::string_view number = value;
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (!number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t n = 0;
    for (char c : number) {
      const auto d = static_cast<std::uint64_t>(c - '0');
      if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
      n = n * 10 + d;
    }
    return RetryAfter(n);
  }
  std::optional<system_clock::time_point> at = http_date(value);
  if (!at) return std::nullopt;
  return RetryAfter(*at);
}

std::optional<std::uint64_t> retry_after_whole_plus_one(std::string_view value, system_clock::time_point now) {
  const std::optional<RetryAfter> read = read_retry_after(value);
  if (!read) return std::nullopt;
  if (const auto* seconds = std::get_if<std::uint64_t>(&*read)) return *seconds;
  const system_clock::time_point at = std::get<system_clock::time_point>(*read);
  if (at <= now) return 1;
  return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(at - now).count()) + 1;
}

std::optional<std::uint64_t> retry_after_rounded_up(std::string_view value, system_clock::time_point now) {
  const std::optional<RetryAfter> read = read_retry_after(value);
  if (!read) return std::nullopt;
  if (const auto* seconds = std::get_if<std::uint64_t>(&*read)) return *seconds;
  const system_clock::time_point at = std::get<system_clock::time_point>(*read);
  if (at <= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(at - now).count());
}

std::optional<system_clock::time_point> http_date(std::string_view text) {
  if (auto t = imf_fixdate(text)) return t;
  if (auto t = rfc850(text)) return t;
  return asctime_date(text);
}

}  // namespace source_gmail::http
