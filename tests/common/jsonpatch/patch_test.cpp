/*
 * Tests the JSON patch engine through its public calls: DecodePatch turns patch text into a Patch,
 * Apply and ApplyIndentAllowRemove run it on document text and return new text or an error, and
 * Document keeps a parsed document across several patches. Most cases go through Patched, which
 * turns a decode or apply failure into a string, so a single EXPECT_EQ checks results and messages
 * alike. RunCases drives tables of Case rows through Patched. The expectations fix the exact error
 * texts, the key expressions in paths, the duplicate rules, the sorted output and the limits on
 * size and nesting.
 */
#include "common/jsonpatch/patch.h"

#include <gtest/gtest.h>

#include <string>

#include "common/jsonpatch/errors.h"

namespace kestrane::jsonpatch {
namespace {

// The patched document in compact form, or the error text.
std::string Patched(std::string_view document, std::string_view patch, bool allowMissing = false,
                std::string_view indent = "") {
  // A decode failure is prefixed "decode: " and an apply failure "error: ", so an expected string
  // shows which step refused the input.
  Result<Patch> decoded = DecodePatch(patch);
  if (!decoded.ok()) return "decode: " + decoded.error().Text();
  // An empty indent gives compact output, which every expected result in the tables is written in.
  Result<std::string> out = ApplyIndentAllowRemove(*decoded, document, indent, allowMissing);
  return out.ok() ? *out : "error: " + out.error().Text();
}

// One table row; name labels the row when its EXPECT fails, since all rows share one loop.
struct Case {
  const char* name;
  const char* document;
  const char* patch;
  const char* expected;  // the compact result, or "error: " and the message
  // Defaults to false, so rows give a fifth value only when a missing target must be forgiven.
  bool allowMissing = false;
};

// Uses EXPECT rather than ASSERT, so a failing row is reported and the later rows still run.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Patched(c.document, c.patch, c.allowMissing), c.expected) << c.name;
  }
}

// An array of objects told apart by "name", where only the first has "on"; shared by the
// key-expression, duplicate and Document tests.
constexpr const char* kPlugins = R"({"plugins": [{"name": "a", "on": true}, {"name": "b"}]})";

// A path segment {'NAME':'VALUE'} picks the first array element whose member NAME matches VALUE by
// text. In the fourth row, {'id':'5'} removes {"id":5,"on":true} and keeps the later {"id":"5"},
// because the number matches first. NAME reaches the last "':'", so {'a':'b':'c'} reads NAME a':'b
// and VALUE c. The search passes over null and array elements, stops with an error at a scalar
// element, and add inserts before the match.
TEST(PatchTest, KeyExpressions) {
  RunCases({
      {"selects the element to change", kPlugins,
       R"([{"op": "replace", "path": "/plugins/{'name':'b'}/on", "value": false}])",
       R"({"plugins":[{"name":"a","on":true},{"name":"b","on":false}]})"},
      {"blanks around the colon", kPlugins, R"([{"op": "remove", "path": "/plugins/{'name' : 'a'}"}])",
       R"({"plugins":[{"name":"b"}]})"},
      {"no match fails remove", kPlugins, R"([{"op": "remove", "path": "/plugins/{'name':'c'}"}])",
       "error: error in remove for path: '/plugins/{'name':'c'}': No documents found matching search expression: "
       "{'name':'c'}: missing value"},
      {"no match with allow-missing changes nothing", kPlugins,
       R"([{"op": "remove", "path": "/plugins/{'name':'c'}"}])", R"({"plugins":[{"name":"a","on":true},{"name":"b"}]})",
       true},
      {"a number or true matches its text", R"({"l": [{"id": "x"}, {"id": 5, "on": true}, {"id": "5"}]})",
       R"([{"op": "test", "path": "/l/{'on':'true'}/id", "value": 5}, {"op": "remove", "path": "/l/{'id':'5'}"}])",
       R"({"l":[{"id":"x"},{"id":"5"}]})"},
      {"as parents at two levels", R"({"s": [{"n": "x", "r": [{"k": "1", "v": 0}]}]})",
       R"([{"op": "replace", "path": "/s/{'n':'x'}/r/{'k':'1'}/v", "value": 2}])",
       R"({"s":[{"n":"x","r":[{"k":"1","v":2}]}]})"},
      {"~1 writes a slash in VALUE", R"({"l": [{"p": "a/b"}]})", R"([{"op": "remove", "path": "/l/{'p':'a~1b'}"}])",
       R"({"l":[]})"},
      {"a text member matches by its characters", R"({"l": [{"n": "R\u0026D"}, {"n": "a\/b"}]})",
       R"([{"op": "remove", "path": "/l/{'n':'R&D'}"}, {"op": "remove", "path": "/l/{'n':'a~1b'}"}])", R"({"l":[]})"},
      {"NAME is as long as it can be", R"({"l": [{"a':'b": "c"}]})",
       R"([{"op": "remove", "path": "/l/{'a':'b':'c'}"}])", R"({"l":[]})"},
      {"null and array elements are passed over", R"({"l": [null, [1], {"n": "x"}]})",
       R"([{"op": "remove", "path": "/l/{'n':'x'}"}])", R"({"l":[null,[1]]})"},
      {"a scalar element ends the search", R"({"l": [5, {"n": "x"}]})", R"([{"op": "remove", "path": "/l/{'n':'x'}"}])",
       "error: error in remove for path: '/l/{'n':'x'}': Broken element at index 0: cannot read a JSON number as an "
       "object: missing value"},
      {"add inserts before the selected element", R"({"l": [{"n": "a"}, {"n": "b"}]})",
       R"([{"op": "add", "path": "/l/{'n':'b'}", "value": {"n": "c"}}])", R"({"l":[{"n":"a"},{"n":"c"},{"n":"b"}]})"},
      {"move and copy from a key expression", R"({"l": [{"n": "a"}, {"n": "b"}], "m": []})",
       R"([{"op": "move", "from": "/l/{'n':'b'}", "path": "/m/-"}, {"op": "copy", "from": "/l/{'n':'a'}", "path": "/c"}])",
       R"({"c":{"n":"a"},"l":[{"n":"a"}],"m":[{"n":"b"}]})"},
  });
}

