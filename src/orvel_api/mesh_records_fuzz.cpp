// Fuzzes the readers of the mesh records on any bytes: the snapshot and its
// parts, and every body a mesh route reads. Never crash; what reads was
// UTF-8; on UTF-8 text the text and bytes readers agree, and the value
// reader reads what they read; what reads writes back to text that reads as
// the same record. The classification of an announced address gives only
// addresses that classify as themselves; a name as shown is never empty, at
// most 64 characters, and shows as itself. Inputs are cut at 64 KiB so one
// run stays short.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_api/mesh.hpp"
#include "orvel_api/mesh_keys.hpp"
#include "orvel_api/mesh_reach.hpp"
#include "orvel_api/mesh_settings.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_text/utf8.hpp"

namespace {

namespace cj = orvel_core::json;
using namespace orvel_api::mesh;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "mesh_records_fuzz: %s\n", what);
  std::abort();
}

void require(bool ok, const char* what) {
  if (!ok) die(what);
}

constexpr std::size_t kMaxInput = 64 * 1024;

// Bodies come as bytes: the bytes reader is the one that counts; on UTF-8
// text the text reader agrees with it.
template <class T>
void check_reader(std::string_view in, const char* name) {
  auto bytes = cj::from_bytes<T>(in);
  if (bytes) require(orvel_text::valid_utf8(in), name);
  if (orvel_text::valid_utf8(in)) {
    auto text = cj::from_text<T>(in);
    require(bool(text) == bool(bytes), name);
    if (text) require(*text == *bytes, name);
    else require(text.error() == bytes.error(), name);
    // A value tree keeps the last of repeated keys, so only a reading of
    // the text binds the value reader.
    if (auto value = cj::parse(in); value && bytes) {
      auto from_value = cj::from_value<T>(*value);
      require(from_value && *from_value == *bytes, name);
    }
  }
  if (bytes) {
    auto back = cj::from_text<T>(cj::to_text(*bytes));
    require(back && *back == *bytes, name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), std::min(size, kMaxInput));

  check_reader<MeshView>(in, "MeshView");
  check_reader<ServerView>(in, "ServerView");
  check_reader<DeviceView>(in, "DeviceView");
  check_reader<AccountView>(in, "AccountView");
  check_reader<Address>(in, "Address");
  check_reader<Reach>(in, "Reach");
  check_reader<ChallengeRequest>(in, "ChallengeRequest");
  check_reader<KeySessionRequest>(in, "KeySessionRequest");
  check_reader<DeviceKey>(in, "DeviceKey");
  check_reader<ConnectRequest>(in, "ConnectRequest");
  check_reader<JoinRequest>(in, "JoinRequest");
  check_reader<MeshName>(in, "MeshName");
  check_reader<Prefer>(in, "Prefer");
  check_reader<RemoveServer>(in, "RemoveServer");
  check_reader<OfferingRequest>(in, "OfferingRequest");
  check_reader<PairingAnswer>(in, "PairingAnswer");
  check_reader<PairingState>(in, "PairingState");

  if (auto a = address(in)) {
    require(a->url.starts_with("wss://"), "an address without wss://");
    require(a->via != Via::Loopback, "an announced loopback address");
    require((a->via == Via::Tunnel) == (a->trust == Trust::Web), "a tunnel address not trusted by the web");
    require(address(a->url) == a, "an address that does not classify as itself");
  }
  if (orvel_text::valid_utf8(in)) {
    const std::string shown = clean(in);
    require(!shown.empty() && orvel_text::count_chars(shown) <= 64, "a name shown empty or too long");
    require(clean(shown) == shown, "a name that does not show as itself");
  }
  return 0;
}
