#pragma once

// Records of the person's stored Google OAuth clients, of moving an account
// onto one (adoption) and of the offer to revoke an account's earlier grant.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel_core/json/describe.hpp"

namespace orvel_store::google_clients {

struct StoredClient {
  std::string id;
  std::string name;
  std::string hint;
  std::string project;
  std::optional<std::string> domain;
  std::string credential;
  std::string host;
  std::int64_t added_ms = 0;
  std::optional<std::string> client_id;
  std::vector<std::string> accounts;  // names of the accounts signing in through it, by name
  bool operator==(const StoredClient&) const = default;
};
ORVEL_RECORD(StoredClient, id, name, hint, project, domain, credential, host, added_ms, client_id, accounts)

struct Adoption {
  std::string file;
  std::optional<std::string> client;
  std::string state;  // "trying", "held" or "done"
  std::optional<std::string> reason;
  std::int64_t tries = 0;
  std::int64_t at_ms = 0;
  bool operator==(const Adoption&) const = default;
};
ORVEL_RECORD(Adoption, file, client, state, reason, tries, at_ms)

struct RevokeOffer {
  std::string credential;
  std::string host;
  std::string old_config;
  std::int64_t at_ms = 0;
  bool operator==(const RevokeOffer&) const = default;
};
ORVEL_RECORD(RevokeOffer, credential, host, old_config, at_ms)

// A Microsoft app registration, listed beside the Google clients.
struct MsRegistration {
  std::string id;
  std::string name;
  std::string app;
  std::string tenant;
  std::int64_t added_ms = 0;
  std::vector<std::string> accounts;  // names of the IMAP accounts signing in through it, by name
  bool operator==(const MsRegistration&) const = default;
};
ORVEL_RECORD(MsRegistration, id, name, app, tenant, added_ms, accounts)

}  // namespace orvel_store::google_clients
