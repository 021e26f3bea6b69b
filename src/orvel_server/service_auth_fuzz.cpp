// Fuzzes the readers of the service password file and of what browsers and
// devices present to the authentication store: the file in both layouts,
// session tokens, host names and device names. Never crash; a file that
// reads writes back to text that reads as the same file; no made-up token
// is accepted; a host name that is accepted is clean and accepted again as
// itself; a kept device name is never empty and at most 80 characters.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "orvel_core/json/json.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_text/utf8.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// One store for the whole run, in a folder of its own that goes with it.
struct Held {
  std::filesystem::path folder;
  std::shared_ptr<orvel_server::auth::Auth> store;
  Held() {
    std::string made = (std::filesystem::temp_directory_path() / "service-auth-fuzz-XXXXXX").string();
    require(::mkdtemp(made.data()) != nullptr);
    folder = made;
    auto opened = orvel_server::auth::Auth::open(folder);
    require(bool(opened));
    store = std::move(*opened);
  }
  ~Held() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

orvel_server::auth::Auth& store() {
  static Held held;
  return *held.store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace json = orvel_core::json;
  namespace auth = orvel_server::auth;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto file = json::from_bytes<auth::AuthFile>(in)) {
    auto back = json::from_text<auth::AuthFile>(auth::render(*file));
    require(back && *back == *file);
  }
  (void)json::from_bytes<auth::Earlier>(in);

  require(!store().verify(in, auth::SessionKind::Token));
  require(!store().verify(in, auth::SessionKind::LoopbackCookie));

  if (auto host = auth::host_name(in)) {
    require(auth::host_name(*host) == host);
    require(host->size() <= 253);
  }
  const std::string name = auth::clean_name(in);
  require(!name.empty() && orvel_text::count_chars(name) <= 80);
  return 0;
}
