// Fuzzes what agents and their files hand the agents' side of the service:
// the client registry file, client texts, a rights change body, the MCP
// header values compared with a request and the conversation ids the
// reading tools take, and the arguments of the writing tools and the mail
// controls read as JSON. Never crash; a file that reads writes back to text
// that reads as the same list; an id is always its own id; a name is never
// longer than 40 characters; a decoded conversation id names itself; every
// mail control builds a command from any argument object.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/agents/clients.hpp"
#include "orvel_server/agents/mcp.hpp"
#include "orvel_server/agents/mail_controls.hpp"
#include "orvel_server/agents/reading.hpp"
#include "orvel_server/agents/writes.hpp"
#include "orvel_text/utf8.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace json = orvel_core::json;
  namespace agents = orvel_server::agents;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto file = json::from_bytes<agents::clients::ClientsFile>(in)) {
    auto back = json::from_text<agents::clients::ClientsFile>(agents::clients::file_text(file->clients));
    require(back && back->clients == file->clients);
  }
  const std::string id = agents::clients::id_of(in);
  require(!id.empty() && id.size() <= 40 && agents::clients::id_of(id) == id);
  const std::string name = agents::clients::name_of(id, in);
  require(!name.empty() && orvel_text::count_chars(name) <= 40);

  (void)agents::read_allow(in);

  orvel_server::http::Headers headers;
  headers.add("Mcp-Name", in);
  if (agents::mcp::header_equals(headers, "Mcp-Name", "search_mail")) {
    require(in == "search_mail" || in.starts_with("=?base64?"));
  }

  if (auto key = agents::reading::conversation_of(in)) require(key->row_key() == in);

  if (auto args = json::parse(in)) {
    const bool object = agents::writes::object(*args).has_value();
    require(object == args->is_object());
    for (std::string_view name : {"to", "body", "revision", "conversations"}) {
      (void)agents::writes::text(*args, name);
      (void)agents::writes::texts(*args, name);
      (void)agents::writes::integer(*args, name);
    }
    if (object)
      for (const auto& row : agents::mail_controls::commands())
        require(agents::mail_controls::command(row.name, *args).has_value());
  }
  return 0;
}
