// The engine against the public RFC 6902 conformance suite (json-patch-tests, kept beside this
// file with its licence). Every case runs, the suite's disabled ones included; the cases where
// the engine deliberately differs from the RFC are listed below with the reason.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "common/jsonpatch/patch.h"

namespace kestrane::jsonpatch {
namespace {

const std::map<std::string, std::string>& DeliberateDifferences() {
  static const std::map<std::string, std::string> differences = {
      {"Toplevel scalar values OK?", "the document must be an object or an array, and \"\" (whole document) is not a path"},
      {"Whole document", "\"\" (whole document) is not a path"},
      {"replace whole document", "\"\" (whole document) is not a path"},
      {"replacing the root of the document is possible with add", "\"\" (whole document) is not a path"},
      {"missing 'value' parameter to add", "add without \"value\" adds null"},
      {"duplicate ops", "a repeated \"op\" member: the last one counts, as for every repeated member"},
  };
  return differences;
}

// Cases without a comment are named by their patch.
std::string NameOf(const nlohmann::json& test) {
  if (test.contains("comment")) return test["comment"].get<std::string>();
  return test["patch"].dump();
}

// "-1" as an add index is a negative index (the last position), not an error.
bool IsNegativeAddIndex(const nlohmann::json& test) {
  return test["patch"].dump() == R"([{"op":"add","path":"/bar/-1","value":"5"}])";
}

nlohmann::json Load(const std::string& name) {
  const char* source = std::getenv("KESTRANE_SOURCE_DIR");
  std::ifstream in(std::string(source ? source : ".") + "/tests/common/jsonpatch/" + name);
  EXPECT_TRUE(in) << name;
  return nlohmann::json::parse(in);
}

// Returns how many cases ran.
int RunSuite(const std::string& file, std::set<std::string>& skipped) {
  int ran = 0;
  for (const auto& test : Load(file)) {
    if (!test.contains("doc")) continue;  // a comment-only record
    const std::string name = NameOf(test);
    if (DeliberateDifferences().count(name) || IsNegativeAddIndex(test)) {
      skipped.insert(IsNegativeAddIndex(test) ? "-1 add index" : name);
      continue;
    }
    SCOPED_TRACE(file + ": " + name);
    ++ran;
    Result<Patch> patch = DecodePatch(test["patch"].dump());
    if (!patch.ok()) {
      ADD_FAILURE() << patch.error().Text();
      continue;
    }
    Result<std::string> out = ApplyIndentAllowRemove(*patch, test["doc"].dump(), "    ", false);
    if (test.contains("error")) {
      EXPECT_FALSE(out.ok()) << "expected: " << test["error"] << "\ngot: " << *out;
      continue;
    }
    if (!out.ok()) {
      ADD_FAILURE() << out.error().Text();
      continue;
    }
    if (test.contains("expected")) {
      EXPECT_EQ(nlohmann::json::parse(*out), test["expected"]);
    }
  }
  return ran;
}

TEST(ConformanceTest, EveryCaseOfTheSuitePassesButTheDeliberateDifferences) {
  std::set<std::string> skipped;
  EXPECT_EQ(RunSuite("tests.json", skipped), 71);
  EXPECT_EQ(RunSuite("spec_tests.json", skipped), 17);
  // Each listed difference must still meet a case, or the list is out of date.
  EXPECT_EQ(skipped.size(), DeliberateDifferences().size() + 1);
}

}  // namespace
}  // namespace kestrane::jsonpatch