// Each malformed segment is refused with its own text in the message, not treated as a member
// name. None of them holds a double quote, so joining it into the patch text still gives valid
// JSON.
TEST(PatchTest, KeyExpressionsOfAnotherFormAreRefused) {
  for (const char* key : {"{'n'}", "{'n':'x'", "{'n:'x'}", "{n:x}", "{"}) {
    // The key ends the path string, and "}]" then closes the operation and the patch.
    const std::string patch = std::string(R"([{"op": "remove", "path": "/l/)") + key + R"("}])";
    EXPECT_EQ(Patched(R"({"l": [{"n": "x"}]})", patch),
              std::string("error: error in remove for path: '/l/") + key + "': Invalid key element found: " + key +
                  ": invalid state detected");
  }
}

TEST(PatchTest, DuplicateRules) {
  RunCases({
      {"add of an element already there changes nothing", kPlugins,
       R"([{"op": "add", "path": "/plugins/-", "value": {"on": true, "name": "a"}}])",
       R"({"plugins":[{"name":"a","on":true},{"name":"b"}]})"},
      {"even at an index that would be refused", "[1, 2]", R"([{"op": "add", "path": "/9", "value": 2}])", "[1,2]"},
      {"replace by a value held elsewhere removes the element", "[1, 2]",
       R"([{"op": "replace", "path": "/0", "value": 2}])", "[2]"},
      {"replace by the same value keeps it", "[1, 2]", R"([{"op": "replace", "path": "/0", "value": 1}])", "[1,2]"},
      {"move into an array that holds the value drops it", R"({"a": [1, 2], "b": 2})",
       R"([{"op": "move", "from": "/b", "path": "/a/-"}])", R"({"a":[1,2]})"},
      {"copy likewise", R"({"a": [1, 2], "b": 2})", R"([{"op": "copy", "from": "/b", "path": "/a/0"}])",
       R"({"a":[1,2],"b":2})"},
      {"scalars compare by text", "[1]", R"([{"op": "add", "path": "/-", "value": 1.0}])", "[1,1.0]"},
      {"strings compare by their characters", R"(["a", "R\u0026D"])",
       R"([{"op": "add", "path": "/-", "value": "\u0061"}, {"op": "add", "path": "/-", "value": "R&D"}])",
       R"(["a","R\u0026D"])"},
      {"an element written with escapes is found again", R"({"l": [{"name": "R\u0026D"}]})",
       R"([{"op": "add", "path": "/l/-", "value": {"name": "R&D"}}, {"op": "test", "path": "/l/0/name", "value": "R&D"}])",
       R"({"l":[{"name":"R\u0026D"}]})"},
      {"timestampUTC is set aside", R"({"l": [{"n": 1, "timestampUTC": "t1"}]})",
       R"([{"op": "add", "path": "/l/-", "value": {"n": 1, "timestampUTC": "t2"}}, {"op": "add", "path": "/l/-", "value": {"n": 1}}])",
       R"({"l":[{"n":1,"timestampUTC":"t1"}]})"},
      {"null equals only null", "[null]",
       R"([{"op": "add", "path": "/-", "value": null}, {"op": "add", "path": "/-", "value": {}}])", "[null,{}]"},
  });
}

// For add, -k on an array of length n is position n+1-k: on [1,2], -1 gives 2 (append), -3 gives
// 0, and -4 is out of range. For remove, -k is position n-k: on [1,2,3], -3 gives 0. /01 and /+0
// read as indices 1 and 0. An absent value stands for null in add, copy and test. With
// allowMissing, a missing last step is forgiven but a missing parent is not.
TEST(PatchTest, OperationRulesThatDifferFromTheRfc) {
  RunCases({
      {"add -1 appends", "[1, 2]", R"([{"op": "add", "path": "/-1", "value": 3}])", "[1,2,3]"},
      {"add -(n+1) prepends", "[1, 2]", R"([{"op": "add", "path": "/-3", "value": 0}])", "[0,1,2]"},
      {"add below -(n+1) is refused", "[1, 2]", R"([{"op": "add", "path": "/-4", "value": 0}])",
       "error: error in add for path: '/-4': Unable to access invalid index: -4: invalid index referenced"},
      {"remove -1 is the last", "[1, 2, 3]", R"([{"op": "remove", "path": "/-1"}])", "[1,2]"},
      {"remove -n is the first", "[1, 2, 3]", R"([{"op": "remove", "path": "/-3"}])", "[2,3]"},
      {"remove below -n is refused", "[1, 2, 3]", R"([{"op": "remove", "path": "/-4"}])",
       "error: error in remove for path: '/-4': Unable to access invalid index: -4: invalid index referenced"},
      {"allow-missing forgives an index out of range", "[1]", R"([{"op": "remove", "path": "/7"}])", "[1]", true},
      {"allow-missing forgives a missing member", R"({"a": 1})", R"([{"op": "remove", "path": "/b"}])", R"({"a":1})",
       true},
      {"allow-missing keeps a missing parent an error", R"({"a": 1})", R"([{"op": "remove", "path": "/x/b"}])",
       "error: remove operation does not apply: doc is missing path: \"/x/b\": missing value", true},
      {"leading zeros and a plus sign are indices", "[1, 2]",
       R"([{"op": "test", "path": "/01", "value": 2}, {"op": "remove", "path": "/+0"}])", "[2]"},
      {"replace creates a missing member", R"({"a": 1})", R"([{"op": "replace", "path": "/b", "value": 2}])",
       R"({"a":1,"b":2})"},
      {"replace takes no negative index", "[1, 2]", R"([{"op": "replace", "path": "/-1", "value": 3}])",
       "error: replace operation does not apply: doc is missing key: /-1: missing value"},
      {"add without value adds null", R"({"a": 1})", R"([{"op": "add", "path": "/b"}])", R"({"a":1,"b":null})"},
      {"copy of a missing member copies null", R"({"a": 1})", R"([{"op": "copy", "from": "/z", "path": "/b"}])",
       R"({"a":1,"b":null})"},
      {"test of a missing member passes for null", R"({"a": 1})",
       R"([{"op": "test", "path": "/b", "value": null}])", R"({"a":1})"},
      {"nested objects set timestampUTC aside", R"({"a": [{"x": {"y": 1, "timestampUTC": 1}}]})",
       R"([{"op": "test", "path": "/a", "value": [{"x": {"y": 1}}]}])", R"({"a":[{"x":{"timestampUTC":1,"y":1}}]})"},
      {"a repeated member: the last counts", R"({"a": 1})",
       R"([{"op": "remove", "path": "/a", "op": "add", "value": 2}])", R"({"a":2})"},
  });
}

// Fixes each operation's error text whole. The wording differs between operations in quoting, in
// prefixes and in whether the leading slash is kept, so no common pattern is checked.
TEST(PatchTest, MessagesOfEveryOperation) {
  // "a" is a one-element array for index cases and "b" a scalar, used as a copy source and as a
  // parent that cannot hold members.
  const char* doc = R"({"a": [1], "b": 2})";
  RunCases({
      {"unknown op", doc, R"([{"op": "spam", "path": "/a"}])", "error: Unexpected kind: spam"},
      {"no op", doc, R"([{"path": "/a"}])", "error: Unexpected kind: unknown"},
      {"add, no path", doc, R"([{"op": "add", "value": 1}])",
       "error: add operation failed to decode path: operation missing path field: missing value"},
      {"add, path not a text", doc, R"([{"op": "add", "path": 5}])",
       "error: add operation failed to decode path: path is a JSON number, not a string"},
      {"add, bad escape", doc, R"([{"op": "add", "path": "/a~2", "value": 1}])",
       "error: add operation failed to decode path: invalid \"~\" escape in JSON pointer \"/a~2\": only ~0 and ~1 are "
       "allowed"},
      {"add, missing parent", doc, R"([{"op": "add", "path": "/x/y", "value": 1}])",
       "error: add operation does not apply: doc is missing path: \"/x/y\": missing value"},
      {"add, no leading slash", doc, R"([{"op": "add", "path": "b", "value": 1}])",
       "error: add operation does not apply: doc is missing path: \"b\": missing value"},
      {"add, whole document", doc, R"([{"op": "add", "path": "", "value": 1}])",
       "error: add operation does not apply: doc is missing path: \"\": missing value"},
      {"add, index above the length", doc, R"([{"op": "add", "path": "/a/5", "value": 3}])",
       "error: error in add for path: '/a/5': Unable to access invalid index: 5: invalid index referenced"},
      {"add, not an index", doc, R"([{"op": "add", "path": "/a/x", "value": 3}])",
       "error: error in add for path: '/a/x': value was not a proper array index: 'x': parsing \"x\": invalid syntax"},
      {"add, 30 digits", doc, R"([{"op": "add", "path": "/a/123456789012345678901234567890", "value": 3}])",
       "error: error in add for path: '/a/123456789012345678901234567890': value was not a proper array index: "
       "'123456789012345678901234567890': parsing \"123456789012345678901234567890\": value out of range"},
      {"remove, missing member", doc, R"([{"op": "remove", "path": "/c"}])",
       "error: error in remove for path: '/c': Unable to remove nonexistent key: c: missing value"},
      {"remove, no path", doc, R"([{"op": "remove"}])",
       "error: remove operation failed to decode path: operation missing path field: missing value"},
      {"remove, parent a scalar", doc, R"([{"op": "remove", "path": "/b/c"}])",
       "error: remove operation does not apply: doc is missing path: \"/b/c\": missing value"},
      {"replace, missing parent", doc, R"([{"op": "replace", "path": "/x/y", "value": 1}])",
       "error: replace operation does not apply: doc is missing path: /x/y: missing value"},
      {"replace, index out of range", doc, R"([{"op": "replace", "path": "/a/1", "value": 1}])",
       "error: replace operation does not apply: doc is missing key: /a/1: missing value"},
      {"replace, no value", doc, R"([{"op": "replace", "path": "/b"}])",
       "error: error in replace for path: '/b': operation missing value field: missing value"},
      {"move, no from", doc, R"([{"op": "move", "path": "/c"}])",
       "error: move operation failed to decode from: operation, missing from field: missing value"},
      {"move, missing from path", doc, R"([{"op": "move", "from": "/x/y", "path": "/c"}])",
       "error: move operation does not apply: doc is missing from path: /x/y: missing value"},
      {"move, missing member", doc, R"([{"op": "move", "from": "/c", "path": "/d"}])",
       "error: error in move for path: 'c': Unable to remove nonexistent key: c: missing value"},
      {"move, no path", doc, R"([{"op": "move", "from": "/b"}])",
       "error: move operation failed to decode path: operation missing path field: missing value"},
      {"move, into itself", R"({"a": {"b": 1}})", R"([{"op": "move", "from": "/a", "path": "/a/c"}])",
       "error: move operation does not apply: doc is missing destination path: /a/c: missing value"},
      {"move, bad destination index", doc, R"([{"op": "move", "from": "/b", "path": "/a/7"}])",
       "error: error in move for path: '/a/7': Unable to access invalid index: 7: invalid index referenced"},
      {"copy, no from", doc, R"([{"op": "copy", "path": "/c"}])",
       "error: copy operation failed to decode from: operation, missing from field: missing value"},
      {"copy, missing from path", doc, R"([{"op": "copy", "from": "/x/y", "path": "/c"}])",
       "error: copy operation does not apply: doc is missing from path: /x/y: missing value"},
      {"copy, from index out of range", doc, R"([{"op": "copy", "from": "/a/3", "path": "/c"}])",
       "error: error in copy for from: '/a/3': Unable to access invalid index: 3: invalid index referenced"},
      {"copy, no path", doc, R"([{"op": "copy", "from": "/b"}])",
       "error: copy operation failed to decode path: operation missing path field: missing value"},
      {"copy, missing destination", doc, R"([{"op": "copy", "from": "/b", "path": "/x/y"}])",
       "error: copy operation does not apply: doc is missing destination path: /x/y: missing value"},
      {"copy, bad destination index", doc, R"([{"op": "copy", "from": "/b", "path": "/a/7"}])",
       "error: error while adding value during copy: Unable to access invalid index: 7: invalid index referenced"},
      {"test, other value", doc, R"([{"op": "test", "path": "/b", "value": "2"}])",
       "error: testing value /b failed: test failed"},
      {"test, no value", doc, R"([{"op": "test", "path": "/b"}])", "error: testing value /b failed: test failed"},
      {"test, missing path", doc, R"([{"op": "test", "path": "/x/y", "value": 1}])",
       "error: test operation does not apply: is missing path: /x/y: missing value"},
      {"test, negative index", doc, R"([{"op": "test", "path": "/a/-1", "value": 1}])",
       "error: error in test for path: '/a/-1': Unable to access invalid index: -1: invalid index referenced"},
      {"test, no path", doc, R"([{"op": "test", "value": 1}])",
       "error: test operation failed to decode path: operation missing path field: missing value"},
  });
}

// Is checks the kind of error that the message wraps. A key expression with no match on an empty
// array wraps ErrMissing and not ErrInvalidIndex, so a caller can branch on the kind without
// reading text.
TEST(PatchTest, ErrorsWrapTheirBaseError) {
  Result<Patch> patch = DecodePatch(R"([{"op": "remove", "path": "/l/{'n':'x'}"}])");
  ASSERT_TRUE(patch.ok());
  Result<std::string> out = ApplyIndentAllowRemove(*patch, R"({"l": []})", "", false);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(out.error(), ErrMissing()));
  EXPECT_FALSE(Is(out.error(), ErrInvalidIndex()));
}

