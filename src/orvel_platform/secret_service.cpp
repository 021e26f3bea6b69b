// The Secret Service client behind the credential store, built into the
// D-Bus module: one item per (service name, credential handle), the handle as
// the item's user name, in the session's default collection.

#include <sdbus-c++/sdbus-c++.h>
#include <string.h>

#include <cstdlib>
#include <map>
#include <mutex>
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

using Secret = sdbus::Struct<sdbus::ObjectPath, std::vector<std::uint8_t>,
                             std::vector<std::uint8_t>, std::string>;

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

// Whether an error says the service, or the session it gave, is gone: the
// daemon ended (and the bus may start another) or the connection broke.
bool gone(const sdbus::Error& e) {
  static constexpr std::string_view kGone[] = {
      "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
      "org.freedesktop.DBus.Error.NoReply",        "org.freedesktop.DBus.Error.Disconnected",
      "org.freedesktop.DBus.Error.UnknownObject",  "org.freedesktop.Secret.Error.NoSession",
  };
  const std::string name = e.getName();
  for (std::string_view g : kGone)
    if (name == g) return true;
  return false;
}

// The session bus address the library connects to; empty when unset.
std::string bus_address() {
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return a ? a : "";
}

}  // namespace

}  // namespace orvel_platform::secrets::bus

// One connection and one Secret Service session per process, shared by every
// credential read and write and taken in turns. A connection per read cost a
// new client of the keyring daemon each time, and gnome-keyring has been seen
// to abort when new clients come quickly one after another.
struct orvel_platform::dbus::SecretSession {
  struct Shared {
    std::mutex lock;
    std::string address;
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> service;
    sdbus::ObjectPath session;
  };

  // Never destroyed: the connection ends with the process, and a thread
  // still reading a credential at exit keeps a live object.
  static Shared& shared() {
    static Shared* s = new Shared;
    return *s;
  }

  // With the lock held: a connection to the current session bus and an
  // open session on it.
  static orvel_platform::secrets::Result<void> ensure(Shared& s) {
    using namespace orvel_platform::secrets::bus;
    const std::string address = bus_address();
    if (s.connection && s.address != address) drop(s, true);
    if (!s.connection) {
      try {
        s.connection = sdbus::createSessionBusConnection();
      } catch (const sdbus::Error& e) {
        orvel_platform::secrets::SecretError out{
            orvel_platform::secrets::SecretError::Kind::Platform,
            std::string(dbus::kNoSecretService)};
        out.cause = std::make_shared<const orvel_platform::secrets::SecretError>(platform_error(e));
        return orvel_core::Err(std::move(out));
      }
      s.address = address;
    }
    if (!s.session.empty()) return {};
    try {
      if (!s.service) s.service = sdbus::createProxy(*s.connection, kSecrets, kServicePath);
      sdbus::Variant output;
      s.service->callMethod("OpenSession")
          .onInterface(kServiceIface)
          .withArguments("plain", sdbus::Variant(std::string()))
          .storeResultsTo(output, s.session);
    } catch (const sdbus::Error& e) {
      if (gone(e)) drop(s, e.getName() == "org.freedesktop.DBus.Error.Disconnected");
      return orvel_core::Err(platform_error(e));
    }
    return {};
  }

  // Forgets the session, and the connection too when it broke.
  static void drop(Shared& s, bool connection) {
    s.session = sdbus::ObjectPath();
    if (connection) {
      s.service.reset();
      s.connection.reset();
    }
  }

  // Runs `call` with the lock held; once more on a fresh session when the
  // first try found the service or its session gone.
  template <class Call>
  static orvel_platform::secrets::Result<void> run(Call&& call) {
    using namespace orvel_platform::secrets::bus;
    Shared& s = shared();
    std::lock_guard hold(s.lock);
    for (int attempt = 0;; ++attempt) {
      ORVEL_TRY(ensure(s));
      try {
        return call(s);
      } catch (const sdbus::Error& e) {
        if (attempt > 0 || !gone(e)) return orvel_core::Err(platform_error(e));
        drop(s, e.getName() == "org.freedesktop.DBus.Error.Disconnected");
      }
    }
  }

