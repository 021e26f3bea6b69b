#pragma once

// The reader of mail autoconfiguration documents (the "clientConfig" XML
// format): the incoming IMAP servers, the outgoing SMTP servers and the
// display name. No XML parser: elements are found by plain, case-sensitive
// text search for their tags, and nothing is decoded (no entities, CDATA or
// comments). Pure; never fails; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/provider.hpp"

namespace source_gmail::discover {

using orvel_api::provider::ServerSetting;

struct AutoconfigSettings {
  std::vector<ServerSetting> imap;  // never empty
  std::optional<std::string> display_name;  // without control characters, at most 80 characters
  std::vector<ServerSetting> smtp;
  bool operator==(const AutoconfigSettings&) const = default;
};

// The settings of a document; none when it is no clientConfig document or
// names no usable IMAP server.
std::optional<AutoconfigSettings> parse_autoconfig(std::string_view document);

namespace autoconfig {

// The content of the first element called `name`, trimmed.
std::optional<std::string_view> tag(std::string_view text, std::string_view name);
// The contents of every element called `name` whose start tag says
// type="kind", in order, untrimmed.
std::vector<std::string_view> blocks(std::string_view text, std::string_view name, std::string_view kind);
// One server from the content of one server element.
std::optional<ServerSetting> setting(std::string_view block);

}  // namespace autoconfig
}  // namespace source_gmail::discover