// The limit is checked against the sum over every copy in the patch, not against each copy alone.
TEST(PatchTest, TheCopyLimitCountsEveryCopyOfThePatch) {
  Result<Patch> patch = DecodePatch(
      R"([{"op": "copy", "from": "/a", "path": "/b"}, {"op": "copy", "from": "/a", "path": "/c"}])");
  ASSERT_TRUE(patch.ok());
  ApplyOptions options;
  options.accumulatedCopySizeLimit = 10;  // "[1,2,3]" is 7 bytes: the second copy exceeds it
  // Apply takes an ApplyOptions in place of ApplyIndentAllowRemove's fixed allowMissing flag.
  Result<std::string> out = Apply(*patch, R"({"a": [1, 2, 3]})", "", options);
  ASSERT_FALSE(out.ok());
  // The message reports the running total, 7+7=14, rather than the size of the copy that failed.
  EXPECT_EQ(out.error().Text(),
            "Unable to complete the copy, the accumulated size increase of copy is 14, exceeding the limit 10");
}

// Copies of copies share their parts, so a short patch can stand for a document of any size:
// the copy that would make it larger than the program reads back fails, and so does a result
// whose text would be too long.
TEST(PatchTest, ThePatchedDocumentStaysWithinTheSizeThatIsReadBack) {
  // Each copy appends the whole current /a to itself, so its text roughly doubles at every step:
  // [1], then [1,[1]], then [1,[1],[1,[1]]]. Sixty steps would go far past any byte limit.
  std::string doubling = "[";
  for (int i = 0; i < 60; ++i) doubling += std::string(i ? "," : "") + R"({"op": "copy", "from": "/a", "path": "/a/-"})";
  doubling += "]";
  ApplyOptions options;
  options.maxDocumentBytes = 200;
  // Every patch given to this lambda must decode, because it uses the DecodePatch result without a
  // check.
  const auto apply = [&](std::string_view document, std::string_view patch, std::string_view indent) {
    Result<std::string> out = Apply(*DecodePatch(patch), document, indent, options);
    return out.ok() ? *out : "error: " + out.error().Text();
  };
  EXPECT_EQ(apply(R"({"a": [1]})", doubling, ""),
            "error: Unable to complete the copy, the patched document would be larger than 200 bytes");
  // A single copy stays under 200 bytes, so the same limit lets it through.
  EXPECT_EQ(apply(R"({"a": [1]})", R"([{"op": "copy", "from": "/a", "path": "/a/-"}])", ""), R"({"a":[1,[1]]})");
  // Indented, a deep document is longer than it was read.
  const std::string deep = R"({"a": [[[[[[[[[[1]]]]]]]]]]})";
  // Compact, the deep document is written back as it was read and fits the limit.
  EXPECT_EQ(apply(deep, "[]", ""), R"({"a":[[[[[[[[[[1]]]]]]]]]]})");
  // No copy happens here, so the message has no copy prefix: the limit also applies to writing the
  // result out, where every nested bracket gets its own indented line.
  EXPECT_EQ(apply(deep, "[]", "    "), "error: the patched document would be larger than 200 bytes");

  // Serialize takes the byte limit directly and returns a Result, so the same check can be reached
  // without a patch.
  Result<Document> document = Document::Read(deep);
  ASSERT_TRUE(document.ok());
  EXPECT_EQ(document->Serialize("    ", 200).error().Text(), "the patched document would be larger than 200 bytes");
  EXPECT_EQ(document->Serialize("", 200).value(), R"({"a":[[[[[[[[[[1]]]]]]]]]]})");
}