  // The unlocked items of (service, handle); NoStorageAccess when only
  // locked ones exist. Throws the bus's errors.
  static orvel_platform::secrets::Result<std::vector<sdbus::ObjectPath>> items(
      Shared& s, const std::string& svc, const std::string& handle) {
    using namespace orvel_platform::secrets::bus;
    std::vector<sdbus::ObjectPath> unlocked, locked;
    s.service->callMethod("SearchItems")
        .onInterface(kServiceIface)
        .withArguments(attributes(svc, handle))
        .storeResultsTo(unlocked, locked);
    if (unlocked.empty() && !locked.empty())
      return orvel_core::Err(storage("the keyring is locked"));
    return unlocked;
  }
};

namespace orvel_platform::secrets::bus {

Result<dbus::SecretSession*> open() {
  auto& s = dbus::SecretSession::shared();
  std::lock_guard hold(s.lock);
  ORVEL_TRY(dbus::SecretSession::ensure(s));
  return new dbus::SecretSession;
}

void close(dbus::SecretSession* bus) {
  delete bus;
}

Result<void> get(dbus::SecretSession&, const std::string& svc, const std::string& handle,
                 dbus::SecretSink sink, void* context) {
  return dbus::SecretSession::run([&](dbus::SecretSession::Shared& s) -> Result<void> {
    ORVEL_TRY_ASSIGN(auto found, dbus::SecretSession::items(s, svc, handle));
    if (found.empty())
      return orvel_core::Err(
          SecretError{SecretError::Kind::NoEntry, "no matching entry found in secure storage"});
    std::map<sdbus::ObjectPath, Secret> secrets;
    s.service->callMethod("GetSecrets")
        .onInterface(kServiceIface)
        .withArguments(std::vector<sdbus::ObjectPath>{found.front()}, s.session)
        .storeResultsTo(secrets);
    auto it = secrets.find(found.front());
    if (it == secrets.end()) return orvel_core::Err(storage("the keyring is locked"));
    auto& value = std::get<2>(it->second);
    sink(context, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    for (auto& [path, secret] : secrets) wipe(std::get<2>(secret));
    return {};
  });
}

Result<void> set(dbus::SecretSession&, const std::string& svc, const std::string& handle,
                 std::string_view secret) {
  return dbus::SecretSession::run([&](dbus::SecretSession::Shared& s) -> Result<void> {
    std::map<std::string, sdbus::Variant> properties;
    properties.emplace("org.freedesktop.Secret.Item.Label",
                       sdbus::Variant("Password for '" + handle + "' on '" + svc + "'"));
    properties.emplace("org.freedesktop.Secret.Item.Attributes",
                       sdbus::Variant(attributes(svc, handle)));
    Secret value(s.session, std::vector<std::uint8_t>{},
                 std::vector<std::uint8_t>(secret.begin(), secret.end()), "text/plain");
    sdbus::ObjectPath item, prompt;
    try {
      auto collection = sdbus::createProxy(*s.connection, kSecrets, kDefaultCollection);
      collection->callMethod("CreateItem")
          .onInterface(kCollectionIface)
          .withArguments(properties, value, true)
          .storeResultsTo(item, prompt);
    } catch (const sdbus::Error&) {
      wipe(std::get<2>(value));
      throw;
    }
    wipe(std::get<2>(value));
    if (prompt != "/") return orvel_core::Err(storage("the keyring is locked"));
    return {};
  });
}

Result<void> remove(dbus::SecretSession&, const std::string& svc, const std::string& handle) {
  return dbus::SecretSession::run([&](dbus::SecretSession::Shared& s) -> Result<void> {
    ORVEL_TRY_ASSIGN(auto found, dbus::SecretSession::items(s, svc, handle));
    for (const auto& path : found) {
      sdbus::ObjectPath prompt;
      auto item = sdbus::createProxy(*s.connection, kSecrets, path);
      item->callMethod("Delete").onInterface(kItemIface).storeResultsTo(prompt);
      if (prompt != "/") return orvel_core::Err(storage("the keyring is locked"));
    }
    return {};
  });
}

}  // namespace orvel_platform::secrets::bus
