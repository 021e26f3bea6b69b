#include "orvel_server/auth/auth.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "orvel_core/json/json.hpp"
#include "orvel_mesh/identity.hpp"
#include "orvel_server/secrets.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_server::auth {

namespace {

namespace fs = std::filesystem;
using orvel_core::Err;
using namespace std::chrono_literals;

// Prefixes the password in the session key, so that a key made by another
// layout of tokens never matches.
constexpr std::string_view kSessionTag = "orvel-session-v1";
static_assert(kSessionTag.size() == 16);
constexpr std::size_t kMostRecords = 100;
constexpr std::size_t kMostHosts = 32;
constexpr std::uint64_t kShortLife = 86400;     // loopback cookies, key sessions
constexpr std::uint64_t kLongLife = 2592000;    // remote cookies, tokens
constexpr std::uint64_t kSeenWriteEvery = 60000;  // ms

std::uint64_t lifetime(SessionKind kind) { return kind == SessionKind::LoopbackCookie ? kShortLife : kLongLife; }

Device* find(std::vector<Device>& devices, std::string_view id) {
  auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.id == id; });
  return it == devices.end() ? nullptr : &*it;
}
const Device* find(const std::vector<Device>& devices, std::string_view id) {
  return find(const_cast<std::vector<Device>&>(devices), id);
}

// Removes the records of `ids`.
void remove_ids(std::vector<Device>& devices, const std::vector<std::string>& ids) {
  std::erase_if(devices, [&](const Device& d) { return std::find(ids.begin(), ids.end(), d.id) != ids.end(); });
}

void append(std::vector<std::string>& to, std::vector<std::string> more) {
  for (auto& id : more) to.push_back(std::move(id));
}

