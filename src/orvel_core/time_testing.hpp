#pragma once

// Test helpers for code that reads the process-wide time values: each sets a
// value for one scope and puts back what was there.

#include <cstdlib>
#include <optional>
#include <string>

#include "orvel_core/time.hpp"

namespace orvel_core::time::testing {

// The instant of a UTC date and time.
inline int64_t utc_ms(int64_t year, uint32_t month, uint32_t day, uint32_t hour = 0,
                      uint32_t minute = 0) {
  return days_from_civil(year, month, day) * MS_PER_DAY + int64_t{hour} * 3'600'000 +
         int64_t{minute} * 60'000;
}

class ScopedTz {
 public:
  explicit ScopedTz(const char* value) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    if (value != nullptr) {
      ::setenv("TZ", value, 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  ~ScopedTz() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> saved_;
};

class ScopedFormats {
 public:
  explicit ScopedFormats(std::optional<Formats> formats) : saved_(FORMATS.get()) {
    FORMATS.set(std::move(formats));
  }
  ~ScopedFormats() { FORMATS.set(saved_); }
  ScopedFormats(const ScopedFormats&) = delete;
  ScopedFormats& operator=(const ScopedFormats&) = delete;

 private:
  std::optional<Formats> saved_;
};

class ScopedHour12 {
 public:
  explicit ScopedHour12(bool value) : saved_(HOUR12.load()) { HOUR12.store(value); }
  ~ScopedHour12() { HOUR12.store(saved_); }
  ScopedHour12(const ScopedHour12&) = delete;
  ScopedHour12& operator=(const ScopedHour12&) = delete;

 private:
  bool saved_;
};

// A zone override for one scope; none by default, so that TZ decides the
// machine's zone.
class ScopedZoneOverride {
 public:
  explicit ScopedZoneOverride(std::optional<PlatformZone> zone = std::nullopt) : saved_(ZONE.get()) {
    ZONE.set(std::move(zone));
  }
  ~ScopedZoneOverride() { ZONE.set(saved_); }
  ScopedZoneOverride(const ScopedZoneOverride&) = delete;
  ScopedZoneOverride& operator=(const ScopedZoneOverride&) = delete;

 private:
  std::optional<PlatformZone> saved_;
};
using ScopedNoZoneOverride = ScopedZoneOverride;

// A pinned time and 12-hour flag for one scope.
class ScopedNow {
 public:
  ScopedNow(int64_t now, bool hour12) : now_(NOW.load()), hour12_(HOUR12.load()) {
    NOW.store(now);
    HOUR12.store(hour12);
  }
  ~ScopedNow() {
    NOW.store(now_);
    HOUR12.store(hour12_);
  }
  ScopedNow(const ScopedNow&) = delete;
  ScopedNow& operator=(const ScopedNow&) = delete;

 private:
  int64_t now_;
  bool hour12_;
};

}  // namespace orvel_core::time::testing