TEST(PatchTest, UntouchedScalarsKeepTheirTextAndTheRestIsReindentedInOrder) {
  const char* doc = R"({"z": 1.0, "a": [1e2, 12345678901234567890, "caf\u00e9 \"q\" <b> & \/"],
    "m": {"y": true, "x": null}, "e": {}, "f": [ ]})";
  const char* patch = R"([{"op": "replace", "path": "/m/y", "value": -0.50}])";
  EXPECT_EQ(Patched(doc, patch, false, "    "),
            "{\n"
            "    \"a\": [\n"
            "        1e2,\n"
            "        12345678901234567890,\n"
            "        \"caf\\u00e9 \\\"q\\\" \\u003cb\\u003e \\u0026 \\/\"\n"
            "    ],\n"
            "    \"e\": {},\n"
            "    \"f\": [],\n"
            "    \"m\": {\n"
            "        \"x\": null,\n"
            "        \"y\": -0.50\n"
            "    },\n"
            "    \"z\": 1.0\n"
            "}");
  EXPECT_EQ(Patched(doc, patch),
            R"({"a":[1e2,12345678901234567890,"caf\u00e9 \"q\" \u003cb\u003e \u0026 \/"],"e":{},"f":[],)"
            R"("m":{"x":null,"y":-0.50},"z":1.0})");
}

