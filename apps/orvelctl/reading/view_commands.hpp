#pragma once

// The list view and stack preview commands, and what the reader and action
// commands share with them: the link to the engine and the default list query.
// Formatting is kept apart from asking so that every line form can be checked
// against hand-built answers.

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_api/accounts_directory.hpp"
#include "orvel_api/accounts_signin.hpp"
#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/list_page.hpp"
#include "orvel_api/list_view.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/views.hpp"
#include "orvelctl/engine_session.hpp"
#include "orvelctl/engine_words.hpp"

namespace orvelctl::engine {

class Client;

// The engine's sign-in progress broadcast as one command follows it: what has
// been sent since it was taken, read without waiting.
class ProgressWatch {
 public:
  virtual ~ProgressWatch() = default;
  // The next record already sent; nothing when none is waiting.
  virtual std::optional<orvel_api::accounts::SignInProgress> waiting() = 0;
};

// What these commands need of the engine: one request at a time, and, for the
// reader's hydration wait, submissions and events of their own. The client
// stands behind it in the program; tests script it.
class Link {
 public:
  using Asked = orvel_core::Result<std::pair<std::uint64_t, orvel_api::answer::Answer>, std::string>;

  virtual ~Link() = default;
  virtual Asked ask_id(orvel_api::command::Command command) = 0;
  virtual orvel_core::Result<orvel_api::accounts::DirectoryPage, std::string> directory() = 0;
  virtual orvel_core::Result<std::uint64_t, orvel_api::fault::Fault> submit(
      orvel_api::command::Command command) = 0;
  virtual std::optional<orvel_api::answer::Event> next(Instant deadline) = 0;
  virtual std::ostream& out() = 0;
  // Takes the sign-in progress subscription; by default nothing arrives.
  virtual std::unique_ptr<ProgressWatch> watch_sign_in();
};

// The link of a running command: its client.
class ClientLink final : public Link {
 public:
  explicit ClientLink(Client& client) : client_(client) {}
  Asked ask_id(orvel_api::command::Command command) override;
  orvel_core::Result<orvel_api::accounts::DirectoryPage, std::string> directory() override;
  orvel_core::Result<std::uint64_t, orvel_api::fault::Fault> submit(
      orvel_api::command::Command command) override;
  std::optional<orvel_api::answer::Event> next(Instant deadline) override;
  std::ostream& out() override;
  std::unique_ptr<ProgressWatch> watch_sign_in() override;

 private:
  Client& client_;
};

// The first page of `preset`'s view of all inboxes, 64 rows, nothing else set.
orvel_api::list::ViewQuery default_query(orvel_core::views::PresetId preset);

// The preset a --preset word names: "column", "runway", "editorial" or
// "shelf"; absent means column. Anything else fails with "unknown preset".
orvel_core::Result<orvel_core::views::PresetId, std::string> layout_preset(
    std::optional<std::string_view> word);

// --scope: "inboxes", "starred", or any other text as a mailbox, unchanged.
orvel_core::mailbox::MailScope scope_of(std::string_view word);

// The text that names a row: its conversation, stack, section or heading key.
std::string row_key(const orvel_api::list::Row& row);

// The line shown before a page asked with a cursor.
std::string cursor_line(const orvel_api::list::ListPage& page);

// The "dump" line of one conversation row.
std::string dump_line(const orvel_api::list::Summary& row);

// The lines of one page outside check mode: totals, sections, and per row its
// key (with `rows`), its dump (with `dump`) and hidden counts.
struct PageLines {
  bool rows = false;
  bool dump = false;
};
void print_page(std::ostream& out, std::string_view preset_title,
                const orvel_api::list::ListPage& page, PageLines lines);

// What check mode gathers over the pages of one command.
struct Check {
  std::vector<double> page_ms;
  std::vector<orvel_api::list::Key> keys;  // sorted, unique
  std::uint64_t threads = 0;
  std::int64_t last_date = std::numeric_limits<std::int64_t>::max();
  bool newest_first = true;
  std::uint64_t expected = 0;

  void take(const orvel_api::list::ListPage& page);
  std::string line() const;
};

// `view` and `stack-preview`, `words` holding the command word first.
Outcome view(Link& link, Words words);
Outcome stack_preview(Link& link, Words words);

// A command that takes only its words, as a row of the engine word table.
template <Outcome (*Command)(Link&, Words)>
Outcome linked(Call& call) {
  ClientLink link(call.client);
  return Command(link, call.words);
}

}  // namespace orvelctl::engine
