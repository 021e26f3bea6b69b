// Fuzzes the readers of the bodies that the remote-access, host-list and
// sign-in handlers take: any bytes are read or refused, never a crash, and
// what is read is written back as a body that reads the same.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "orvel_core/json/json.hpp"
#include "orvel_server/http/remote.hpp"
#include "orvel_server/http/sign_in.hpp"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "handler_bodies_fuzz: %s\n", what);
  std::abort();
}

template <class Record, class Same>
void round_trip(std::string_view in, Same same) {
  auto read = orvel_core::json::from_text<Record>(in);
  if (!read) return;
  auto again = orvel_core::json::from_text<Record>(orvel_core::json::to_text(*read));
  if (!again || !same(*read, *again)) die("a body read does not read the same once written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvel_server::http;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  round_trip<RemoteRequest>(in, [](const auto& a, const auto& b) { return a.enabled == b.enabled; });
  round_trip<Hosts>(in, [](const auto& a, const auto& b) { return a == b; });
  round_trip<LoginBody>(in, [](const auto& a, const auto& b) {
    return a.username == b.username && a.password == b.password && a.device == b.device;
  });
  return 0;
}
