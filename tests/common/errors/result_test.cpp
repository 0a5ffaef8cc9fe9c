#include "common/errors/error.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrane {
namespace {

TEST(Result, HoldsAValueOrAnError) {
  Result<std::string> value(std::string("text"));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "text");
  EXPECT_EQ(value->size(), 4u);

  Result<std::string> failed(Errorf("open %s: %s", "/x", "no such file or directory"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "open /x: no such file or directory");
}

#ifndef NDEBUG
// Reading the value of a failed Result is a fault of the caller; the check build stops there,
// naming the error, instead of reading an empty value.
TEST(ResultDeathTest, ValueOfAnErrorStopsTheProgram) {
  Result<std::string> failed(Errorf("open %s: %s", "/x", "no such file or directory"));
  EXPECT_DEATH((void)failed.value(), "the Result holds the error: open /x: no such file or directory");
  EXPECT_DEATH((void)failed->size(), "Result::value\\(\\) read without a value");
  // A Result made from a null error holds neither; reading it is the same fault.
  Result<int> neither{Error()};
  EXPECT_DEATH((void)*neither, "the Result holds the error: <nil>");
}
#endif

}  // namespace
}  // namespace kestrane
