/*
 * Exercises the configuration merge modes directly on files. Each test writes a target and a delta
 * JSON file into a temporary tree, calls MergeMaps on ModeAdd or ModeLess, and compares the
 * returned error text and the target's resulting bytes. Expected output comes from Written, which
 * parses a compact document and encodes it with the program's own tab-indented encoder, so table
 * rows state documents rather than byte layouts. Tables cover how objects, scalars, nulls and
 * keyed lists merge in each mode and what malformed lists report. Further tests pin the output
 * format, numbers, a byte order mark, unusable files, a full disk and a symlinked target, and
 * failing cases check the target kept its bytes.
 */
#include "operators/config/merge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/json/encode.h"
#include "files/atomic_write.h"
#include "common/os/error.h"
#include "operators/config/config_files.h"
#include "tests/files/support.h"
#include "tests/support/file_size_limit.h"

namespace kestrane::operators {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The bytes the merge writes for the document `compact`.
std::string Written(const std::string& compact) { return json::EncodeIndented(nlohmann::json::parse(compact), "\t"); }

// BadFiles compares causes without regard to case; the cast to unsigned char keeps tolower defined
// for bytes above 127.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class MergeTest : public ::testing::Test {
 protected:
  // Merges `delta` into `target` through the files, as the operator does; returns the error's
  // text (empty on success).
  std::string Merge(std::string_view mode, const std::string& target, const std::string& delta) {
    // Both files are rewritten on every call, so each table row starts from its own contents in
    // the one shared fixture.
    WriteFile(target_, target);
    WriteFile(delta_, delta);
    // One instance of each mode serves every call, since MergeMaps is called on a const object.
    static const ModeAdd add;
    static const ModeLess less;
    // Any mode other than kModeAdd selects ModeLess, so the tables' kModeRemove rows run ModeLess.
    const IMergeMode& chosen = mode == kModeAdd ? static_cast<const IMergeMode&>(add) : less;
    return chosen.MergeMaps(delta_, target_).Text();
  }

  TempDir tmp_;
  // The layout mirrors the operator's: the target under agent/config, the delta under package.
  const std::string target_ = tmp_ / "agent/config/cfg.json";
  const std::string delta_ = tmp_ / "package/delta.json";
};

// One table row. The error defaults to empty, which is what Merge returns on success; with merged
// null, it is the exact text expected.
struct MergeCase {
  const char* what;
  std::string_view mode;
  const char* target;
  const char* delta;
  const char* merged;  // the document written; null when the merge fails
  const char* error = "";
};

TEST_F(MergeTest, ObjectsListsAndScalarsMergeByMode) {
  // Remove deletes a target key the delta names, whatever the delta's value, recursing only where
  // both sides hold objects, and drops an object it leaves empty, as b in row three. In add mode a
  // scalar or null target gives way to anything. An object target takes only an object or null; a
  // scalar there fails in either mode, and a nested failure names keys from the inner one outward,
  // as a:o.
  const MergeCase cases[] = {
      {"objects merge recursively", kModeAdd, R"({"a": 1, "b": {"c": 2}})", R"({"b": {"d": 3}, "e": 4})",
       R"({"a": 1, "b": {"c": 2, "d": 3}, "e": 4})"},
      {"remove deletes one level of keys", kModeRemove, R"({"a": 1, "b": {"c": 2, "d": 3}})",
       R"({"a": 0, "b": {"c": 0}})", R"({"b": {"d": 3}})"},
      {"an emptied object goes too", kModeRemove, R"({"a": 1, "b": {"c": 2, "d": 3}})",
       R"({"b": {"c": 0, "d": 0}})", R"({"a": 1})"},
      {"remove ignores keys the target lacks", kModeRemove, R"({"a": 1})", R"({"z": 1, "a": "any"})", R"({})"},
      {"a scalar is replaced by an object", kModeAdd, R"({"a": 5})", R"({"a": {"b": 1}})", R"({"a": {"b": 1}})"},
      {"a scalar is replaced by a list", kModeAdd, R"({"a": "x"})", R"({"a": [1, 2]})", R"({"a": [1, 2]})"},
      {"null delta replaces an object", kModeAdd, R"({"a": {"x": 1}, "b": [1]})", R"({"a": null, "b": null})",
       R"({"a": null, "b": null})"},
      {"null delta removes an object and a list", kModeRemove, R"({"a": {"x": 1}, "b": [1], "c": 1})",
       R"({"a": null, "b": null})", R"({"c": 1})"},
      {"a null target is a scalar", kModeAdd, R"({"a": null})", R"({"a": {"x": 1}})", R"({"a": {"x": 1}})"},
      {"a null target is removed", kModeRemove, R"({"a": null, "b": 2})", R"({"a": {"x": 1}})", R"({"b": 2})"},
      {"object over a scalar", kModeAdd, R"({"a": {"b": 1}})", R"({"a": 5})", nullptr, "TypeMismatch: a"},
      {"object over a scalar in remove mode", kModeRemove, R"({"a": {"b": 1}})", R"({"a": 5})", nullptr,
       "TypeMismatch: a"},
      {"a nested mismatch names both keys", kModeAdd, R"({"o": {"a": {"b": 1}}})", R"({"o": {"a": [5]}})",
       nullptr, "TypeMismatch: a:o"},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Both the file and the expectation pass through Written, so a comparison fails only on
    // content, never on the literals' spacing.
    const std::string before = Written(c.target);
    EXPECT_EQ(Merge(c.mode, before, c.delta), c.error);
    // A null merged means the merge failed, and the target must then still hold its original
    // bytes.
    EXPECT_EQ(ReadFile(target_), c.merged ? Written(c.merged) : before);
  }
}

