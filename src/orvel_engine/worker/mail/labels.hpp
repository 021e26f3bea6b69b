#pragma once

// What a label command asks of the provider, and what the provider did: the
// change is made on the server first and recorded here only once accepted.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/writeback/labels.hpp"

namespace orvel_engine::worker::labels {

struct LabelJob {
  struct Create {
    std::string name;
  };
  struct Rename {
    std::string label;
    std::string name;      // its current name
    std::string new_name;
    std::vector<std::tuple<std::string, std::string, std::string>> nested;  // (id, name, new name)
  };
  struct Delete {
    std::string label;
    std::string name;
  };
  struct Undo {
    std::vector<orvel_store::labels::LabelChange> changes;  // newest first
    std::int64_t group = 0;
  };
  std::variant<Create, Rename, Delete, Undo> v;
};

// The server accepted the job; the variant is the job's.
struct LabelDone {
  struct Created {
    std::string label;  // the collection id the server gave the new label
  };
  struct Renamed {};
  struct Deleted {};
  struct Undone {
    std::optional<std::string> label;  // the label a deletion's undo made again
  };
  std::variant<Created, Renamed, Deleted, Undone> v;
};

// The label job made on behalf of a rule; its answer goes to the log.
inline constexpr std::uint64_t kRuleLabelRequest = 0x400000000000000cULL;

// An account's Gmail label calls. A label collection id is the account id,
// ":g:l:" and Gmail's label id. Each call fails with the fault its error
// converts to. Run by background jobs on the owner's runtime, with values
// only: an implementation touches neither the worker nor the store.
class GmailLabels {
 public:
  virtual ~GmailLabels() = default;
  // The new label's collection id.
  virtual boost::asio::awaitable<orvel_core::Result<std::string, orvel_api::fault::Fault>> create_label(
      orvel_store::google::GoogleAccount on, std::string name) = 0;
  virtual boost::asio::awaitable<orvel_core::Result<void, orvel_api::fault::Fault>> rename_label(
      orvel_store::google::GoogleAccount on, std::string label, std::string name) = 0;
  virtual boost::asio::awaitable<orvel_core::Result<void, orvel_api::fault::Fault>> delete_label(
      orvel_store::google::GoogleAccount on, std::string label) = 0;
};

// The server side of a label job: its requests in order, the first failure
// ending it (the requests before it stay made on the server).
boost::asio::awaitable<orvel_core::Result<LabelDone, orvel_api::fault::Fault>> run_label_job(
    std::shared_ptr<GmailLabels> server, orvel_store::google::GoogleAccount on, LabelJob job);

// The label name rule: white space trimmed at both ends, then 1 to 225
// bytes without control characters; with `create`, not beginning or ending
// with "/". None when the name fails it.
std::optional<std::string> checked_name(std::string_view name, bool create);

}  // namespace orvel_engine::worker::labels
