// The guarded header: what the reader shows of a message's header, with the
// impostor check run on the names as they were before cleaning.

#include "orvel_engine/read/impostor.hpp"
#include "orvel_engine/read/mail_facts.hpp"
#include "orvel_store/text.hpp"

namespace orvel_engine::read {

GuardedHeader guarded(orvel_store::Store& store, std::string_view account,
                      orvel_api::mail::Header header, const std::vector<std::string>& own) {
  constexpr std::size_t kPreviewChars = 300;
  // A name changes only when cleaning gives a new one.
  auto clean = [](orvel_api::mail::Person& person) {
    const std::optional<std::string_view> address =
        person.address ? std::optional<std::string_view>(*person.address) : std::nullopt;
    auto cleaned = orvel_store::text::clean_name(person.name, address);
    if (cleaned && *cleaned != person.name) person.name = std::move(*cleaned);
  };
  GuardedHeader out;
  header.preview = orvel_store::text::preview(header.preview, kPreviewChars);
  out.raw_name = header.from.name;
  clean(header.from);
  for (auto& p : header.to) clean(p);
  for (auto& p : header.cc) clean(p);
  out.impostor = impostor::check(store, account, header, out.raw_name, own);
  out.header = std::move(header);
  return out;
}

}  // namespace orvel_engine::read
