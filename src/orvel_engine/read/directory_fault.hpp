#pragma once

// The directory's store reads as faults: every store failure ends the build
// with its converted fault.

#include <type_traits>
#include <utility>

#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/sql.hpp"

namespace orvel_engine::read::detail {

template <class T>
orvel_core::Result<T, orvel_api::fault::Fault> faulted(orvel_store::Result<T> r) {
  if (!r) return orvel_core::Err(orvel_store::to_fault(r.error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

}  // namespace orvel_engine::read::detail
