#pragma once

// The person's own Google OAuth clients and Microsoft app registrations as
// the application shows them, the result of checking a Google client, how a
// stored client fits an address, and the state of moving an account onto one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel_api/provider.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/kept_json.hpp"

namespace orvel_api::accounts {

// A Google OAuth client stored in the profile. The client secret is never part
// of it.
struct GoogleClient {
  std::string id;           // the profile's identifier for it
  std::string name;         // as the person named it
  std::string client_hint;  // project, "-", first and last four of the key part
  std::string project;      // the project number
  std::optional<std::string> client_id;
  bool internal = false;  // serves one organisation's domain only
  std::optional<std::string> domain;
  int64_t added_ms = 0;
  std::vector<std::string> accounts;  // sorted by bytes
  bool operator==(const GoogleClient&) const = default;
};
ORVEL_RECORD(GoogleClient, id, name, client_hint, project, client_id, internal, domain, added_ms,
             accounts)

// A Google client or a Microsoft app registration, as the sign-in list shows it.
struct SignInClient {
  std::string id;
  std::string name;
  orvel_domain::statics::Kept provider;  // "google" or "microsoft"
  std::optional<std::string> client_id;
  std::optional<std::string> tenant;  // Microsoft only
  bool internal = false;
  std::optional<std::string> domain;
  int64_t added_ms = 0;
  std::vector<std::string> accounts;
  bool operator==(const SignInClient&) const = default;
};
ORVEL_RECORD(SignInClient, id, name, provider, client_id, tenant, internal, domain, added_ms,
             accounts)

struct GoogleClientCheck {
  std::optional<provider::ClientProblem> problem;
  std::optional<std::string> project;  // none when Google was not asked
  bool asked_google = false;           // the test request got an answer
  bool operator==(const GoogleClientCheck&) const = default;
};
ORVEL_RECORD(GoogleClientCheck, problem, project, asked_google)

// A stored client that fits an address being set up.
struct ClientFit {
  GoogleClient client;
  bool internal = false;
  bool operator==(const ClientFit&) const = default;
};
ORVEL_RECORD(ClientFit, client, internal)

// Moving a Google account onto one of the person's stored clients.
struct ClientAdoption {
  bool trying = false;                // false while held
  std::optional<std::string> reason;  // why it is held
  uint32_t tries = 0;
  bool operator==(const ClientAdoption&) const = default;
};
ORVEL_RECORD(ClientAdoption, trying, reason, tries)

// An earlier Google grant of an account that may be revoked.
struct OldGrant {
  std::optional<std::string> client;  // the stored client's name
  int64_t since_ms = 0;
  bool operator==(const OldGrant&) const = default;
};
ORVEL_RECORD(OldGrant, client, since_ms)

}  // namespace orvel_api::accounts