TEST(PatchTest, MemberNamesAreSortedByTheirCharactersAndKeepTheirText) {
  RunCases({
      {"one name in several objects", R"({"k": {"b": 1, "a": 2}, "l": [{"b": 1}, {"b": 2, "k": {"b": 3}}], "b": 0})",
       "[]", R"({"b":0,"k":{"a":2,"b":1},"l":[{"b":1},{"b":2,"k":{"b":3}}]})"},
      {"an escaped name sorts by its character", R"({"\u0062": 1, "a": 2, "c": 3})", "[]",
       R"({"a":2,"\u0062":1,"c":3})"},
      {"a name from a path is written escaped", R"({"a": 1})", R"([{"op": "add", "path": "/x<\"y", "value": 2}])",
       R"({"a":1,"x\u003c\"y":2})"},
      {"a parsed object keeps the names' text", R"({"\u0062": {"d": 1}, "a": 2})",
       R"([{"op": "add", "path": "/b/c", "value": 0}])", R"({"a":2,"\u0062":{"c":0,"d":1}})"},
  });
}

TEST(PatchTest, DocumentsThatCannotBePatched) {
  const char* patch = R"([{"op": "add", "path": "/a", "value": 1}])";
  RunCases({
      {"empty", "", patch, "error: the document to patch is empty"},
      {"blank", "  \n", patch, "error: unexpected end of JSON input at byte 3"},
      {"a blank before an array", " [1]", "[]",
       "error: cannot patch a document that is a JSON array: it must be an object or begin with \"[\""},
      {"a scalar", "5", "[]", "error: cannot patch a document that is a JSON number: it must be an object or begin "
                              "with \"[\""},
      {"not JSON", "{a: 1}", patch, "error: invalid character 'a' looking for beginning of object key string at byte 1"},
      {"truncated", R"({"a": [1, )", patch, "error: unexpected end of JSON input at byte 10"},
      {"text after the value", R"({"a": 1} x)", patch, "error: invalid character 'x' after top-level value at byte 9"},
      // Written back, the document would keep one of the values without a word.
      {"a name twice", R"({"k": {"b": 1, "a": 2, "b": 3}})", "[]", "error: duplicate key \"b\" at byte 23"},
      {"a name twice, once escaped", R"([{"b": 1, "\u0062": 2}])", "[]", "error: duplicate key \"b\" at byte 10"},
      {"invalid UTF-8", "{\"a\": \"\xff\"}", patch, "error: invalid UTF-8 in string literal at byte 7"},
      {"an overlong UTF-8 form", "{\"a\": \"\xc0\xaf\"}", patch, "error: invalid UTF-8 in string literal at byte 7"},
      {"a control character in a string", "{\"a\": \"\x01\"}", patch,
       "error: invalid character byte 0x1 in string literal at byte 7"},
  });
}

