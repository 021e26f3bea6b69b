#include "orvel_testing/result.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_core/result.hpp"

namespace orvel_testing::result_test {

struct Streamed {
  int code = 0;
  std::string message() const { return "not this"; }
};
std::ostream& operator<<(std::ostream& os, const Streamed& e) { return os << "streamed " << e.code; }

struct Messaged {
  std::string message() const { return "from message()"; }
};

struct Texted {
  std::string text() const { return "from text()"; }
};

struct Described {
  int code = 0;
  std::string where;
};
ORVEL_RECORD(Described, code, where)

enum class Kind { Lost, Found };
BOOST_DESCRIBE_ENUM(Kind, Lost, Found)

struct Bare {
  int a = 0;
};

namespace {

using orvel_core::Err;
using orvel_core::Result;

TEST(ErrorText, TakesWhatTheErrorOffers) {
  EXPECT_EQ(error_text(Streamed{7}), "streamed 7");
  EXPECT_EQ(error_text(Messaged{}), "from message()");
  EXPECT_EQ(error_text(Texted{}), "from text()");
  EXPECT_EQ(error_text(Described{3, "here"}), orvel_core::json::debug_text(Described{3, "here"}));
  EXPECT_NE(error_text(Described{3, "here"}).find("here"), std::string::npos);
  EXPECT_EQ(error_text(Kind::Found), orvel_core::json::debug_text(Kind::Found));
  EXPECT_NE(error_text(Kind::Found).find("Found"), std::string::npos);
  EXPECT_EQ(error_text(std::string("plain words")), "plain words");
  EXPECT_FALSE(error_text(Bare{}).empty());
}

Result<int, Streamed> failing() { return Err(Streamed{42}); }
Result<int, Streamed> working() { return 5; }
Result<void, Messaged> failing_void() { return Err(Messaged{}); }

TEST(ResultChecks, PassOnAValue) {
  ORVEL_EXPECT_OK(working());
  ORVEL_ASSERT_OK(working());
  ORVEL_EXPECT_OK((Result<void, Messaged>{}));
  ORVEL_ASSERT_OK_AND_ASSIGN(const int n, working());
  EXPECT_EQ(n, 5);
  std::vector<int> v;
  ORVEL_ASSERT_OK_AND_ASSIGN(v, (Result<std::vector<int>, Texted>{std::vector<int>{1, 2}}));
  EXPECT_EQ(v.size(), 2u);
}

TEST(ResultChecks, FailureNamesTheExpressionAndItsError) {
  EXPECT_NONFATAL_FAILURE(ORVEL_EXPECT_OK(failing()), "failing() failed: streamed 42");
  EXPECT_NONFATAL_FAILURE(ORVEL_EXPECT_OK(failing()) << "with more", "with more");
  EXPECT_NONFATAL_FAILURE(ORVEL_EXPECT_OK(failing_void()), "failing_void() failed: from message()");
  EXPECT_FATAL_FAILURE(ORVEL_ASSERT_OK(failing()), "failing() failed: streamed 42");
}

// The assigning form ends the test before it assigns.
void assign_from_failure(int& out) {
  ORVEL_ASSERT_OK_AND_ASSIGN(out, failing());
  out = -1;
}

TEST(ResultChecks, AssignStopsAtAFailure) {
  static int out = 0;
  EXPECT_FATAL_FAILURE(assign_from_failure(out), "failing() failed: streamed 42");
  EXPECT_EQ(out, 0);
}

}  // namespace
}  // namespace orvel_testing::result_test
