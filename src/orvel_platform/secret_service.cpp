// The Secret Service client behind the credential store, built into the
// D-Bus module: one item per (service name, credential handle), the handle as
// the item's user name, in the session's default collection.

#include <sdbus-c++/sdbus-c++.h>

#include <string.h>

#include <map>
#include <vector>

#include "orvel_platform/dbus_parts.hpp"

namespace orvel_platform::secrets::bus {

namespace {

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kDefaultCollection = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";

using Secret = sdbus::Struct<sdbus::ObjectPath, std::vector<std::uint8_t>, std::vector<std::uint8_t>,
                             std::string>;

// The message is the D-Bus error's own text: reason() looks for words in it,
// and every error name would match "dbus". The name is kept apart.
SecretError platform_error(const sdbus::Error& e) {
  SecretError out{SecretError::Kind::Platform, e.getMessage()};
  out.name = e.getName();
  return out;
}

SecretError storage(std::string message) {
  return {SecretError::Kind::NoStorageAccess, std::move(message)};
}

// Overwrites a D-Bus byte array that held a secret.
void wipe(std::vector<std::uint8_t>& bytes) {
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
  bytes.clear();
}

std::map<std::string, std::string> attributes(const std::string& svc, const std::string& handle) {
  return {{"service", svc}, {"username", handle}};
}

}  // namespace

}  // namespace orvel_platform::secrets::bus

struct orvel_platform::dbus::SecretSession {
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IProxy> service;
  sdbus::ObjectPath session;

  // The unlocked items of (service, handle); NoStorageAccess when only locked ones exist.
  orvel_platform::secrets::Result<std::vector<sdbus::ObjectPath>> items(const std::string& svc,
                                                                       const std::string& handle) {
    using namespace orvel_platform::secrets::bus;
    std::vector<sdbus::ObjectPath> unlocked, locked;
    try {
      service->callMethod("SearchItems")
          .onInterface(kServiceIface)
          .withArguments(attributes(svc, handle))
          .storeResultsTo(unlocked, locked);
    } catch (const sdbus::Error& e) {
      return orvel_core::Err(platform_error(e));
    }
    if (unlocked.empty() && !locked.empty()) return orvel_core::Err(storage("the keyring is locked"));
    return unlocked;
  }
};

namespace orvel_platform::secrets::bus {

Result<dbus::SecretSession*> open() {
  auto bus = std::make_unique<dbus::SecretSession>();
  try {
    bus->connection = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    SecretError out{SecretError::Kind::Platform, std::string(dbus::kNoSecretService)};
    out.cause = std::make_shared<const SecretError>(platform_error(e));
    return orvel_core::Err(std::move(out));
  }
  try {
    bus->service = sdbus::createProxy(*bus->connection, kSecrets, kServicePath);
    sdbus::Variant output;
    bus->service->callMethod("OpenSession")
        .onInterface(kServiceIface)
        .withArguments("plain", sdbus::Variant(std::string()))
        .storeResultsTo(output, bus->session);
  } catch (const sdbus::Error& e) {
    return orvel_core::Err(platform_error(e));
  }
  return bus.release();
}

void close(dbus::SecretSession* bus) {
  if (!bus) return;
  if (bus->service && !bus->session.empty()) {
    try {
      auto session = sdbus::createProxy(*bus->connection, kSecrets, bus->session);
      session->callMethod("Close").onInterface("org.freedesktop.Secret.Session");
    } catch (const sdbus::Error&) {
      // The session ends with the connection anyway.
    }
  }
  delete bus;
}

Result<void> get(dbus::SecretSession& bus, const std::string& svc, const std::string& handle, dbus::SecretSink sink,
                 void* context) {
  ORVEL_TRY_ASSIGN(auto found, bus.items(svc, handle));
  if (found.empty())
    return orvel_core::Err(SecretError{SecretError::Kind::NoEntry, "no matching entry found in secure storage"});
  std::map<sdbus::ObjectPath, Secret> secrets;
  try {
    bus.service->callMethod("GetSecrets")
        .onInterface(kServiceIface)
        .withArguments(std::vector<sdbus::ObjectPath>{found.front()}, bus.session)
        .storeResultsTo(secrets);
  } catch (const sdbus::Error& e) {
    return orvel_core::Err(platform_error(e));
  }
  auto it = secrets.find(found.front());
  if (it == secrets.end()) return orvel_core::Err(storage("the keyring is locked"));
  auto& value = std::get<2>(it->second);
  sink(context, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  for (auto& [path, secret] : secrets) wipe(std::get<2>(secret));
  return {};
}

Result<void> set(dbus::SecretSession& bus, const std::string& svc, const std::string& handle,
                 std::string_view secret) {
  std::map<std::string, sdbus::Variant> properties;
  properties.emplace("org.freedesktop.Secret.Item.Label",
                     sdbus::Variant("Password for '" + handle + "' on '" + svc + "'"));
  properties.emplace("org.freedesktop.Secret.Item.Attributes", sdbus::Variant(attributes(svc, handle)));
  Secret value(bus.session, std::vector<std::uint8_t>{}, std::vector<std::uint8_t>(secret.begin(), secret.end()),
               "text/plain");
  sdbus::ObjectPath item, prompt;
  try {
    auto collection = sdbus::createProxy(*bus.connection, kSecrets, kDefaultCollection);
    collection->callMethod("CreateItem")
        .onInterface(kCollectionIface)
        .withArguments(properties, value, true)
        .storeResultsTo(item, prompt);
  } catch (const sdbus::Error& e) {
    wipe(std::get<2>(value));
    return orvel_core::Err(platform_error(e));
  }
  wipe(std::get<2>(value));
  if (prompt != "/") return orvel_core::Err(storage("the keyring is locked"));
  return {};
}

Result<void> remove(dbus::SecretSession& bus, const std::string& svc, const std::string& handle) {
  ORVEL_TRY_ASSIGN(auto found, bus.items(svc, handle));
  for (const auto& path : found) {
    sdbus::ObjectPath prompt;
    try {
      auto item = sdbus::createProxy(*bus.connection, kSecrets, path);
      item->callMethod("Delete").onInterface(kItemIface).storeResultsTo(prompt);
    } catch (const sdbus::Error& e) {
      return orvel_core::Err(platform_error(e));
    }
    if (prompt != "/") return orvel_core::Err(storage("the keyring is locked"));
  }
  return {};
}

}  // namespace orvel_platform::secrets::bus