TEST_F(MergeTest, KeyedListsMergeElementByElement) {
  // Shared target: x with a value, y with nothing but its key.
  const char* target = R"({"p": [{"name": "x", "v": 1}, {"name": "y"}]})";
  // Lists of objects merge by a key member, name unless the prop form names another. A delta
  // element with a known key merges into its target element in place, and a new key is appended in
  // delta order. In remove mode the named members go, the key included, and an element left empty
  // is dropped, as y is. A key twice in the target leaves both places holding the later element
  // merged; a key twice in the delta appends one element carrying the later one's members.
  const MergeCase cases[] = {
      {"changed and new elements", kModeAdd, target, R"({"p": [{"name": "z"}, {"name": "x", "v": 2}]})",
       R"({"p": [{"name": "x", "v": 2}, {"name": "y"}, {"name": "z"}]})"},
      {"an element emptied by remove goes", kModeRemove, target, R"({"p": [{"name": "y"}]})",
       R"({"p": [{"name": "x", "v": 1}]})"},
      {"remove takes the key member too", kModeRemove, target, R"({"p": [{"name": "x"}]})",
       R"({"p": [{"v": 1}, {"name": "y"}]})"},
      {"remove ignores unknown names", kModeRemove, target, R"({"p": [{"name": "q", "v": 1}]})", target},
      {"the prop form names the key member", kModeAdd, R"({"p": [{"id": "k", "v": 1}, {"id": "m"}]})",
       R"({"p": {"prop": "id", "value": [{"id": "n"}, {"id": "k", "v": 2}]}})",
       R"({"p": [{"id": "k", "v": 2}, {"id": "m"}, {"id": "n"}]})"},
      {"elements merge recursively", kModeAdd, R"({"p": [{"name": "x", "q": [{"name": "a", "v": 1}]}]})",
       R"({"p": [{"name": "x", "q": [{"name": "b"}, {"name": "a", "w": 2}]}]})",
       R"({"p": [{"name": "x", "q": [{"name": "a", "v": 1, "w": 2}, {"name": "b"}]}]})"},
      {"a twice-named target element appears twice, the later one merged", kModeAdd,
       R"({"p": [{"name": "x", "v": 1}, {"name": "y"}, {"name": "x", "v": 2}]})",
       R"({"p": [{"name": "x", "w": 3}, {"name": "n"}, {"name": "n", "last": true}]})",
       R"({"p": [{"name": "x", "v": 2, "w": 3}, {"name": "y"}, {"name": "x", "v": 2, "w": 3},
                 {"name": "n", "last": true}]})"},
      {"unnamed target elements keep their places", kModeAdd,
       R"({"p": [{"v": 0}, {"name": "x", "v": 1}, {"w": 2}]})",
       R"({"p": [{"name": "x", "v": 5}, {"u": 1}, {"name": "n"}]})",
       R"({"p": [{"v": 0}, {"name": "x", "v": 5}, {"w": 2}, {"u": 1}, {"name": "n"}]})"},
      {"unnamed delta elements remove nothing", kModeRemove, R"({"p": [{"v": 0}, {"name": "x", "v": 1}]})",
       R"({"p": [{"v": 0}, {"name": "x"}]})", R"({"p": [{"v": 0}, {"v": 1}]})"},
      {"an empty target list", kModeAdd, R"({"p": []})", R"({"p": [{"name": "a"}]})", R"({"p": [{"name": "a"}]})"},
      {"an element changes kind", kModeAdd, R"({"p": [{"name": "x", "o": {"a": 1}}]})",
       R"({"p": [{"name": "x", "o": 2}]})", nullptr, "TypeMismatch: o:x"},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = Written(c.target);
    EXPECT_EQ(Merge(c.mode, before, c.delta), c.error);
    EXPECT_EQ(ReadFile(target_), c.merged ? Written(c.merged) : before);
  }
}

