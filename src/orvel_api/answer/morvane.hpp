#pragma once

// The state of the connection to the local agent server, Morvane, as clients
// show it: whether it is on, the models it offers and the one chosen, and what
// stands in its way. Plain values made on the owner thread.

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/describe.hpp"

namespace orvel_api::answer {

// One model the agent server offers.
struct MorvaneModel {
  std::string provider;  // the model's provider, as the agent server names it
  std::string id;        // the model within that provider
  std::string name;      // for people
  bool operator==(const MorvaneModel&) const = default;
};
ORVEL_RECORD(MorvaneModel, provider, id, name)

// Why the agent server cannot be used.
enum class MorvaneProblem : uint8_t {
  Password,  // the password for the agent server
  Address,   // the address cannot be used, or may not be connected to
};
BOOST_DESCRIBE_ENUM(MorvaneProblem, Password, Address)

struct Morvane {
  bool on = false;                        // the person switched the connection on
  std::optional<MorvaneModel> model;      // the chosen model, when one is set
  std::vector<MorvaneModel> models;       // offered, as last stored
  std::optional<std::string> address;     // as the person stored it
  bool absent = false;                    // no address stored and no local server found
  std::optional<MorvaneProblem> problem;  // none when nothing is known to be wrong
  std::optional<int64_t> resumes_at_ms;   // work held off until then; only while in the future
  bool operator==(const Morvane&) const = default;
};
ORVEL_RECORD(Morvane, on, model, models, address, absent, problem, resumes_at_ms)

}  // namespace orvel_api::answer

template <>
inline constexpr std::array<std::string_view, 2>
    orvel_core::json::enum_texts<orvel_api::answer::MorvaneProblem> = {"password", "address"};
