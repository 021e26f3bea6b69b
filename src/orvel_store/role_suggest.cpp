#include "orvel_store/role_suggest.hpp"

#include <array>
#include <string>
#include <vector>

#include "orvel_core/time_text.hpp"

namespace orvel_store::roles {

namespace {

struct Names {
  std::string_view role;
  std::vector<std::string_view> names;
};

// Lower-case names in the languages mail servers name their folders in; no
// name is in two lists.
const std::array<Names, 5>& table() {
  static const std::array<Names, 5> t{{
      {"sent",
       {"sent", "sent items", "sent messages", "sent mail", "gesendet", "gesendete objekte",
        "gesendete elemente", "envoyés", "messages envoyés", "éléments envoyés", "enviados",
        "elementos enviados", "inviati", "posta inviata", "verzonden", "verzonden items", "skickat",
        "sendt", "lähetetyt", "wysłane", "отправленные", "送信済み", "已发送", "보낸편지함"}},
      {"drafts",
       {"drafts", "draft", "entwürfe", "brouillons", "borradores", "bozze", "concepten", "utkast",
        "kladder", "luonnokset", "wersje robocze", "черновики", "下書き", "草稿", "임시보관함"}},
      {"archive",
       {"archive", "archives", "archiv", "archivio", "archivo", "archief", "arkiv", "arkisto",
        "archiwum", "архив", "アーカイブ", "归档", "보관함"}},
      {"trash",
       {"trash", "deleted items", "deleted messages", "deleted", "bin", "papierkorb",
        "gelöschte elemente", "gelöschte objekte", "corbeille", "éléments supprimés", "papelera",
        "elementos eliminados", "cestino", "posta eliminata", "prullenbak", "verwijderde items",
        "papperskorgen", "papirkurv", "roskakori", "kosz", "корзина", "ゴミ箱", "已删除", "휴지통"}},
      {"junk",
       {"junk", "spam", "junk e-mail", "junk email", "junk mail", "bulk mail",
        "courrier indésirable", "pourriel", "correo no deseado", "posta indesiderata",
        "ongewenste e-mail", "skräppost", "uønsket e-post", "roskaposti", "спам", "迷惑メール",
        "垃圾邮件", "스팸편지함"}},
  }};
  return t;
}

}  // namespace

std::optional<std::string_view> suggest(std::string_view name) {
  const auto cut = name.find_last_of("/.");
  const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  const std::string key =
      orvel_core::time::detail::lower_case(orvel_core::time::detail::trim_white_space(last));
  if (key.empty()) return std::nullopt;
  for (const auto& list : table())
    for (std::string_view n : list.names)
      if (n == key) return list.role;
  return std::nullopt;
}

}  // namespace orvel_store::roles