// A keyed list that the merge cannot read fails, and the file stays as it was.
TEST_F(MergeTest, MalformedKeyedListsFailAndChangeNothing) {
  // Each row fails before anything is written. A delta's list must be a list or a prop/value
  // object, every element on both sides an object, and each key member a text. A target list is
  // checked whole: element 1's numeric name fails although the delta names only a. A nested list's
  // message appends the enclosing key after a colon, as :o.
  const MergeCase cases[] = {
      {"delta neither list nor object", kModeAdd, R"({"p": [{"name": "x"}]})", R"({"p": 7})", nullptr,
       "Not supported format for delta file"},
      {"delta text", kModeRemove, R"({"p": [{"name": "x"}]})", R"({"p": "x"})", nullptr,
       "Not supported format for delta file"},
      {"a list of texts in the target", kModeAdd, R"({"p": ["a", "b"]})", R"({"p": [{"name": "a"}]})", nullptr,
       "Not supported format for list p in the target file: element 0 is not an object"},
      {"delta mixes objects and scalars", kModeAdd, R"({"p": [{"name": "a"}]})", R"({"p": [{"name": "b"}, 3]})",
       nullptr, "Not supported format for list p in the delta file: element 1 is not an object"},
      {"a name that is not a text", kModeRemove, R"({"p": [{"name": "a"}, {"name": 5}]})",
       R"({"p": [{"name": "a"}]})", nullptr,
       "Not supported format for list p in the target file: \"name\" of element 1 is not a text"},
      {"prop missing", kModeAdd, R"({"p": []})", R"({"p": {"value": []}})", nullptr,
       "Not supported format for delta file: \"prop\" of list p is missing or not a text"},
      {"prop not a text", kModeAdd, R"({"p": []})", R"({"p": {"prop": 1, "value": []}})", nullptr,
       "Not supported format for delta file: \"prop\" of list p is missing or not a text"},
      {"value not a list", kModeAdd, R"({"p": []})", R"({"p": {"prop": "id", "value": {"id": "a"}}})", nullptr,
       "Not supported format for delta file: \"value\" of list p is not a list"},
      {"deep inside an object", kModeAdd, R"({"o": {"p": [1]}})", R"({"o": {"p": [{"name": "a"}]}})", nullptr,
       "Not supported format for list p in the target file: element 0 is not an object:o"},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = Written(c.target);
    EXPECT_EQ(Merge(c.mode, before, c.delta), c.error);
    // No row here expects output, so the target is compared with its original directly.
    EXPECT_EQ(ReadFile(target_), before);
  }
}

TEST_F(MergeTest, WritesTabsSortedKeysEscapesAndALineFeed) {
  ASSERT_EQ(Merge(kModeAdd, R"({"z": 1, "b": {"y": [], "x": {}}, "a": "<b> & é"})",
                  R"({"c": [true, null, "\u2028"], "b": {"w": [{"name": "n", "k": 1.5}]}})"),
            "");
  EXPECT_EQ(ReadFile(target_),
            "{\n"
            "\t\"a\": \"\\u003cb\\u003e \\u0026 \xc3\xa9\",\n"
            "\t\"b\": {\n"
            "\t\t\"w\": [\n"
            "\t\t\t{\n"
            "\t\t\t\t\"k\": 1.5,\n"
            "\t\t\t\t\"name\": \"n\"\n"
            "\t\t\t}\n"
            "\t\t],\n"
            "\t\t\"x\": {},\n"
            "\t\t\"y\": []\n"
            "\t},\n"
            "\t\"c\": [\n"
            "\t\ttrue,\n"
            "\t\tnull,\n"
            "\t\t\"\\u2028\"\n"
            "\t],\n"
            "\t\"z\": 1\n"
            "}\n");
}

