#include "orvelctl/accounts/imap.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "orvel_api/mail_box.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/cli_queries.hpp"
#include "orvel_store/queries/queries.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/writeback/write_back.hpp"
#include "orvel_text/utf8.hpp"
#include "orvelctl/sync/sync.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::imap {

namespace {

namespace fs = std::filesystem;
using orvel_core::Err;
using orvel_core::SecretText;
using orvel_store::Store;
using Words = std::span<const std::string_view>;

constexpr std::size_t kMaxPassword = 4096;
constexpr std::size_t kListPage = 100;

std::string bool_text(bool b) { return b ? "true" : "false"; }

std::string system_error(int code) { return std::strerror(code); }

// ---- password input ----

// A fixed buffer that is wiped when it ends, on every path.
template <std::size_t N>
struct WipedBuffer {
  std::array<char, N> bytes{};
  std::size_t size = 0;
  ~WipedBuffer() { orvel_core::wipe_bytes(bytes.data(), bytes.size()); }
};

// Echo off on `fd` for as long as it lives; the line end is still shown so
// that the next output starts on a fresh line.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) {
      error_ = errno;
      return;
    }
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    if (::tcsetattr(fd_, TCSANOW, &quiet) != 0) error_ = errno;
    else active_ = true;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  int error() const { return error_; }

 private:
  int fd_;
  struct termios saved_ {};
  bool active_ = false;
  int error_ = 0;
};

// Reads bytes into `buf` until a line feed (not kept) or the end; a line
// longer than the buffer is read to its end and keeps one byte too many, so
// that the length check refuses it.
template <std::size_t N>
orvel_core::Result<void, std::string> read_line(int fd, WipedBuffer<N>& buf) {
  for (;;) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      orvel_core::wipe_bytes(&c, 1);
      return Err(system_error(code));
    }
    if (n == 0 || c == '\n') break;
    if (buf.size < N) buf.bytes[buf.size++] = c;
    orvel_core::wipe_bytes(&c, 1);
  }
  return {};
}

template <std::size_t N>
orvel_core::Result<void, std::string> from_terminal(int fd, WipedBuffer<N>& buf, std::string_view prompt) {
  // The prompt and the line go through the controlling terminal when there
  // is one, as a shell's password prompt does; else through `fd` itself.
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  const bool own = tty >= 0;
  if (!own) tty = fd;
  struct Closer {
    int fd;
    bool own;
    ~Closer() {
      if (own) ::close(fd);
    }
  } closer{tty, own};

  EchoOff quiet(tty);
  if (quiet.error() != 0) return Err(system_error(quiet.error()));
  if (::write(tty, prompt.data(), prompt.size()) < 0) return Err(system_error(errno));
  ORVEL_TRY(read_line(tty, buf));
  if (buf.size > 0 && buf.bytes[buf.size - 1] == '\r') --buf.size;
  return {};
}

orvel_core::Result<void, std::string> from_pipe(int fd, WipedBuffer<kMaxPassword + 2>& buf) {
  while (buf.size < buf.bytes.size()) {
    const ssize_t n = ::read(fd, buf.bytes.data() + buf.size, buf.bytes.size() - buf.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(system_error(errno));
    }
    if (n == 0) break;
    buf.size += static_cast<std::size_t>(n);
  }
  if (!orvel_text::valid_utf8(std::string_view(buf.bytes.data(), buf.size)))
    return Err(std::string("stream did not contain valid UTF-8"));
  if (buf.size > 0 && buf.bytes[buf.size - 1] == '\n') {
    --buf.size;
    if (buf.size > 0 && buf.bytes[buf.size - 1] == '\r') --buf.size;
  }
  return {};
}

// ---- the read-only account commands ----

orvel_core::Result<Store, std::string> open(const fs::path& dir) {
  auto s = Store::open(dir, false);
  if (!s) return Err(s.error().message());
  return std::move(*s);
}

template <class T>
orvel_core::Result<T, std::string> checked(orvel_store::Result<T> r) {
  if (!r) return Err(r.error().message());
  return std::move(*r);
}

