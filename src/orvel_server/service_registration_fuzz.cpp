// Fuzzes the readers of what another process of the user may have left or
// sent: the service.json record, the loopback address rule, and the answers
// of the stop request and of the command line's calls. Never crash; a record
// that reads writes back to text that reads as the same record and whose
// debug text holds no secret; an accepted address is exactly the loopback
// form; an answered request has a status read from the input; a call's
// result is only ever one of its three failures or a value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_core/json/json.hpp"
#include "orvel_server/local.hpp"
#include "orvel_server/registration.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace json = orvel_core::json;
  namespace reg = orvel_server::registration;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto r = json::from_text<reg::Registration>(in)) {
    const std::string text = json::to_text(*r);
    auto back = json::from_text<reg::Registration>(text);
    require(back && *back == *r);
    reg::Registration other = *r;
    other.secret = r->secret == "x" ? "y" : "x";
    require(json::debug_text(other) == json::debug_text(*r));
  }
  if (auto port = reg::address(in)) {
    require(in.starts_with("http://127.0.0.1:"));
    require(in.size() > 17);
  }
  const reg::Sent sent = reg::sent_of(in);
  if (const auto* answered = std::get_if<reg::Answered>(&sent)) {
    require(in.find("\r\n\r\n") != std::string_view::npos);
    require(in.ends_with(answered->body));
  }
  auto judged = orvel_server::local::judge(in);
  if (judged) {
    require(in.size() <= (1u << 20));
  } else {
    const auto& e = judged.error();
    require(e.kind == orvel_server::local::CallError::Kind::Refused || e.refusal.empty());
    require(!e.text().empty() || e.kind == orvel_server::local::CallError::Kind::Refused);
  }
  return 0;
}