// A bracket that would open level 1001 fails at its own offset. In the document that is byte 1000.
// In the patch, the array and the operation object take two levels and the value starts at byte
// 38, so its 999th bracket, at byte 1036, is level 1001.
TEST(PatchTest, NestingIsBoundedOnTheWayInAndOut) {
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_EQ(Patched(deep, "[]"), "error: JSON nests deeper than 1000 levels at byte 1000");
  EXPECT_EQ(Patched("{}", R"([{"op": "add", "path": "/a", "value": )" + deep + "}]"),
            "decode: JSON nests deeper than 1000 levels at byte 1036");

  // 998 levels of value fit in a patch; placed three levels down they would make 1001.
  const std::string value = std::string(998, '[') + std::string(998, ']');
  // Here decoding succeeds and the operation fails, so the message names the operation and its
  // path.
  EXPECT_EQ(Patched(R"({"a": {"b": {}}})", R"([{"op": "add", "path": "/a/b/c", "value": )" + value + "}]"),
            "error: error in add for path: '/a/b/c': the patched document would nest deeper than 1000 levels");
  // Two levels down, the value's innermost bracket lands exactly on level 1000, which is still
  // allowed.
  EXPECT_EQ(Patched(R"({"a": {}})", R"([{"op": "add", "path": "/a/c", "value": )" + value + "}]"),
            R"({"a":{"c":)" + value + "}}");
}

