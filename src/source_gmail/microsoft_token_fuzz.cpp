// Fuzzes what a Microsoft tenant and a browser can send back to a sign-in:
// token answers (with their ID token claims) under any status, and
// redirected URLs. Never crash, and keep the promised shape: bounded
// tokens, a lifetime in range, small-letter addresses with an "@", tenants
// of the tenant form, and codes that are never empty from a redirect of
// bounded length. A refusal's facts are always the four pairs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "source_gmail/microsoft.hpp"
#include "source_gmail/microsoft_flow.hpp"

namespace {

using namespace source_gmail::microsoft;

void require(bool ok) {
  if (!ok) std::abort();
}

void check_answer(std::uint16_t status, std::span<const std::byte> body) {
  auto got = token_answer(status, body);
  if (!got) return;
  require(status >= 200 && status <= 299);
  require(!got->access_token.empty() && got->access_token.size() <= kTokenLimit);
  if (got->refresh_token) require(!got->refresh_token->empty() && got->refresh_token->size() <= kTokenLimit);
  require(got->lifetime >= 60 && got->lifetime <= 86400);
  if (got->address) {
    require(got->address->find('@') != std::string::npos && got->address->size() <= 254);
    for (char c : *got->address) require(!(c >= 'A' && c <= 'Z'));
  }
  if (got->tenant) require(well_formed_tenant(*got->tenant));
}

void check_redirect(std::string_view text) {
  constexpr std::string_view kState = "fuzzstate";
  auto got = validate_redirect(text, kState, 8080);
  if (!got) return;
  require(!got->empty() && text.size() <= kRedirectLimit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto bytes = std::as_bytes(std::span(data, size));
  check_answer(200, bytes);
  check_answer(400, bytes);
  check_redirect(text);
  const std::size_t split = text.find('\n');
  if (split != std::string_view::npos) (void)reason(text.substr(0, split), text.substr(split + 1));
  const auto facts = refusal_facts(400, text);
  require(facts.size() == 4 && facts[0].second == "400");
  require(facts[2].second == "none said" || facts[2].second.starts_with("AADSTS"));
  return 0;
}
