// Fuzzes the reader of request heads: any bytes give a request, a refusal
// with one of its three statuses, or "not yet whole", never a crash; a
// request read keeps what the router relies on.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "orvel_server/connections/head.hpp"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "request_head_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // A small limit too, so that the over-limit roads are reached.
  for (std::size_t limit : {std::size_t{65536}, std::size_t{64}}) {
    const auto head = orvel_server::connections::read_head(in, limit);
    if (head.request && head.refusal != 0) die("both a request and a refusal");
    if (head.refusal != 0 && head.refusal != 400 && head.refusal != 414 && head.refusal != 431)
      die("an unknown refusal");
    if (!head.request) continue;
    const auto& r = *head.request;
    if (r.method.empty()) die("a request without a method");
    if (r.path().empty()) die("an empty path");
    if (r.websocket && r.method != "GET") die("a WebSocket asked for without GET");
    for (const auto& f : r.headers.fields())
      if (f.name.empty()) die("a header without a name");
  }
  return 0;
}
