#include "orvel_server/auth/file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "orvel_core/json/json.hpp"
#include "orvel_mesh/identity.hpp"
#include "orvel_server/owner_file.hpp"
#include "orvel_server/secrets.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_server::auth {

namespace {

namespace fs = std::filesystem;
namespace json = orvel_core::json;
using orvel_core::Err;

constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The reader's class of a failure: Eof for text that ends too soon, Syntax
// for text that is no JSON, Data for JSON that is no such record.
std::string_view failure_class(std::string_view text, const json::Error& e) {
  if (json::from_text<json::Value>(text)) return "Data";
  return std::string_view(e.message).starts_with("EOF while parsing") ? "Eof" : "Syntax";
}

IoError unreadable(std::string_view text, const json::Error& e) {
  return IoError::of(std::errc::invalid_argument,
                     "service-auth.json cannot be read (" + std::string(failure_class(text, e)) + ")");
}

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Compact JSON text indented: one member or element a line, ": " after
// keys, empty containers as [] and {}.
std::string indented(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < compact.size()) out += compact[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; out += c; break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          newline(out, ++depth);
        }
        break;
      case '}':
      case ']': newline(out, --depth); out += c; break;
      case ',': out += c; newline(out, depth); break;
      case ':': out += ": "; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

void json_debug(std::string& out, const AuthFile& f) {
  out += "AuthFile { version: ";
  json::debug(out, f.version);
  out += ", password: [secret], salt: [secret], remote: ";
  json::debug(out, f.remote);
  out += ", allowed_hosts: ";
  json::debug(out, f.allowed_hosts);
  out += ", devices: ";
  json::debug(out, f.devices);
  out += " }";
}

void json_debug(std::string& out, const Earlier& f) {
  out += "Earlier { version: ";
  json::debug(out, f.version);
  out += ", password: [secret], remote: ";
  json::debug(out, f.remote);
  out += ", allowed_hosts: ";
  json::debug(out, f.allowed_hosts);
  out += " }";
}

IoError no_random_source() { return IoError::of(std::errc::io_error, "no random source"); }

std::optional<std::string> new_password() {
  auto bytes = secrets::random_bytes(32);
  if (!bytes) return std::nullopt;
  std::string out;
  out.reserve(32);
  for (char b : *bytes) out += kLetters[static_cast<unsigned char>(b) & 63];
  return out;
}

std::optional<std::string> make_salt() {
  auto bytes = secrets::random_bytes(32);
  if (!bytes) return std::nullopt;
  return orvel_mesh::identity::base64url(*bytes);
}

bool generated_form(std::string_view password) {
  return password.size() == 32 && password.find_first_not_of(kLetters) == std::string_view::npos;
}

std::string render(const AuthFile& file) { return indented(json::to_text(file)); }

orvel_core::Result<void, IoError> save(const fs::path& path, const AuthFile& file) {
  auto tag = secrets::random_bytes(8);
  if (!tag) return Err(no_random_source());
  fs::path temp = path;
  temp += "." + secrets::hex(*tag) + ".tmp";
  return write_owner_only(temp, path, render(file));
}

orvel_core::Result<Opened, IoError> read_at_start(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Err(IoError::of(errno));
    auto password = new_password();
    auto salt = password ? make_salt() : std::nullopt;
    if (!salt) return Err(no_random_source());
    Opened made{AuthFile{2, std::move(*password), std::move(*salt), false, {}, {}}, true};
    if (auto saved = save(path, made.file); !saved) return Err(std::move(saved).error());
    return made;
  }
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0600) != 0) return Err(IoError::of(errno));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(IoError::of(errno != 0 ? errno : EIO));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Err(IoError::of(EIO));
  // Text that is no UTF-8 is not well-formed JSON.
  if (!orvel_text::valid_utf8(text))
    return Err(IoError::of(std::errc::invalid_argument, "service-auth.json cannot be read (Syntax)"));

  auto earlier = json::from_text<Earlier>(text);
  if (!earlier) return Err(unreadable(text, earlier.error()));
  if (earlier->version == 1) {
    std::optional<std::string> password = generated_form(earlier->password) ? earlier->password : new_password();
    auto salt = password ? make_salt() : std::nullopt;
    if (!salt) return Err(no_random_source());
    Opened upgraded{AuthFile{2, std::move(*password), std::move(*salt), earlier->remote,
                             std::move(earlier->allowed_hosts), {}},
                    true};
    if (auto saved = save(path, upgraded.file); !saved) return Err(std::move(saved).error());
    return upgraded;
  }
  if (earlier->version != 2)
    return Err(IoError::of(std::errc::invalid_argument,
                           "service-auth.json is version " + std::to_string(earlier->version) + ", not 2"));
  auto file = json::from_text<AuthFile>(text);
  if (!file) return Err(unreadable(text, file.error()));
  return Opened{std::move(*file), false};
}

}  // namespace orvel_server::auth