// Numbers the delta does not touch come out with the value they went in with; integers beyond
// what a double holds exactly stay exact.
TEST_F(MergeTest, NumbersKeepTheirValues) {
  // Integers past the signed 64-bit range, the unsigned maximum and 2^53+1 come out digit for
  // digit. 100.0 is written as 100 and -0.0 as -0, and exponents carry an explicit sign, as in
  // 1e+300.
  ASSERT_EQ(Merge(kModeAdd,
                  R"({"id": 12345678901234567890, "min": -9223372036854775808, "f": 0.1, "whole": 100.0,
                      "huge": 1e300, "tiny": 1e-7, "small": 0.000001, "neg": -2.5e21, "zero": -0.0})",
                  R"({"max": 18446744073709551615, "next": 9007199254740993})"),
            "");
  EXPECT_EQ(ReadFile(target_),
            "{\n"
            "\t\"f\": 0.1,\n"
            "\t\"huge\": 1e+300,\n"
            "\t\"id\": 12345678901234567890,\n"
            "\t\"max\": 18446744073709551615,\n"
            "\t\"min\": -9223372036854775808,\n"
            "\t\"neg\": -2.5e+21,\n"
            "\t\"next\": 9007199254740993,\n"
            "\t\"small\": 0.000001,\n"
            "\t\"tiny\": 1e-7,\n"
            "\t\"whole\": 100,\n"
            "\t\"zero\": -0\n"
            "}\n");
}

// Values the delta does not touch are written as the JSON library reads them and this program
// writes them, in objects the merge took apart and in those it left as text alike: the bytes
// equal those of the same change made to a parsed document.
TEST_F(MergeTest, UntouchedValuesAreWrittenAsFromAParsedDocument) {
  // One object gathers awkward spellings: exponent forms, trailing zeros, negative zeros, values
  // outside double range or precision, integers just outside 64-bit range, escaped slashes,
  // letters and keys, control characters, a surrogate pair, HTML characters, and line separators
  // both escaped and as raw bytes.
  const std::string scalars =
      R"({"int": 1e2, "frac": 1.50, "negzero": -0, "negzerofrac": -0.0, "exp": 1E+2, "tiny": 1e-400,
          "subnormal": 4e-320, "long": 0.1000000000000000055511151231257827, "max": 18446744073709551615,
          "big": 123456789012345678901234567890, "below": -9223372036854775809, "above": 18446744073709551616,
          "slash": "a\/b", "e": "\u00e9", "ctl": "\b\f\n\r\t\u0001\u001f\u007f", "pair": "\ud83d\ude00",
          "html": "<&>\u003c", "quote": "\"\\", "n\u0061me\/x": 1, "<k>": [true, false, null],
          "ls": "\u2028 \u2029 )" "\xE2\x80\xA8\xE2\x80\xA9" R"("})";
  // The same object sits in a member the delta leaves alone, in one it changes, and inside keyed
  // list elements. The second element's key and name are escaped spellings of name and b, yet the
  // delta's b must still find it.
  const std::string target = R"({"kept": )" + scalars + R"(, "touched": )" + scalars +
                             R"(, "list": [{"name": "a", "v": )" + scalars + R"(}, {"n\u0061me": "\u0062", "v": )" +
                             scalars + R"(}, {"name": "c", "v": )" + scalars + "}]}";
  ASSERT_EQ(Merge(kModeAdd, target, R"({"touched": {"new": 1}, "list": [{"name": "b", "w": 1}, {"name": "a", "w": 1}],
                                       "added": 1})"),
            "");
  // The same change is applied to a parsed copy and encoded with the program's encoder; the
  // merge's bytes must equal these.
  nlohmann::json expected = nlohmann::json::parse(target);
  expected["touched"]["new"] = 1;
  expected["list"][0]["w"] = 1;
  expected["list"][1]["w"] = 1;
  expected["added"] = 1;
  EXPECT_EQ(ReadFile(target_), json::EncodeIndented(expected, "\t"));
}

// A UTF-8 byte order mark ahead of the target's JSON is skipped on reading and is not written
// back.
TEST_F(MergeTest, AByteOrderMarkIsSkipped) {
  ASSERT_EQ(Merge(kModeAdd, "\xEF\xBB\xBF{\"a\": 1}", R"({"b": 2})"), "");
  EXPECT_EQ(ReadFile(target_), Written(R"({"a": 1, "b": 2})"));
}

