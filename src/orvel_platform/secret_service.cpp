#include "orvel_platform/secret_service.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <vector>

namespace orvel_platform::secrets {

namespace {

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kDefaultCollection = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr std::string_view kUnavailable = "no secret service provider or dbus session found";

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
  orvel_core::wipe_bytes(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace

struct Keychain::Bus {
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IProxy> service;
  sdbus::ObjectPath session;

  std::map<std::string, std::string> attributes(const std::string& svc, const std::string& handle) {
    return {{"service", svc}, {"username", handle}};
  }

  // The unlocked items of (service, handle); NoStorageAccess when only locked ones exist.
  Result<std::vector<sdbus::ObjectPath>> items(const std::string& svc, const std::string& handle) {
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

Keychain::Keychain(std::unique_ptr<Bus> bus, std::string service, std::string handle)
    : bus_(std::move(bus)), service_(std::move(service)), handle_(std::move(handle)) {}

Keychain::~Keychain() {
  if (bus_ && bus_->service && !bus_->session.empty()) {
    try {
      auto session = sdbus::createProxy(*bus_->connection, kSecrets, bus_->session);
      session->callMethod("Close").onInterface("org.freedesktop.Secret.Session");
    } catch (const sdbus::Error&) {
      // The session ends with the connection anyway.
    }
  }
}

Result<std::unique_ptr<Keychain>> Keychain::connect(std::string service, std::string handle) {
  auto bus = std::make_unique<Bus>();
  try {
    bus->connection = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    SecretError out{SecretError::Kind::Platform, std::string(kUnavailable)};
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
  return std::unique_ptr<Keychain>(new Keychain(std::move(bus), std::move(service), std::move(handle)));
}

Result<orvel_core::SecretText> Keychain::get() {
  ORVEL_TRY_ASSIGN(auto found, bus_->items(service_, handle_));
  if (found.empty()) return orvel_core::Err(SecretError{SecretError::Kind::NoEntry, "no matching entry found in secure storage"});
  std::map<sdbus::ObjectPath, Secret> secrets;
  try {
    bus_->service->callMethod("GetSecrets")
        .onInterface(kServiceIface)
        .withArguments(std::vector<sdbus::ObjectPath>{found.front()}, bus_->session)
        .storeResultsTo(secrets);
  } catch (const sdbus::Error& e) {
    return orvel_core::Err(platform_error(e));
  }
  auto it = secrets.find(found.front());
  if (it == secrets.end()) return orvel_core::Err(storage("the keyring is locked"));
  auto& value = std::get<2>(it->second);
  orvel_core::SecretText text(
      std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  for (auto& [path, secret] : secrets) wipe(std::get<2>(secret));
  return text;
}

Result<void> Keychain::set(std::string_view secret) {
  std::map<std::string, sdbus::Variant> properties;
  properties.emplace("org.freedesktop.Secret.Item.Label",
                     sdbus::Variant("Password for '" + handle_ + "' on '" + service_ + "'"));
  properties.emplace("org.freedesktop.Secret.Item.Attributes",
                     sdbus::Variant(bus_->attributes(service_, handle_)));
  Secret value(bus_->session, std::vector<std::uint8_t>{},
               std::vector<std::uint8_t>(secret.begin(), secret.end()), "text/plain");
  sdbus::ObjectPath item, prompt;
  try {
    auto collection = sdbus::createProxy(*bus_->connection, kSecrets, kDefaultCollection);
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

Result<void> Keychain::remove() {
  ORVEL_TRY_ASSIGN(auto found, bus_->items(service_, handle_));
  for (const auto& path : found) {
    sdbus::ObjectPath prompt;
    try {
      auto item = sdbus::createProxy(*bus_->connection, kSecrets, path);
      item->callMethod("Delete").onInterface(kItemIface).storeResultsTo(prompt);
    } catch (const sdbus::Error& e) {
      return orvel_core::Err(platform_error(e));
    }
    if (prompt != "/") return orvel_core::Err(storage("the keyring is locked"));
  }
  return {};
}

bool absent(const SecretError& e) noexcept {
  if (e.kind != SecretError::Kind::Platform) return false;
  if (e.message == kUnavailable) return true;
  return e.name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         e.name == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

}  // namespace orvel_platform::secrets