// Makes room for one more record in a full list: drops the expired records
// (with the ones they vouched for); then, for a sign-in or pairing, evicts
// the least recently seen record the voucher may displace. The dropped ids,
// or none when no room can be made.
std::optional<std::vector<std::string>> make_room(std::vector<Device>& devices, std::uint64_t now_ms,
                                                  const std::optional<std::string>& voucher, bool may_evict) {
  std::vector<std::string> dropped;
  if (devices.size() < kMostRecords) return dropped;
  dropped = expired(devices, now_ms);
  // The voucher went with an expired record that vouched for it: a record
  // issued on its word would hang from nothing.
  if (voucher && find(devices, *voucher) == nullptr) return std::nullopt;
  if (devices.size() < kMostRecords) return dropped;
  if (!may_evict) return std::nullopt;

  std::set<std::string> ancestors;  // the voucher and its chain up
  std::optional<std::vector<std::string>> allowed;
  if (voucher) {
    for (const Device* d = find(devices, *voucher); d != nullptr && ancestors.insert(d->id).second;)
      d = d->by ? find(devices, *d->by) : nullptr;
    const Device* v = find(devices, *voucher);
    if (!v->password) {
      allowed = with_paired(devices, *voucher);
      allowed->erase(allowed->begin());
    }
  }
  const Device* victim = nullptr;
  for (const Device& d : devices) {
    if (ancestors.contains(d.id)) continue;
    if (allowed && std::find(allowed->begin(), allowed->end(), d.id) == allowed->end()) continue;
    if (victim == nullptr || std::pair(d.seen_ms, d.created_ms) < std::pair(victim->seen_ms, victim->created_ms))
      victim = &d;
  }
  if (victim == nullptr) return std::nullopt;
  auto gone = with_paired(devices, victim->id);
  remove_ids(devices, gone);
  append(dropped, std::move(gone));
  return dropped;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t n = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

Clock Clock::system() {
  return {[] {
            return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
          },
          [] { return std::chrono::steady_clock::now(); }};
}

void json_debug(std::string& out, const Session& s) {
  out += "Session { token: [secret], device: ";
  orvel_core::json::debug(out, s.device);
  out += ", expires_s: ";
  orvel_core::json::debug(out, s.expires_s);
  out += ", dropped: ";
  orvel_core::json::debug(out, s.dropped);
  out += " }";
}

Auth::Auth(fs::path path, AuthFile file, std::string run_key, Clock clock)
    : path_(std::move(path)), run_key_(std::move(run_key)), clock_(std::move(clock)), file_(std::move(file)) {}

orvel_core::Result<std::shared_ptr<Auth>, IoError> Auth::open(const fs::path& profile, Clock clock) {
  const fs::path path = profile / "service-auth.json";
  auto opened = read_at_start(path);
  if (!opened) return Err(std::move(opened).error());
  auto key = secrets::random_bytes(32);
  if (!key) return Err(no_random_source());
  return std::make_shared<Auth>(path, std::move(opened->file), std::move(*key), std::move(clock));
}

orvel_core::Result<void, IoError> Auth::write_locked(const AuthFile& file) {
  auto saved = save(path_, file);
  if (saved) unsaved_ = false;
  return saved;
}

void Auth::save_again() {
  std::lock_guard lock(mu_);
  if (unsaved_) (void)write_locked(file_);
}

bool Auth::unsaved() const {
  std::lock_guard lock(mu_);
  return unsaved_;
}

std::uint64_t Auth::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

std::string Auth::password() const {
  std::lock_guard lock(mu_);
  return file_.password;
}

orvel_core::Result<std::string, IoError> Auth::new_password() {
  // The secrets are drawn before the lock is taken.
  auto password = auth::new_password();
  auto salt = password ? make_salt() : std::nullopt;
  if (!salt) return Err(no_random_source());
  std::lock_guard lock(mu_);
  file_.password = *password;
  file_.salt = std::move(*salt);
  file_.devices.clear();
  ++generation_;
  if (auto saved = write_locked(file_); !saved) {
    unsaved_ = true;
    return Err(std::move(saved).error());
  }
  return std::move(*password);
}

std::optional<Basis> Auth::check_password(std::string_view user, std::string_view password) const {
  std::string stored_tag;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    stored_tag = secrets::hmac_sha256(run_key_, file_.password);
    generation = generation_;
  }
  // Both compared through their MACs: equal lengths, so the time says
  // nothing; both comparisons always run.
  const bool user_ok =
      secrets::same_bytes(secrets::hmac_sha256(run_key_, user), secrets::hmac_sha256(run_key_, kUserName));
  const bool password_ok = secrets::same_bytes(secrets::hmac_sha256(run_key_, password), stored_tag);
  if (!(user_ok & password_ok)) return std::nullopt;
  return Basis{std::nullopt, std::nullopt, generation, true};
}

std::chrono::milliseconds Auth::note_failure() {
  std::lock_guard lock(mu_);
  const auto now = clock_.monotonic();
  if (failures_.last && now - *failures_.last >= 60s) failures_.count = 0;
  if (failures_.count < UINT32_MAX) ++failures_.count;
  failures_.last = now;
  switch (failures_.count) {
    case 1:
    case 2:
    case 3: return 0ms;
    case 4: return 250ms;
    case 5: return 500ms;
    case 6: return 1000ms;
    case 7: return 2000ms;
    case 8: return 4000ms;
    default: return 5000ms;
  }
}

bool Auth::remote() const {
  std::lock_guard lock(mu_);
  return file_.remote;
}

orvel_core::Result<void, IoError> Auth::set_remote(bool on) {
  std::lock_guard lock(mu_);
  const bool before = file_.remote;
  file_.remote = on;
  if (auto saved = write_locked(file_); !saved) {
    // Switching on must not stand unsaved; switching off stays in force.
    if (on) file_.remote = before;
    unsaved_ = true;
    return saved;
  }
  return {};
}

std::vector<std::string> Auth::allowed_hosts() const {
  std::lock_guard lock(mu_);
  return file_.allowed_hosts;
}

