#include "orvel_engine/read/files.hpp"

#include "orvel_api/files.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/search.hpp"
#include "orvel_store/search/file_finder.hpp"
#include "orvel_store/search/searcher.hpp"

namespace orvel_engine::read {

using orvel_api::answer::Answer;
using orvel_api::fault::Fault;
using orvel_core::Err;

Answered answer_files(orvel_store::Store& store, const orvel_api::command::Files& f,
                      const orvel_core::time::LocalClock& now) {
  if (f.text.size() > kFilesTextMost) return Err(Fault(Fault::Invalid{}));
  const auto parsed = orvel_store::search::parse(f.text, now.now_ms, now.offset_ms(now.now_ms));
  std::optional<std::string_view> after;
  if (f.after) after = *f.after;
  auto page = store.searcher().files_page(parsed, orvel_store::files::FilesQuery{
                                           .scope = f.scope,
                                           .conversation = f.conversation,
                                           .after = after,
                                           .limit = static_cast<std::uint32_t>(clamp_limit(f.limit, kFilesMost)),
                                           .now_ms = now.now_ms,
                                           .count = !f.after,
                                       });
  if (!page) return Err(orvel_store::to_fault(page.error()));
  return Answer(Answer::FilePage{std::move(*page)});
}

}  // namespace orvel_engine::read
