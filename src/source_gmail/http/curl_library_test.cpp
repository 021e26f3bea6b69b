#include "source_gmail/http/curl_library.hpp"

#include <gtest/gtest.h>

#include <string>

namespace source_gmail::http::curl_library {
namespace {

TEST(CurlLibrary, MissingLibraryIsAFailureNamingIt) {
  struct Case {
    const char* name;
    const char* soname;
    std::string at;
  };
  const Case cases[] = {
      {"no such file", "libcurl-absent.so.4", "libcurl-absent.so.4"},
      // A library that is there but is no libcurl: the first function missing is named.
      {"another library", "libm.so.6", "libm.so.6 curl_global_init"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = load(c.soname);
    ASSERT_FALSE(got);
    const auto* provider = std::get_if<orvel_source::SourceError::Provider>(&got.error().v);
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->value.kind, orvel_source::FailureKind::Unavailable);
    EXPECT_EQ(provider->value.at().value_or(""), c.at);
    EXPECT_NE(got.error().message().find(c.soname), std::string::npos) << got.error().message();
  }
}

TEST(CurlLibrary, LoadedOnceForTheProcess) {
  const auto& first = functions();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(&functions(), &first);
  EXPECT_STREQ(first->easy_strerror(CURLE_OK), "No error");
}

TEST(CurlLibrary, OptionValuesPassAsTheirClassAsks) {
  const auto& loaded = functions();
  ASSERT_TRUE(loaded);
  const Functions& f = *loaded;
  CURL* e = f.easy_init();
  ASSERT_NE(e, nullptr);
  curl_write_callback write = [](char*, std::size_t, std::size_t n, void*) { return n; };
  struct Case {
    const char* name;
    CURLcode (*set)(const Functions&, CURL*);
    CURLcode want;
  };
  const Case cases[] = {
      {"long", [](const Functions& f, CURL* e) { return setopt(f, e, CURLOPT_NOSIGNAL, 1L); }, CURLE_OK},
      {"int widened to long", [](const Functions& f, CURL* e) { return setopt(f, e, CURLOPT_TIMEOUT_MS, 5); },
       CURLE_OK},
      {"string", [](const Functions& f, CURL* e) { return setopt(f, e, CURLOPT_URL, "http://127.0.0.1/"); },
       CURLE_OK},
      {"data pointer",
       [](const Functions& f, CURL* e) {
         static int data = 0;
         return setopt(f, e, CURLOPT_WRITEDATA, static_cast<void*>(&data));
       },
       CURLE_OK},
      {"null pointer", [](const Functions& f, CURL* e) { return setopt(f, e, CURLOPT_CAINFO, nullptr); },
       CURLE_OK},
      {"size as curl_off_t",
       [](const Functions& f, CURL* e) { return setopt(f, e, CURLOPT_POSTFIELDSIZE_LARGE, 12); }, CURLE_OK},
      {"a number where a text belongs", [](const Functions& f, CURL* e) { return setopt(f, e, CURLOPT_URL, 1L); },
       CURLE_BAD_FUNCTION_ARGUMENT},
      {"a text where a number belongs",
       [](const Functions& f, CURL* e) { return setopt(f, e, CURLOPT_NOSIGNAL, "1"); },
       CURLE_BAD_FUNCTION_ARGUMENT},
      {"a text where a function belongs",
       [](const Functions& f, CURL* e) { return setopt(f, e, CURLOPT_WRITEFUNCTION, "x"); },
       CURLE_BAD_FUNCTION_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.set(f, e), c.want);
  }
  EXPECT_EQ(setopt(f, e, CURLOPT_WRITEFUNCTION, write), CURLE_OK);

  long code = -1;
  EXPECT_EQ(getinfo(f, e, CURLINFO_RESPONSE_CODE, &code), CURLE_OK);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(getinfo(f, e, CURLINFO_EFFECTIVE_URL, &code), CURLE_BAD_FUNCTION_ARGUMENT);
  f.easy_cleanup(e);
}

}  // namespace
}  // namespace source_gmail::http::curl_library