orvel_core::Result<std::vector<std::string>, IoError> Auth::set_allowed_hosts(const std::vector<std::string>& names) {
  std::vector<std::string> list;
  for (const std::string& raw : names) {
    auto name = host_name(raw);
    if (!name) return Err(IoError::of(std::errc::invalid_argument, "not a host name"));
    if (std::find(list.begin(), list.end(), *name) == list.end()) list.push_back(std::move(*name));
  }
  if (list.size() > kMostHosts)
    return Err(IoError::of(std::errc::value_too_large, "too many hosts"));
  std::lock_guard lock(mu_);
  std::vector<std::string> before = std::move(file_.allowed_hosts);
  file_.allowed_hosts = list;
  if (auto saved = write_locked(file_); !saved) {
    // Removals take effect, additions do not.
    std::erase_if(file_.allowed_hosts,
                  [&](const std::string& n) { return std::find(before.begin(), before.end(), n) == before.end(); });
    unsaved_ = true;
    return Err(std::move(saved).error());
  }
  return list;
}

bool Auth::allows_host(std::string_view host) const {
  std::lock_guard lock(mu_);
  return std::ranges::any_of(file_.allowed_hosts,
                             [&](const std::string& name) { return orvel_text::ascii_iequals(name, host); });
}

bool Auth::stands(std::uint64_t generation, std::optional<std::string_view> device_id) const {
  const std::uint64_t now_s = clock_.now_ms() / 1000;
  std::lock_guard lock(mu_);
  if (generation != generation_) return false;
  if (!device_id) return true;
  const Device* d = find(file_.devices, *device_id);
  return d != nullptr && now_s < d->expires_s;
}

std::optional<SessionKind> Auth::kind(std::string_view device_id) const {
  std::lock_guard lock(mu_);
  const Device* d = find(file_.devices, device_id);
  if (d == nullptr) return std::nullopt;
  return d->kind;
}

std::vector<Device> Auth::devices() const {
  std::lock_guard lock(mu_);
  return file_.devices;
}

bool Auth::may_sign_out(std::string_view asking, std::string_view target) const {
  if (asking == target) return true;
  std::lock_guard lock(mu_);
  const Device* d = find(file_.devices, asking);
  return d != nullptr && d->password;
}

std::string Auth::token_locked(const AuthFile& file, std::string_view id, std::uint64_t expires_s) const {
  std::string key_text(kSessionTag);
  key_text += file.password;
  const std::string session_key = secrets::hmac_sha256(file.salt, key_text);
  std::string signed_part(id);
  signed_part += '.';
  signed_part += std::to_string(expires_s);
  const std::string signature = orvel_mesh::identity::base64url(secrets::hmac_sha256(session_key, signed_part));
  return signed_part + "." + signature;
}

orvel_core::Result<Session, IssueError> Auth::issue_as(
    std::string_view name, SessionKind kind, const Basis& basis,
    const std::optional<std::pair<std::string, std::string>>& rekey) {
  auto random_id = rekey ? std::optional<std::string>() : secrets::random_bytes(8);
  if (!rekey && !random_id) return Err(IssueError{false, no_random_source()});
  std::lock_guard lock(mu_);
  if (basis.generation != generation_) return Err(IssueError::refusal());
  AuthFile f = file_;
  const std::uint64_t now_ms = clock_.now_ms();
  const std::uint64_t now_s = now_ms / 1000;
  std::uint64_t expires = now_s + lifetime(kind);
  if (basis.by) {
    const Device* voucher = find(f.devices, *basis.by);
    if (voucher == nullptr || now_s >= voucher->expires_s) return Err(IssueError::refusal());
    expires = std::min(expires, voucher->expires_s);
    if (rekey && rekey->first == *basis.by) return Err(IssueError::refusal());
  }
  const std::string id = rekey ? rekey->first : secrets::hex(*random_id);
  std::erase_if(f.devices, [&](const Device& d) { return d.id == id; });
  auto dropped = make_room(f.devices, now_ms, basis.by, true);
  if (!dropped) return Err(IssueError::refusal());
  Device d{id,
           clean_name(name),
           now_ms,
           now_ms,
           expires,
           kind,
           basis.by,
           rekey ? std::optional<std::string>(rekey->second) : std::nullopt,
           basis.password,
           false,
           kind == SessionKind::Token ? std::nullopt : basis.setup};
  f.devices.push_back(d);
  std::string token = token_locked(f, id, expires);
  if (auto saved = write_locked(f); !saved) return Err(IssueError{false, std::move(saved).error()});
  file_ = std::move(f);
  return Session{std::move(token), std::move(d), expires, std::move(*dropped)};
}

