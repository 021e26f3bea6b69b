#pragma once

// What a mail source reports about an account's identities and the folders it
// may write to; carried in account records and their write rights.

#include <string>

#include "orvel_core/json/describe.hpp"

namespace orvel_source {

// One identity the account may send as.
struct SendAs {
  std::string address;
  std::string name;
  bool default_ = false;  // the provider's default identity
  bool verified = false;
  std::string signature_html;  // empty when none
  std::string signature;       // plain text; empty when none
  static constexpr orvel_core::json::FieldOpts json_fields[] = {{"default_", "default"}};
  bool operator==(const SendAs&) const = default;
};
ORVEL_RECORD(SendAs, address, name, default_, verified, signature_html, signature)

// One folder or label the account may file into.
struct WritableFolder {
  std::string id;     // the collection id
  bool read = false;  // the read state can be written there
  bool star = false;  // the star can be written there
  bool operator==(const WritableFolder&) const = default;
};
ORVEL_RECORD(WritableFolder, id, read, star)

}  // namespace orvel_source