// A patch must be a JSON array of objects. Operations are numbered from zero, so "operation 1" is
// the second element. Empty text is an ordinary parse error at byte 0, unlike an empty document,
// which has its own message.
TEST(PatchTest, PatchesThatCannotBeDecoded) {
  for (const auto& [patch, message] : std::vector<std::pair<std::string, std::string>>{
           {"", "unexpected end of JSON input at byte 0"},
           {"not json", "invalid character 'n' looking for beginning of value at byte 0"},
           {R"({"op": "add"})", "a patch is a list of operations, not a JSON object"},
           {R"([{"op": "add", "path": "/a"}, 1])", "patch operation 1 is a JSON number, not an object"},
           {"[null]", "patch operation 0 is a JSON null, not an object"},
       }) {
    Result<Patch> decoded = DecodePatch(patch);
    ASSERT_FALSE(decoded.ok()) << patch;
    EXPECT_EQ(decoded.error().Text(), message) << patch;
  }
}

// Each operation prints as map[...] with its members in name order (op, path, value), even though
// the source puts path first. The value is shown with the spacing it was written with.
TEST(PatchTest, APatchPrintsItsOperationsWithTheirJsonTexts) {
  Result<Patch> patch = DecodePatch(R"([{"path": "/a", "op": "add", "value": {"x": [1, 2]}}, {"op": "remove", "path": "/b"}])");
  ASSERT_TRUE(patch.ok());
  EXPECT_EQ(Sprintf("%+v", *patch), R"([map[op:"add" path:"/a" value:{"x": [1, 2]}] map[op:"remove" path:"/b"]])");
}