orvel_core::Result<Session, IssueError> Auth::issue_for_key(std::string_view device_id, std::string_view name,
                                                            std::string_view key, std::uint64_t latest_s) {
  std::lock_guard lock(mu_);
  const std::uint64_t now_ms = clock_.now_ms();
  const std::uint64_t now_s = now_ms / 1000;
  std::uint64_t expires = std::min(now_s + kShortLife, latest_s);
  if (expires <= now_s) return Err(IssueError::refusal());
  AuthFile f = file_;
  std::vector<std::string> dropped;
  Device* d = find(f.devices, device_id);
  if (d != nullptr) {
    if (d->by) {
      const Device* voucher = find(f.devices, *d->by);
      if (voucher == nullptr || now_s >= voucher->expires_s) return Err(IssueError::refusal());
      expires = std::min(expires, voucher->expires_s);
    }
    if (d->kind != SessionKind::Token || d->key != key) return Err(IssueError::refusal());
    d->seen_ms = now_ms;
    d->expires_s = std::max(d->expires_s, expires);
    d->password = false;
  } else {
    auto room = make_room(f.devices, now_ms, std::nullopt, false);
    if (!room) return Err(IssueError::refusal());
    dropped = std::move(*room);
    f.devices.push_back(Device{std::string(device_id), clean_name(name), now_ms, now_ms, expires,
                               SessionKind::Token, std::nullopt, std::string(key), false, true, std::nullopt});
    d = &f.devices.back();
  }
  // The token carries this issue's expiry, not a refreshed record's later one.
  Session s{token_locked(f, d->id, expires), *d, expires, std::move(dropped)};
  if (auto saved = write_locked(f); !saved) return Err(IssueError{false, std::move(saved).error()});
  file_ = std::move(f);
  return s;
}

orvel_core::Result<Session, IssueError> Auth::take_key(std::string_view old_id, std::string_view key,
                                                       std::string_view new_id) {
  std::lock_guard lock(mu_);
  AuthFile f = file_;
  const Device* old = find(f.devices, old_id);
  if (old == nullptr || old->kind != SessionKind::Token || (old->key && *old->key != key))
    return Err(IssueError::refusal());
  Device moved = *old;
  std::erase_if(f.devices, [&](const Device& d) { return d.id == old_id || d.id == new_id; });
  for (Device& r : f.devices)
    if (r.by == old_id) r.by = std::string(new_id);
  moved.id = std::string(new_id);
  moved.key = std::string(key);
  moved.by_key = false;
  f.devices.push_back(moved);
  Session s{token_locked(f, moved.id, moved.expires_s), moved, moved.expires_s, {}};
  if (auto saved = write_locked(f); !saved) return Err(IssueError{false, std::move(saved).error()});
  file_ = std::move(f);
  return s;
}

std::optional<Device> Auth::verify(std::string_view token, SessionKind kind) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view id = token.substr(0, first);
  const std::string_view signature = token.substr(second + 1);
  auto expires = decimal(token.substr(first + 1, second - first - 1));
  if (!expires || signature.size() != 43) return std::nullopt;
  std::lock_guard lock(mu_);
  const std::string expected = token_locked(file_, id, *expires);
  if (!secrets::same_bytes(expected, token)) return std::nullopt;
  const std::uint64_t now_ms = clock_.now_ms();
  const std::uint64_t now_s = now_ms / 1000;
  Device* d = find(file_.devices, id);
  // The token's own expiry decides; a refreshed record may outlast it.
  if (*expires <= now_s || d == nullptr || d->kind != kind) return std::nullopt;
  d->seen_ms = now_ms;
  const Device out = *d;
  if (!seen_written_ms_ || now_ms - std::min(now_ms, *seen_written_ms_) >= kSeenWriteEvery) {
    seen_written_ms_ = now_ms;
    if (!write_locked(file_)) unsaved_ = true;
  }
  return out;
}

