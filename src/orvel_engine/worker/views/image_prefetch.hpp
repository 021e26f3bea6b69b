#pragma once

// The prefetcher of remote images: which messages' images it has looked at
// and the downloads it runs. Owner thread only.

#include <string_view>

namespace orvel_engine::worker::image_prefetch {

class ImagePrefetch {
 public:
  // The message's body changed: its images may be looked at again by the
  // next pass. Its work comes with the sync-upkeep work.
  void forget_message(std::string_view account, std::string_view message) {
    (void)account;
    (void)message;
  }
};

}  // namespace orvel_engine::worker::image_prefetch
