// Fuzzes what agents and their files hand the agents' side of the service:
// the client registry file, client texts, a rights change body, the MCP
// header values compared with a request and the conversation ids the
// reading tools take, the arguments of the writing tools and the mail
// controls read as JSON, an IMAP account request, a sign-in number and the
// arguments every control row builds from. Never crash; a file that reads
// writes back to text that reads as the same list; an id is always its own
// id; a name is never longer than 40 characters; a decoded conversation id
// names itself; every mail control builds a command from any argument object;
// a path an agent names never leads out of the agents' files folder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/agent_files.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/agents/builders.hpp"
#include "orvel_server/agents/tools.hpp"
#include "orvel_server/agents/imap_request.hpp"
#include "orvel_server/agents/signin.hpp"
#include "orvel_server/agents/clients.hpp"
#include "orvel_server/agents/mcp.hpp"
#include "orvel_server/agents/mail_controls.hpp"
#include "orvel_server/agents/messages.hpp"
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

  // A path an agent names either stays lexically inside the agents' folder
  // or is refused.
  if (auto inside = agents::agent_files::inside("/agent-files", in)) {
    const std::string text = inside->lexically_normal().string();
    require(text == "/agent-files" || text.starts_with("/agent-files/"));
    for (const auto& part : inside->lexically_relative("/agent-files")) require(part != "..");
  }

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
    (void)agents::messages::key_of(*args);
  }
  (void)agents::account_controls::mail_address(in);
  if (auto value = json::parse(in)) {
    // A request that reads resolves without discovery only when it names
    // its incoming server; the summary never carries the password.
    if (auto request = agents::account_controls::ImapRequest::read(*value)) {
      const bool named = request->host && request->port && request->tls;
      const std::string password(request->password.expose());
      auto resolved = agents::account_controls::ImapRequest::resolve(std::move(*request), std::nullopt);
      require(resolved.has_value() == named);
      if (resolved && password.size() >= 8) require(json::to_text(resolved->summary).find(password) == std::string::npos);
    }
    (void)agents::signin::sign_in_status(*value);
    for (const auto& row : agents::catalog::commands()) {
      (void)agents::builders::engine_command(row.name, *value);
      (void)agents::builders::service_route(row.name, *value);
    }
  }
  return 0;
}
