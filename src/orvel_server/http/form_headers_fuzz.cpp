// Fuzzes the readers of request headers and form bodies: any bytes give an
// answer, never a crash, and what they give keeps its promises (a length only
// from digits, form fields as UTF-8, a disposition that is a header value).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_server/http/helpers.hpp"
#include "orvel_text/utf8.hpp"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "form_headers_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvel_server::http;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  Headers h;
  h.add("Content-Length", in);
  h.add("Content-Type", in);
  h.add("User-Agent", in);
  if (auto n = declared(h)) {
    std::string_view digits = in;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (std::to_string(*n).size() > digits.size()) die("length longer than its digits");
  }
  (void)is_json(h);
  const std::string agent = user_agent(h);
  if (!agent.empty() && agent != in) die("user agent changed");
  if (browser_name(in).empty()) die("empty browser name");

  const FormLogin form = form_login(in);
  for (const std::string* field : {&form.username, &form.password, &form.device})
    if (!orvel_text::valid_utf8(*field)) die("form field is not UTF-8");

  const std::string d = disposition(in);
  if (!visible(d)) die("disposition is no header value");
  if (!d.starts_with("attachment")) die("disposition without attachment");

  const std::string type = file_content_type(in);
  if (type.empty()) die("empty content type");
  return 0;
}
