// Printing a coded error's stack reads the program's debugging information from its file and
// keeps none of it in memory. Loading that information instead costs tens of megabytes (over
// 40 MB for the installer), which alone would take a failed installation run past the 32 MB
// that a good run stays under. A program of its own, so that no earlier test has printed a
// stack before the measurement.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/errors/exception.h"

namespace kestrane::errors {
namespace {

// A field of /proc/self/status in kilobytes ("VmRSS", "VmHWM").
long StatusKB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string name; status >> name;) {
    if (name == field + ":") {
      long kb = 0;
      status >> kb;
      return kb;
    }
  }
  return -1;
}

__attribute__((noinline)) Error MakeAtDepth(int depth) {
  if (depth > 0) {
    Error err = MakeAtDepth(depth - 1);
    return err;  // not a tail call: every level keeps its frame
  }
  return New("Deep");
}

TEST(FramesMemory, PrintingWholeStacksKeepsTheProcessNearItsSize) {
  constexpr long kBoundKB = 8 * 1024;
  const long before = StatusKB("VmRSS");
  ASSERT_GT(before, 0);
  // Frames in this program, the sanitizer runtime, the C++ and C libraries, several times over.
  std::string printed;
  for (int i = 0; i < 4; ++i) printed += Sprintf("%+v", New("Outer", MakeAtDepth(40)));
  ASSERT_NE(printed.find("MakeAtDepth"), std::string::npos);
  EXPECT_LT(StatusKB("VmHWM") - before, kBoundKB);
  EXPECT_LT(StatusKB("VmRSS") - before, kBoundKB);
}

}  // namespace
}  // namespace kestrane::errors
