#pragma once

// The browsers and devices that hold sessions with the service: listed, with
// the asker's own marked, and signed out one by one.
//
//   GET    /api/devices        devices   any admitted caller
//   DELETE /api/devices/{id}   revoke    any admitted caller; who may sign
//                                        out whom is decided inside

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/json/describe.hpp"
#include "orvel_server/auth/file.hpp"
#include "orvel_server/http/message.hpp"
#include "orvel_server/http/served.hpp"

namespace orvel_server::http {

// One device record as the list shows it; the key, the set-up mark and how
// the record was admitted are never shown.
struct DeviceRow {
  std::string id;
  std::string name;
  std::uint64_t created_ms = 0;
  std::uint64_t seen_ms = 0;
  std::uint64_t expires_s = 0;
  auth::SessionKind kind = auth::SessionKind::Token;
  std::optional<std::string> by;
  bool current = false;  // the device whose session asks

  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"by", {}, orvel_core::json::Presence::Defaulted, orvel_core::json::Omit::WhenNone},
  };
  bool operator==(const DeviceRow&) const = default;
};
ORVEL_RECORD(DeviceRow, id, name, created_ms, seen_ms, expires_s, kind, by, current)

inline constexpr std::string_view kOnlyItself =
    "Another device can be signed out in Tovra on the computer the service runs on, or after signing in with the "
    "password.";

boost::asio::awaitable<Answer> devices(std::shared_ptr<const Served> served, Request request);
boost::asio::awaitable<Answer> revoke(std::shared_ptr<const Served> served, Request request, std::string id);

}  // namespace orvel_server::http
