#include "orvel_mail/safe_filename.hpp"

#include <gtest/gtest.h>

namespace orvel_mail {
namespace safe_filename_test {

TEST(SafeFilename, CleansCutsAndNeverGivesNothing) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "Invoice 2025-03-07 0905.eml", "Invoice 2025-03-07 0905.eml"},
      {"leading dots and spaces", "  ..hidden.txt  ", "hidden.txt"},
      {"refused characters", "a/b:c?d*e\"f\\g<h>i|j.txt", "a_b_c_d_e_f_g_h_i_j.txt"},
      {"controls dropped", std::string("a\x01\tb\x7f") + "c.txt", "abc.txt"},
      {"C1 control dropped", "a\xc2\x85" "b", "ab"},
      {"right-to-left override dropped", "evil\xe2\x80\xaegpj.exe", "evilgpj.exe"},
      {"byte order mark dropped", "\xef\xbb\xbfnote.txt", "note.txt"},
      {"device stem", "CON.txt", "_CON.txt"},
      {"device stem without extension", "nul", "_nul"},
      {"com5 is no device", "com5.txt", "com5.txt"},
      {"lpt4 is no device", "lpt4", "lpt4"},
      {"empty", "", "attachment"},
      {"dots only", "...", "attachment"},
      {"white space only", " \t ", "attachment"},
      {"long extension is stem", "a.abcdefghijkl", "a.abcdefghijkl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safe_filename(c.in), c.out);
  }
}

TEST(SafeFilename, LongNamesKeepTheirExtensionAndWholeCharacters) {
  EXPECT_EQ(safe_filename(std::string(296, 'a') + ".pdf"), std::string(196, 'a') + ".pdf");
  // An extension of 13 bytes belongs to the stem, which is cut as a whole.
  const std::string stem13 = std::string(250, 'b') + ".abcdefghijkl";
  EXPECT_EQ(safe_filename(stem13), std::string(200, 'b'));
  // Two-byte characters are never split.
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "\xc3\xa9";  // é
  const auto cut = safe_filename(wide + ".txt");
  EXPECT_LE(cut.size(), 200u);
  EXPECT_EQ(cut, wide.substr(0, 196) + ".txt");
}

}  // namespace safe_filename_test
}  // namespace orvel_mail
