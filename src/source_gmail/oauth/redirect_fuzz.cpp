// Fuzzes what a sign-in reads from outside: the browser's request head on the
// loopback listener and the redirected URL a person pastes. Any bytes give a
// URL or a refusal, never a crash; a URL read from a head names one host and
// an absolute path; a code is never empty.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "source_gmail/oauth/flow.hpp"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "redirect_fuzz: %s\n", what);
  std::abort();
}

const source_gmail::oauth::Flow& fuzz_flow() {
  static const source_gmail::oauth::Flow flow = [] {
    source_gmail::oauth::Flow f;
    auto client = source_gmail::oauth::Config::parse(
        "GOOGLE_CLIENT_ID=1-abcdefghijklmnop.apps.googleusercontent.com\nGOOGLE_CLIENT_SECRET=s\n"
        "GOOGLE_REDIRECT_URI=http://127.0.0.1:38921/v1/oauth/google/callback\n");
    if (!client) die("the client does not parse");
    f.client = std::move(*client);
    f.state = "AAAAAAAAAAAAAAAAAAAAAA";
    return f;
  }();
  return flow;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto url = source_gmail::oauth::callback_of_head(in)) {
    const std::string_view u = url->expose();
    if (!u.starts_with("http://")) die("no scheme");
    const std::size_t path = u.find('/', 7);
    if (path == std::string_view::npos) die("no path");
    if (u.substr(7, path - 7).find_first_of("@?#") != std::string_view::npos)
      die("a second host or user");
    if (u.size() > path + 1 && u[path + 1] == '/') die("a network path");
  }
  if (auto code = fuzz_flow().validate(in)) {
    if (code->empty()) die("an empty code");
  }
  return 0;
}
