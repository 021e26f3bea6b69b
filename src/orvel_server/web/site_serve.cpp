// Serving the files of the web application folder. Every file-system step
// is a job of the blocking pool; a step that fails, or whose job fails,
// answers 404.

#include <sys/stat.h>

#include <exception>
#include <fstream>
#include <system_error>

#include "orvel_core/task/runtime.hpp"
#include "orvel_server/web/site.hpp"

namespace orvel_server::web {

namespace fs = std::filesystem;

namespace {

// Facts of a regular file (links followed), or none.
std::optional<FileFacts> regular_file(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileFacts f;
  f.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0)
    f.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return f;
}

// Whether `inner` lies inside `folder`, compared component by component.
bool inside(const fs::path& folder, const fs::path& inner) {
  auto f = folder.begin();
  auto i = inner.begin();
  for (; f != folder.end(); ++f, ++i) {
    if (i == inner.end() || *f != *i) return false;
  }
  return true;
}

struct Chosen {
  fs::path file;  // the file asked for, or index.html
  FileFacts facts;
};

// Steps of the folder's resolution: the candidate or the application's entry
// page, or none for a 404.
std::optional<Chosen> choose(const fs::path& folder, std::string_view path) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  std::string_view rel = path;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  fs::path file;
  const fs::path candidate = fs::canonical(folder / fs::path(std::string(rel)), ec);
  if (!ec && inside(root, candidate) && regular_file(candidate)) {
    file = candidate;
  } else {
    const auto slash = rel.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    if (last.find('.') != std::string_view::npos) return std::nullopt;
    file = root / "index.html";
  }
  auto facts = regular_file(file);
  if (!facts) return std::nullopt;
  return Chosen{std::move(file), *facts};
}

std::optional<std::string> read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return out;
}

// A blocking step; a job that fails counts as the step's failure.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> step(F fn) {
  using R = std::invoke_result_t<F&>;
  try {
    co_return co_await orvel_core::task::spawn_blocking(std::move(fn));
  } catch (const std::exception&) {
    co_return R{};
  }
}

}  // namespace

std::optional<Site> Site::find_beside(const fs::path& executable) {
  if (executable.empty()) return std::nullopt;
  const fs::path dir = executable.parent_path();
  if (dir.empty()) return std::nullopt;
  fs::path folder = dir / ".." / "share" / "tovra" / "web";
  if (!regular_file(folder / "index.html")) return std::nullopt;
  return Site(std::move(folder));
}

std::optional<Site> Site::find() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return find_beside(exe);
}

asio::awaitable<http::Answer> Site::serve(std::string path, std::string accept_encoding,
                                          std::optional<std::string> if_none_match) const {
  if (!safe_path(path)) co_return not_found();
  // Each job holds its own copies; the lambdas are named before they are
  // awaited, as GCC 12 mishandles a capturing temporary in a co_await.
  auto choosing = [folder = folder_, path] { return choose(folder, path); };
  auto chosen = co_await step(std::move(choosing));
  if (!chosen) co_return not_found();

  const std::string_view type = content_type(chosen->file);
  const std::string_view cache = cache_control(chosen->file);
  fs::path sent = chosen->file;
  FileFacts facts = chosen->facts;
  bool compressed = false;
  if (accepts_br(accept_encoding)) {
    fs::path br = sent;
    br += ".br";
    auto looking = [br] { return regular_file(br); };
    auto br_facts = co_await step(std::move(looking));
    if (br_facts) {
      sent = std::move(br);
      facts = *br_facts;
      compressed = true;
    }
  }
  const std::string etag = tag(facts);

  http::Answer a;
  a.headers.set("ETag", etag);
  a.headers.set("Cache-Control", cache);
  if (compressed) a.headers.set("Content-Encoding", "br");
  a.headers.set("Vary", "Accept-Encoding");
  if (if_none_match && none_match(*if_none_match, etag)) {
    a.status = 304;
    security_headers(a);
    co_return a;
  }
  auto reading = [sent] { return read_whole(sent); };
  auto bytes = co_await step(std::move(reading));
  if (!bytes) co_return not_found();
  a.status = 200;
  a.headers.set("Content-Type", type);
  a.headers.set("Content-Length", std::to_string(bytes->size()));
  a.body = std::move(*bytes);
  security_headers(a);
  co_return a;
}

}  // namespace orvel_server::web
