#pragma once

// Helpers for the tests of the Gmail answer records.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <variant>

#include "orvel_source/error.hpp"
#include "source_gmail/testing.hpp"

namespace source_gmail::testing {

// The place a decode failure names ("payload.parts[1].body").
inline std::string place_of(const orvel_source::SourceError& e) {
  auto* p = std::get_if<orvel_source::SourceError::Provider>(&e.v);
  if (p == nullptr) return "<not a provider failure>";
  return std::string(p->value.at().value_or("<no place>"));
}

// The path part of that place ("payload.parts[1].body", "(the answer)").
inline std::string path_of(const orvel_source::SourceError& e) {
  std::string place = place_of(e);
  size_t space = place.find(' ');
  size_t colon = place.find(": ", space == std::string::npos ? 0 : space);
  if (space == std::string::npos || colon == std::string::npos) return place;
  return place.substr(space + 1, colon - space - 1);
}

// The words of a provider failure; empty for other failures.
inline std::string words_of(const orvel_source::SourceError& e) {
  auto* p = std::get_if<orvel_source::SourceError::Provider>(&e.v);
  return p == nullptr ? std::string() : p->value.message();
}

// Captures the left-out reports written while it lives.
class Reports {
 public:
  Reports() {
    setenv("ORVEL_LOG", "", 1);
    ::testing::internal::CaptureStderr();
  }
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }
  ~Reports() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
  }
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;

 private:
  LogEnv env_;  // restored after the capture ends
  bool taken_ = false;
};

}  // namespace source_gmail::testing