// Files the merge cannot use: each has its message, and the target stays as it was, byte for
// byte.
TEST_F(MergeTest, BadFilesFailWithTheirCauseAndChangeNothing) {
  const std::string good = "{\"keep\": [1, 2]}\n";
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    const char* cause;
  };
  // Ten thousand nested lists, far past the 512-level limit the error names.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  // Each case damages one file after both have been written fresh; causes are matched as
  // case-insensitive substrings. A FIFO with no writer would block a plain open, so the merge is
  // expected to refuse it as not a regular file.
  const Case cases[] = {
      {"missing", [](const std::string& path) { std::filesystem::remove(path); }, "no such file or directory"},
      {"empty", [](const std::string& path) { WriteFile(path, ""); }, "unexpected end of input"},
      {"a directory",
       [](const std::string& path) {
         std::filesystem::remove(path);
         std::filesystem::create_directories(path);
       },
       "is a directory"},
      {"a pipe without a writer",
       [](const std::string& path) {
         std::filesystem::remove(path);
         ::mkfifo(path.c_str(), 0644);
       },
       "not a regular file"},
      {"not JSON", [](const std::string& path) { WriteFile(path, "key = value\n"); }, "syntax error"},
      {"a list", [](const std::string& path) { WriteFile(path, "[{\"a\": 1}]"); },
       "json: cannot unmarshal array into a configuration object"},
      {"a text", [](const std::string& path) { WriteFile(path, "\"a\""); },
       "json: cannot unmarshal string into a configuration object"},
      {"100 MB", [](const std::string& path) { std::filesystem::resize_file(path, 100 << 20); },
       "file is larger than"},
      {"nested 10,000 levels", [&](const std::string& path) { WriteFile(path, "{\"a\": " + deep + "}"); },
       "json: nesting exceeds 512 levels"},
      {"a key twice", [](const std::string& path) { WriteFile(path, R"({"a": 1, "b": {"c": 1, "c": 2}})"); },
       "json: duplicate key \"c\""},
      // Written back, the file would lose what follows its first value.
      {"text after the value", [](const std::string& path) { WriteFile(path, "{\"a\": 1}\n{\"b\": 2}\n"); },
       "json: text after the top-level value at byte 9"},
      {"invalid UTF-8", [](const std::string& path) { WriteFile(path, "{\"a\": \"\xff\"}"); }, "invalid string"},
  };
  // Every case runs once with the target as the bad file and once with the delta; the prefix names
  // whichever file was bad.
  for (const bool badTarget : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (badTarget ? " target" : " delta"));
      // Clears the previous case's directory or FIFO so both paths can be written again as plain
      // files.
      std::filesystem::remove_all(tmp_.Path());
      WriteFile(target_, good);
      WriteFile(delta_, R"({"new": 1})");
      const std::string& bad = badTarget ? target_ : delta_;
      c.make(bad);
      static const ModeAdd add;
      const std::string err = add.MergeMaps(delta_, target_).Text();
      const std::string prefix = "KSConfigOperationError : Config operation Parse File for " + bad + " Failed. Error:- ";
      // rfind from position 0 tests that err starts with prefix.
      EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
      EXPECT_NE(Lower(err).find(Lower(c.cause)), std::string::npos) << err;
      // The target is compared only when the delta was the bad file, since a bad target was
      // damaged on purpose.
      if (!badTarget) {
        EXPECT_EQ(ReadFile(target_), good);
      }
    }
  }
}

TEST_F(MergeTest, AFullDiskLeavesTheTargetWhole) {
  const std::string before = Written(R"({"a": 1})");
  WriteFile(target_, before);
  WriteFile(delta_, R"({"b": 2})");
  std::string merged;
  {
    // Within this block the helper limits file size so the merged document cannot be written; the
    // limit ends with the block.
    testing::FileSizeLimit full(4);
    merged = ModeAdd().MergeMaps(delta_, target_).Text();
  }
  EXPECT_EQ(merged, "KSConfigOperationError : Config operation Write File for " + target_ +
                        " Failed. Error:- write " + target_ + ": file too large");
  EXPECT_EQ(ReadFile(target_), before);
  // Exactly one entry remains in the directory, so the failed write left no other file beside
  // cfg.json.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_.Path() / "agent/config"), {}), 1);
}

// The merge writes through the link: the link stays a link, and the file it points to receives the
// merged document.
TEST_F(MergeTest, ATargetBehindALinkIsWrittenAtTheLinksTarget) {
  WriteFile(tmp_ / "real.json", R"({"a": 1})");
  std::filesystem::create_directories(tmp_.Path() / "agent/config");
  std::filesystem::create_symlink(tmp_.Path() / "real.json", target_);
  WriteFile(delta_, R"({"b": 2})");
  ASSERT_EQ(ModeAdd().MergeMaps(delta_, target_).Text(), "");
  EXPECT_TRUE(std::filesystem::is_symlink(target_));
  EXPECT_EQ(ReadFile(tmp_ / "real.json"), Written(R"({"a": 1, "b": 2})"));
}

}  // namespace
}  // namespace kestrane::operators
