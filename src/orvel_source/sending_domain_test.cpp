// The sending-domain summary of raw messages.

#include "orvel_source/sending_domain.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel_source {
namespace {

TEST(SendingDomain, WhatTheHeaderSaysOfTheDomainsItWentThrough) {
  struct Case {
    const char* name;
    std::string raw;
    std::string from;
    std::string want;
  };
  const std::string body = "\r\n\r\nReturn-Path: <late@elsewhere.test>\r\n";
  const std::vector<Case> cases = {
      {"nothing", "Subject: x" + body, "a@example.com", "return_path=none sender=none dkim=none via=no"},
      {"own domain", "Return-Path: <bounce@Example.com>\r\nSubject: x" + body, "a@example.com",
       "return_path=same-domain sender=none dkim=none via=no"},
      {"a sender of another domain",
       "Return-Path: <b@gmail.com>\r\nSender: <a@GMAIL.com>>\r\nDKIM-Signature: v=1; d=gmail.com; s=x" + body,
       "a@example.com", "return_path=@gmail.com sender=@gmail.com dkim=d=gmail.com via=@gmail.com"},
      {"a signature of the parent domain",
       "DKIM-Signature: v=1; a=rsa-sha256;\r\n d = x ;  d=Example.COM ; s=k" + body, "a@mail.example.com",
       "return_path=none sender=none dkim=d=example.com via=no"},
      {"a signature of another domain", "dkim-signature: a=1; d= other.test\r\nSENDER: me@example.com" + body,
       "a@example.com", "return_path=none sender=@example.com dkim=d=other.test via=@other.test"},
      {"no blank line", "Return-Path: <x@y.test>", "a@y.test", "return_path=same-domain sender=none dkim=none via=no"},
      {"three bytes", "a:b", "a@y.test", "return_path=none sender=none dkim=none via=no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sending_domain_facts(c.raw, c.from), c.want);
  }
}

}  // namespace
}  // namespace orvel_source