// The name with the escapes of a debug text, without its quotes.
std::string escaped(std::string_view name) {
  std::string quoted = orvel_core::json::debug_text(std::string(name));
  return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : quoted;
}

bool remote_writes(const orvel_api::mail::WriteRights& r) {
  return r.read || r.star || !r.folders.empty();
}

bool has_word(std::string_view text, std::string_view word) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (text.substr(at, end - at) == word) return true;
    at = end + 1;
  }
  return false;
}

Outcome account_list(Store& store, std::ostream& out) {
  ORVEL_TRY_ASSIGN(auto google, checked(store.account_book().google_accounts()));
  for (const auto& g : google)
    out << escaped(g.name) << " google read_only=" << bool_text(!g.granted)
        << " sign_in_needed=" << bool_text(g.needs_auth) << '\n';
  ORVEL_TRY_ASSIGN(auto imap, checked(store.account_book().imap_accounts()));
  for (const auto& a : imap) {
    ORVEL_TRY_ASSIGN(auto rights, checked(store.write_back().write_rights(a.a)));
    ORVEL_TRY_ASSIGN(auto needed, checked(store.account_book().imap_signin_needed(a.a)));
    out << a.name << " imap " << a.host << ':' << a.port << ' ' << a.tls
        << " read_only=" << bool_text(!remote_writes(rights))
        << " sign_in_needed=" << bool_text(needed) << '\n';
  }
  return {};
}

struct Found {
  std::string id;
  bool google = false;
  std::string caps;  // the IMAP server's capability words
};

orvel_core::Result<std::optional<Found>, std::string> find(Store& store, std::string_view name,
                                                           bool google_first) {
  ORVEL_TRY_ASSIGN(auto imap, checked(store.account_book().imap_accounts()));
  ORVEL_TRY_ASSIGN(auto google, checked(store.account_book().google_accounts()));
  std::optional<Found> in_imap, in_google;
  for (const auto& a : imap)
    if (!in_imap && (a.a == name || a.name == name)) in_imap = Found{a.a, false, a.server_caps};
  for (const auto& g : google)
    if (!in_google && (g.a == name || g.name == name)) in_google = Found{g.a, true, {}};
  if (google_first) return in_google ? in_google : in_imap;
  return in_imap ? in_imap : in_google;
}

Outcome capabilities(Store& store, Words w, std::ostream& out) {
  ORVEL_TRY_ASSIGN(auto found, find(store, w[1], false));
  if (!found) return Err(std::string("unknown account"));
  ORVEL_TRY_ASSIGN(auto r, checked(store.write_back().write_rights(found->id)));
  const bool labels = !r.labels.empty();
  std::string line = "remote_writes=" + bool_text(remote_writes(r));
  if (found->google) line += " native_threads=true labels=true history=true";
  line += " read=" + bool_text(r.read) + " unread=" + bool_text(r.read) +
          " star=" + bool_text(r.star) + " unstar=" + bool_text(r.star) +
          " archive=" + bool_text(r.archive.has_value()) +
          " trash=" + bool_text(r.trash.has_value()) + " label-add=" + bool_text(labels) +
          " label-remove=" + bool_text(labels) + " move=" + bool_text(!r.folders.empty());
  for (std::string_view cap : {"IDLE", "CONDSTORE", "QRESYNC"})
    line += " " + std::string(cap) + "=" + bool_text(!found->google && has_word(found->caps, cap));
  ORVEL_TRY_ASSIGN(auto send, checked(store.account_book().transport_ready(found->id)));
  line += " send=" + bool_text(send);
  out << line << '\n';
  if (w.size() == 4 && !has_word(line, w[3]))
    return Err(std::string("capability expectation failed"));
  return {};
}

