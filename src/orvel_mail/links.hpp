#pragma once

// Where a message's links lead: the href of every a and area element of an
// HTML body, or the web and mail addresses a plain text holds (including the
// "label <address>" form mail programs write). Each destination must be an
// http, https or mailto URL; a known tracking redirect is replaced by the
// address behind it; repeats are dropped and at most 200 are kept. Links are
// read, never fetched. Pure, never fails, any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orvel_mail::links {

inline constexpr std::size_t kMostDestinations = 200;
inline constexpr std::size_t kLongestCandidate = 8192;

// The collector of destinations.
struct Links {
  std::vector<std::string> list;  // in the order first accepted
  std::unordered_set<std::string> seen;
  bool truncated = false;  // a new destination came after the 200th

  // Adds `candidate` when it passes the filter.
  void add(std::string_view candidate);
};

struct Destinations {
  std::vector<std::string> list;
  bool truncated = false;
  bool operator==(const Destinations&) const = default;
};

// The destinations of the HTML body when there is one (the text is then not
// read), else those of the plain text.
Destinations destinations(std::optional<std::string_view> html, std::string_view text);

// The plain-text side, for its tests.
namespace detail {

struct Link {
  std::size_t begin = 0;  // a byte range of the display text
  std::size_t end = 0;
  std::string destination;
  bool operator==(const Link&) const = default;
};

struct Linkified {
  std::string display;  // the text with its link forms rewritten
  std::vector<Link> links;  // ascending, not overlapping
  bool operator==(const Linkified&) const = default;
};

Linkified linkify(std::string_view text);

struct Label {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t cut = 0;  // where the display text is shortened to
  bool operator==(const Label&) const = default;
};

// The words that stand right before an angle-bracket address at the end of
// `display` and read like its label; none when there are none or they read
// like a sentence running into the address.
std::optional<Label> angle_label_range(std::string_view display, const std::vector<Link>& links);

}  // namespace detail

}  // namespace orvel_mail::links
