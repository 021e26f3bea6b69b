#pragma once

// The prefetcher of remote images: the "image-auto" setting, which messages'
// images it has looked at, and the downloads it runs with what they share.
// Its state is in image_prefetch_state.hpp, so that this header stays small.
// Owner thread only.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace orvel_engine::worker::image_prefetch {

struct State;
class Client;

class ImagePrefetch {
 public:
  ImagePrefetch();
  ~ImagePrefetch();
  ImagePrefetch(ImagePrefetch&&) noexcept;
  ImagePrefetch& operator=(ImagePrefetch&&) noexcept;

  // Reads the profile's setting; `fixture`: a test profile, whose images
  // come only from this machine.
  void open(const std::filesystem::path& profile, bool fixture);
  bool auto_images() const;
  // The setting changed: kept in the profile folder; turned on, every
  // message may be looked at again; turned off, downloads stop.
  void set_auto_images(const std::filesystem::path& profile, bool on);
  // The message's body changed: its images may be looked at again by the
  // next pass, which may run at once.
  void forget_message(std::string_view account, std::string_view message);
  // Ends every running download and forgets what was scheduled.
  void cancel();
  // Whether a pass may begin at `now`: one unforced pass per 250 ms. A pass
  // that begins is recorded.
  bool begin_pass(bool force, std::chrono::steady_clock::time_point now);

  // The HTTP client of the downloads, built on first use; none for good
  // once building it failed.
  std::shared_ptr<Client> client();

  State& state() { return *s_; }

 private:
  std::unique_ptr<State> s_;
};

// Whether an image address may be fetched at all: a public https address,
// or in a test profile one on this machine.
bool allowed(std::string_view url, bool fixture);
// Whether the address is a tracker or one of the message's tracking pixels
// (`pixel_keys`, normalised keys), or has no key.
bool refused(std::string_view url, const std::set<std::string, std::less<>>& pixel_keys);

}  // namespace orvel_engine::worker::image_prefetch