TEST(PatchTest, AFailedOperationLeavesNoResultAndStopsThePatch) {
  // The first operation applies, the second fails: the call returns only the error.
  EXPECT_EQ(Patched(R"({"a": 1})", R"([{"op": "add", "path": "/b", "value": 2}, {"op": "test", "path": "/a", "value": 3},
                                   {"op": "add", "path": "/c", "value": 4}])"),
            "error: testing value /a failed: test failed");
}

// A document patched many times: the same result as patching its text again each time, and a
// failing patch undone whole.
TEST(DocumentTest, PatchesAccumulateAndAFailingOneIsUndoneWhole) {
  // The third patch removes b and then tests /first/on, which is false after the first patch, so
  // the test fails and b must come back.
  const std::vector<std::string> patches = {
      R"([{"op": "replace", "path": "/plugins/{'name':'a'}/on", "value": false}])",
      R"([{"op": "add", "path": "/plugins/-", "value": {"name": "c"}}, {"op": "copy", "from": "/plugins/0", "path": "/first"}])",
      // The first operation applies, the second fails: neither may stay.
      R"([{"op": "remove", "path": "/plugins/{'name':'b'}"}, {"op": "test", "path": "/first/on", "value": true}])",
      R"([{"op": "move", "from": "/first", "path": "/moved"}])",
  };
  // The Document is read once and patched in place, while text is patched from scratch on each
  // pass; the two must agree after every patch.
  Result<Document> document = Document::Read(kPlugins);
  ASSERT_TRUE(document.ok()) << document.error().Text();
  std::string text = kPlugins;
  for (const std::string& patch : patches) {
    const Result<Patch> decoded = DecodePatch(patch);
    ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
    const Result<std::string> again = Apply(*decoded, text, "", {});
    // An Error with empty text stands for success, which is why it is compared with "" when Apply
    // succeeded.
    const Error err = document->Apply(*decoded, {});
    ASSERT_EQ(err.Text(), again.ok() ? "" : again.error().Text()) << patch;
    // text is updated only on success, so the Serialize check below also shows that a failed patch
    // left the Document unchanged.
    if (again.ok()) text = *again;
    EXPECT_EQ(document->Serialize("").value(), text) << patch;
  }
  // b is still present because the third patch was undone, and the move took first out as moved.
  EXPECT_EQ(document->Serialize("").value(),
            R"({"moved":{"name":"a","on":false},"plugins":[{"name":"a","on":false},{"name":"b"},{"name":"c"}]})");
  // Applying an empty patch only reformats, so it gives the indented form to compare with the
  // Document's own output.
  EXPECT_EQ(document->Serialize("  ").value(), Apply(*DecodePatch("[]"), text, "  ", {}).value());
}

// Document::Read refuses the same inputs as Apply, with the same messages; an empty expected
// message means only that agreement is checked, as for the truncated text.
TEST(DocumentTest, DocumentsThatCannotBeRead) {
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"", "the document to patch is empty"},
           {"{\"a\": ", ""},
           {"12", "cannot patch a document that is a JSON number: it must be an object or begin with \"[\""},
           {R"({"a": 1, "a": 2})", "duplicate key \"a\" at byte 9"}}) {
    const Result<Document> document = Document::Read(text);
    ASSERT_FALSE(document.ok()) << text;
    // DecodePatch("[]") is used without a check, so it must always decode.
    const Result<std::string> applied = Apply(*DecodePatch("[]"), text, "", {});
    EXPECT_EQ(document.error().Text(), applied.error().Text()) << "refused as Apply refuses it";
    if (!message.empty()) {
      EXPECT_EQ(document.error().Text(), message);
    }
  }
}

}  // namespace
}  // namespace kestrane::jsonpatch