Outcome list(Store& store, Words w, std::ostream& out) {
  ORVEL_TRY_ASSIGN(auto found, find(store, w[1], true));
  if (!found) return Err(std::string("unknown account"));
  ORVEL_TRY_ASSIGN(auto box, checked(store.account_book().folder(found->id, w[3])));
  bool counts = false, ids = false;
  std::optional<std::uint64_t> limit;
  for (std::size_t i = 4; i < w.size(); ++i) {
    if (w[i] == "--offline") continue;  // never online anyway
    if (w[i] == "--counts-only") {
      counts = true;
    } else if (w[i] == "--ids-only") {
      ids = true;
    } else if (w[i] == "--limit") {
      if (i + 1 == w.size()) return Err(std::string("missing limit"));
      auto n = words::parse_u64(w[++i]);
      if (!n) return Err(std::move(n).error());
      limit = *n;
    } else {
      return Err(std::string("unknown list option"));
    }
  }
  if (counts) {
    ORVEL_TRY_ASSIGN(auto n, checked(store.account_book().scope_count(box)));
    out << "conversations=" << n << '\n';
    return {};
  }
  std::optional<orvel_store::query::Row> after;
  std::optional<std::uint64_t> remaining = limit;
  while (!remaining || *remaining > 0) {
    const std::size_t page =
        remaining ? static_cast<std::size_t>(std::min<std::uint64_t>(*remaining, kListPage))
                  : kListPage;
    ORVEL_TRY_ASSIGN(auto rows, checked(store.queries().list(box, after, page)));
    if (rows.empty()) break;
    for (const auto& row : rows) {
      if (ids) {
        out << row.id << '\n';
      } else {
        ORVEL_TRY(print_row(row, out));
      }
    }
    if (remaining) *remaining -= std::min<std::uint64_t>(*remaining, rows.size());
    after = std::move(rows.back());
  }
  return {};
}

}  // namespace

orvel_core::Result<SecretText, std::string> password_from(int fd) {
  WipedBuffer<kMaxPassword + 2> buf;
  if (::isatty(fd)) {
    ORVEL_TRY(from_terminal(fd, buf, "IMAP password: "));
  } else {
    ORVEL_TRY(from_pipe(fd, buf));
  }
  const std::string_view text(buf.bytes.data(), buf.size);
  if (text.empty() || text.size() > kMaxPassword || text.find_first_of("\r\n") != text.npos)
    return Err(std::string("invalid password length or input"));
  return SecretText(text);
}

orvel_core::Result<SecretText, std::string> password() { return password_from(STDIN_FILENO); }

orvel_core::Result<SecretText, std::string> pasted_line(int fd, std::string_view prompt) {
  WipedBuffer<kPastedLimit> buf;
  if (::isatty(fd)) {
    ORVEL_TRY(from_terminal(fd, buf, prompt));
    // The line feed the person typed ends the line: it counts too.
    if (buf.size < buf.bytes.size()) buf.bytes[buf.size++] = '\n';
  } else {
    while (buf.size < buf.bytes.size()) {
      char c;
      const ssize_t n = ::read(fd, &c, 1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(system_error(errno));
      }
      if (n == 0) break;
      buf.bytes[buf.size++] = c;
      const bool end = c == '\n';
      orvel_core::wipe_bytes(&c, 1);
      if (end) break;
    }
  }
  if (buf.size >= kPastedLimit) return Err(std::string("callback too long"));
  std::string_view text(buf.bytes.data(), buf.size);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return SecretText(text);
}

Outcome run(const fs::path& dir, Words w, std::ostream& out) {
  const std::size_t n = w.size();
  if (n == 0) return Err(std::string("invalid read-only IMAP command; see docs/orvelctl.md"));
  const bool account_list_form = n == 2 && w[0] == "account" && w[1] == "list";
  const bool capabilities_form = w[0] == "capabilities" && (n == 2 || (n == 4 && w[2] == "--expect"));
  const bool list_form = n >= 4 && w[0] == "list" && w[2] == "--scope";
  if (!account_list_form && !capabilities_form && !list_form)
    return Err(std::string("invalid read-only IMAP command; see docs/orvelctl.md"));
  ORVEL_TRY_ASSIGN(auto store, open(dir));
  if (account_list_form) return account_list(store, out);
  if (capabilities_form) return capabilities(store, w, out);
  return list(store, w, out);
}

}  // namespace orvelctl::imap
