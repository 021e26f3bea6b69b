#include "orlun/protocol/api.hpp"

#include <string>

#include <gtest/gtest.h>

#include "orvel_core/json/json.hpp"

namespace orlun::protocol::api {
namespace api_test {

TEST(TunnelRecords, CreatedTunnel) {
  struct Case {
    const char* body;
    const char* id;
    TunnelState state;
    std::optional<std::string> certificate;
  };
  for (const Case& c : {
           Case{R"({"tunnel":{"id":"t1","hostname":"h.example","state":"online","certificateId":"c1"},"token":"tok"})",
                "t1", TunnelState::Online, "c1"},
           Case{R"( {"token":"tok","tunnel":{"state":"offline","hostname":"h.example","id":"t1"}} )"
                "\n",
                "t1", TunnelState::Offline, std::nullopt},
           Case{R"({"tunnel":{"id":"t1","hostname":"h.example","state":"offline","certificateId":null},"token":"tok"})",
                "t1", TunnelState::Offline, std::nullopt},
           Case{R"({"tunnel":{"id":"t1","hostname":"h.example","state":"offline","certificateId":""},"token":"tok"})",
                "t1", TunnelState::Offline, ""},
           // Unknown members are skipped at every level, whatever they hold.
           Case{R"({"x":[1,{"y":null}],"tunnel":{"id":"t1","z":{"a":[]},"hostname":"h.example","state":"online"},)"
                R"("token":"tok","more":true})",
                "t1", TunnelState::Online, std::nullopt},
           // The array forms, and a state as a one-member object.
           Case{R"({"tunnel":["t2","h.example","online","c2"],"token":"tok"})", "t2", TunnelState::Online, "c2"},
           Case{R"([["t2","h.example",{"online":null}],"tok"])", "t2", TunnelState::Online, std::nullopt},
       }) {
    SCOPED_TRACE(c.body);
    auto r = read_create_tunnel_response(c.body);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->tunnel.id, c.id);
    EXPECT_EQ(r->tunnel.hostname, "h.example");
    EXPECT_EQ(r->tunnel.state, c.state);
    EXPECT_EQ(r->tunnel.certificate_id, c.certificate);
    EXPECT_EQ(r->token.expose(), "tok");
  }
}

TEST(TunnelRecords, RefusedTunnelAnswers) {
  for (const char* body : {
           "",
           "not json",
           R"({"tunnel":{"id":"t1","hostname":"h","state":"ONLINE"},"token":"tok"})",
           R"({"tunnel":{"id":"t1","hostname":"h","state":"gone"},"token":"tok"})",
           R"({"tunnel":{"id":"t1","hostname":"h","state":"online"}})",
           R"({"tunnel":{"id":"t1","state":"online"},"token":"tok"})",
           R"({"tunnel":{"id":1,"hostname":"h","state":"online"},"token":"tok"})",
           R"({"tunnel":{"id":"t1","hostname":null,"state":"online"},"token":"tok"})",
           R"({"tunnel":{"id":"t1","hostname":"h","state":"online"},"token":null})",
           R"({"tunnel":{"id":"t1","id":"t2","hostname":"h","state":"online"},"token":"tok"})",
           R"({"tunnel":{"id":"t1","hostname":"h","state":"online"},"token":"tok","token":"t"})",
           R"({"tunnel":{"id":"t1","hostname":"h","state":"online"},"token":"tok"} {})",
           R"({"tunnel":{"id":"t1","hostname":"h","state":"online"},"token":"tok"},)",
           R"({"tunnel":["t2","h"],"token":"tok"})",
           R"({"tunnel":["t2","h","online",null,"extra"],"token":"tok"})",
           R"([["t2","h","online"]])",
       }) {
    SCOPED_TRACE(body);
    auto r = read_create_tunnel_response(body);
    EXPECT_FALSE(r);
  }
}

TEST(TunnelRecords, TheTokenStaysOutOfTheDebugText) {
  auto r = read_create_tunnel_response(R"({"tunnel":{"id":"t1","hostname":"h","state":"online"},"token":"s3cr3t"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(orvel_core::json::debug_text(*r).find("s3cr3t"), std::string::npos);
}

TEST(TunnelRecords, CertificateStates) {
  auto state = [](const char* json) {
    auto r = read_certificate_info(std::string(R"({"id":"c1","state":)") + json + "}");
    EXPECT_TRUE(r) << json << ": " << (r ? "" : r.error().text());
    return r ? std::move(r->state.v) : CertificateState::Variant{};
  };
  const auto challenge = state(R"({"type":"challenge","token":"ct","key":"ck"})");
  ASSERT_TRUE(std::holds_alternative<CertificateState::Challenge>(challenge));
  EXPECT_EQ(std::get<CertificateState::Challenge>(challenge).token, "ct");
  EXPECT_EQ(std::get<CertificateState::Challenge>(challenge).key, "ck");

  EXPECT_TRUE(std::holds_alternative<CertificateState::Issuing>(state(R"({"type":"issuing"})")));
  EXPECT_TRUE(std::holds_alternative<CertificateState::Issuing>(state(R"({"message":"soon","type":"issuing","n":[1]})")));

  // "type" after the fields, and an unknown member among them.
  const auto ready = state(R"({"certificate":"C","chain":"K","x":{},"expiry":"2027-03-01T00:00:00Z","type":"ready"})");
  ASSERT_TRUE(std::holds_alternative<CertificateState::Ready>(ready));
  const auto& r = std::get<CertificateState::Ready>(ready);
  EXPECT_EQ(r.certificate, "C");
  EXPECT_EQ(r.chain, "K");
  EXPECT_EQ(r.expiry, "2027-03-01T00:00:00Z");

  const auto failed = state(R"({"type":"failed","reason":"rate limited"})");
  ASSERT_TRUE(std::holds_alternative<CertificateState::Failed>(failed));
  EXPECT_EQ(std::get<CertificateState::Failed>(failed).reason, "rate limited");

  // Positionally: the tag first, then the fields.
  const auto positional = state(R"(["ready","C","K","2027-03-01T00:00:00Z"])");
  ASSERT_TRUE(std::holds_alternative<CertificateState::Ready>(positional));
  EXPECT_EQ(std::get<CertificateState::Ready>(positional).expiry, "2027-03-01T00:00:00Z");
  auto whole = read_certificate_info(R"(["c1",["failed","no"]])");
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->id, "c1");
}

TEST(TunnelRecords, RefusedCertificateAnswers) {
  for (const char* state : {
           R"({"token":"ct","key":"ck"})",
           R"({"type":3})",
           R"({"type":null})",
           R"({"type":"pending"})",
           R"({"type":"ready","certificate":"C","chain":"K"})",
           R"({"type":"failed"})",
           R"({"type":"challenge","token":"ct"})",
           R"({"type":"failed","reason":1})",
           R"({"type":"failed","type":"failed","reason":"r"})",
           R"({"type":"failed","reason":"r","reason":"s"})",
           R"("issuing")",
           R"(["ready","C","K"])",
           R"(["failed","r","more"])",
       }) {
    SCOPED_TRACE(state);
    EXPECT_FALSE(read_certificate_info(std::string(R"({"id":"c1","state":)") + state + "}"));
  }
  EXPECT_FALSE(read_certificate_info(R"({"state":{"type":"issuing"}})"));
  EXPECT_FALSE(read_certificate_info(R"({"id":"c1","state":{"type":"issuing"}}{"id":"c2"})"));
}

TEST(TunnelRecords, ErrorBodyAndBindRequest) {
  auto e = read_api_error(R"({"_tag":"NotFound","message":"no such tunnel","other":1})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->error_tag, "NotFound");
  EXPECT_EQ(e->message, "no such tunnel");
  EXPECT_EQ(read_api_error(R"({"_tag":"NotFound"})")->message, "");
  EXPECT_EQ(read_api_error(R"(["Busy","later"])")->message, "later");
  for (const char* bad : {R"({"message":"m"})", R"({"_tag":"A","_tag":"B"})", R"({"_tag":"A"} x)", "oops"})
    EXPECT_FALSE(read_api_error(bad)) << bad;
  EXPECT_EQ(write_bind_certificate_request({"-----BEGIN CERTIFICATE REQUEST-----\nAB\n"}),
            R"({"csr":"-----BEGIN CERTIFICATE REQUEST-----\nAB\n"})");
}

TEST(TunnelApiRules, RetryDelay) {
  using Range = std::pair<std::uint64_t, std::uint64_t>;
  struct Case {
    std::uint32_t attempt;
    std::optional<std::string_view> retry_after;
    Range range;
  };
  for (const Case& c : {Case{0, std::nullopt, {125, 250}}, {1, std::nullopt, {250, 500}}, {2, std::nullopt, {500, 1000}},
                        {3, std::nullopt, {1000, 2000}}, {4, std::nullopt, {2000, 4000}}, {5, std::nullopt, {4000, 8000}},
                        {40, std::nullopt, {4000, 8000}}, {0, "3", {3000, 3000}}, {4, " 2 ", {2000, 2000}},
                        {0, "+2", {2000, 2000}}, {3, "0", {0, 0}}, {0, "120", {8000, 8000}},
                        {0, "99999999999999999999", {125, 250}}, {0, "18446744073709551615", {8000, 8000}},
                        {1, "-1", {250, 500}}, {1, "2.5", {250, 500}}, {1, "", {250, 500}}, {1, "+", {250, 500}},
                        {2, "Wed, 21 Oct 2026 07:28:00 GMT", {500, 1000}}}) {
    SCOPED_TRACE(c.retry_after.value_or("none"));
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(retry_delay_ms(c.attempt, c.retry_after), c.range);
  }
}

TEST(TunnelApiRules, RetryableStatus) {
  struct Case {
    std::uint16_t status;
    bool idempotent;
    bool non_idempotent;
  };
  for (const Case c : {Case{429, true, true}, {500, true, false}, {502, true, false}, {503, true, true},
                       {521, true, true}, {522, true, true}, {523, true, true}, {524, true, false},
                       {525, true, true}, {599, true, false}, {600, false, false}, {404, false, false},
                       {400, false, false}, {200, false, false}}) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(retryable_status(c.status, false), c.idempotent);
    EXPECT_EQ(retryable_status(c.status, true), c.non_idempotent);
  }
}

TEST(TunnelApiRules, StatusMessage) {
  EXPECT_EQ(status_message(522, ""), "Cloudflare 522: the connection to the server timed out");
  EXPECT_EQ(status_message(520, "<html>ignored</html>"), "Cloudflare 520: the server returned an unknown error");
  EXPECT_EQ(status_message(527, ""), "Cloudflare 527: the connection to the server failed");
  EXPECT_EQ(status_message(502, ""), "HTTP 502");
  EXPECT_EQ(status_message(502, " \n\t "), "HTTP 502");
  EXPECT_EQ(status_message(528, "  down for upkeep \n"), "down for upkeep");
  // Characters, not bytes: 250 two-byte letters keep their first 200.
  std::string long_body;
  for (int i = 0; i < 250; ++i) long_body += "é";
  EXPECT_EQ(status_message(500, long_body), long_body.substr(0, 400));
}

}  // namespace api_test
}  // namespace orlun::protocol::api
