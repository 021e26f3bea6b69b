#pragma once

// How one delivery run of a submission ended, as the delivery task reports
// it to the owner, which records it in the store. Plain values.

#include <optional>
#include <string>
#include <variant>

#include "orvel_api/fault.hpp"
#include "orvel_source/changes.hpp"
#include "orvel_source/error.hpp"

namespace orvel_engine::worker::submission {

struct Delivery {
  // The provider took the message: its id of the sent message (none over
  // SMTP), the conversation of the sent copy, and the first filing state.
  struct Accepted {
    std::optional<std::string> entry;
    std::string thread;
    std::string filing;
  };
  // Handed over, the answer lost: it may or may not have gone out.
  struct Uncertain {};
  // Stopped by the person while it was uploading.
  struct Canceled {};
  // Refused for good.
  struct Rejected {
    orvel_source::SendFailure failure;
  };
  // The draft's server copy was sent from elsewhere already (or may have been).
  struct SentElsewhere {
    std::optional<std::string> entry;
  };
  struct MaybeSentElsewhere {
    std::optional<std::string> entry;
  };
  // Certainly not sent; a later attempt may go through.
  struct Retry {
    orvel_api::fault::Fault fault;
  };
  // What a look on the server for an uncertain message found.
  struct Found {
    std::optional<orvel_source::FoundMail> found;
  };
  // The new filing state of an accepted message's sent copy.
  struct Filing {
    std::string filing;
  };
  std::variant<Accepted, Uncertain, Canceled, Rejected, SentElsewhere, MaybeSentElsewhere, Retry, Found, Filing> v;
};

}  // namespace orvel_engine::worker::submission