Revoked Auth::revoke(std::string_view device_id) {
  std::lock_guard lock(mu_);
  if (find(file_.devices, device_id) == nullptr) return {};
  Revoked out{with_paired(file_.devices, device_id), std::nullopt};
  remove_ids(file_.devices, out.ids);
  if (auto saved = write_locked(file_); !saved) {
    unsaved_ = true;
    out.unsaved = std::move(saved).error();
  }
  return out;
}

std::vector<std::string> Auth::outlived() const {
  const std::uint64_t now_s = clock_.now_ms() / 1000;
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Device& d : file_.devices) {
    if (!d.key || !d.by) continue;
    const Device* voucher = find(file_.devices, *d.by);
    if (voucher == nullptr || voucher->expires_s <= now_s) out.push_back(d.id);
  }
  return out;
}

std::vector<std::string> Auth::by_key() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Device& d : file_.devices)
    if (d.by_key) out.push_back(d.id);
  return out;
}

orvel_core::Result<bool, IoError> Auth::setup_password(std::string_view device_id, std::string_view mark,
                                                       std::string_view new_password) {
  std::lock_guard lock(mu_);
  const Device* d = find(file_.devices, device_id);
  const std::uint64_t now_s = clock_.now_ms() / 1000;
  if (d == nullptr || d->setup != mark || now_s >= d->expires_s) return false;
  auto salt = make_salt();
  if (!salt) return Err(no_random_source());
  AuthFile f = file_;
  f.password = std::string(new_password);
  f.salt = std::move(*salt);
  f.devices.clear();
  if (auto saved = write_locked(f); !saved) return Err(std::move(saved).error());
  file_ = std::move(f);
  ++generation_;
  return true;
}

std::vector<std::string> with_paired(const std::vector<Device>& devices, std::string_view id) {
  std::vector<std::string> out{std::string(id)};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const Device& d : devices)
      if (d.by == out[i] && std::find(out.begin(), out.end(), d.id) == out.end()) out.push_back(d.id);
  return out;
}

std::vector<std::string> expired(std::vector<Device>& devices, std::uint64_t now_ms) {
  const std::uint64_t now_s = now_ms / 1000;
  std::vector<std::string> out;
  for (const Device& d : devices)
    if (d.expires_s <= now_s) append(out, with_paired(devices, d.id));
  remove_ids(devices, out);
  return out;
}

std::string set_cookie(std::string_view name, const Session& session, bool secure) {
  const std::uint64_t created_s = session.device.created_ms / 1000;
  const std::uint64_t max_age = session.device.expires_s > created_s ? session.device.expires_s - created_s : 0;
  std::string out(name);
  out += '=';
  out += session.token;
  out += "; Path=/; HttpOnly; SameSite=";
  out += session.device.kind == SessionKind::LoopbackCookie ? "Strict" : "Lax";
  out += "; Max-Age=";
  out += std::to_string(max_age);
  if (secure) out += "; Secure";
  return out;
}

std::string clean_name(std::string_view requested) {
  std::string kept;
  kept.reserve(requested.size());
  for (std::size_t i = 0; i < requested.size();) {
    const auto d = orvel_text::decode(requested, i);
    i += d.len;
    if (d.c <= 0x1F || (d.c >= 0x7F && d.c <= 0x9F)) continue;
    orvel_text::append_utf8(kept, d.c);
  }
  const std::string_view trimmed = orvel_text::trim_white_space(kept);
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < trimmed.size() && count < 80; ++count) {
    const auto d = orvel_text::decode(trimmed, i);
    out.append(trimmed.substr(i, d.len));
    i += d.len;
  }
  return out.empty() ? std::string("Unnamed device") : out;
}

std::optional<std::string> host_name(std::string_view raw) {
  std::string name(orvel_text::trim_white_space(raw));
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (name.empty() || name.size() > 253 || name == "localhost" || name.ends_with(".localhost")) return std::nullopt;
  std::size_t labels = 0;
  std::string_view rest = name;
  std::string_view last;
  while (true) {
    const auto dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  if (labels < 2 || std::none_of(last.begin(), last.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
    return std::nullopt;
  return name;
}

}  // namespace orvel_server::auth
