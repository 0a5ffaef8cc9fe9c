/*
 * Tests the records JSON codec, which finds each struct's JSON layout through a constexpr
 * FieldTable overload that returns a Table of Field entries, each tying a member to a JSON key.
 * DecodeJsonText, DecodeJson and ToJson all read that table, so one table drives decoding, error
 * texts and encoding order. The decode tests cover key matching (exact first, then case-folded in
 * table order) and partial updates, where null and absent keys keep earlier values. They also
 * cover error texts that name the innermost table and key. Other tests cover time round-trips and
 * RFC 3339 parsing, plus the nesting, encoding and option rules shared by ParseFirstValue and
 * CheckFirstValue.
 */
#include "common/records/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrane::records {
namespace {

using std::chrono::system_clock;

// Has one member of each scalar kind the decoder range-checks, so each bound can be hit on its
// own.
struct Limits {
  std::uint8_t Small = 0;
  unsigned Count = 0;
  int Int = 0;
  std::int64_t Big = 0;
  std::uint64_t Huge = 0;
  float Ratio = 0;
  double Precise = 0;
  bool Flag = false;
};
// Picked by overloading on the pointer type; the Table's name and each Field's second string form
// error paths such as Limits.small and the encoded keys.
constexpr auto FieldTable(const Limits*) {
  return Table("Limits", Field{"Small", "small", &Limits::Small}, Field{"Count", "count", &Limits::Count},
               Field{"Int", "int", &Limits::Int}, Field{"Big", "big", &Limits::Big},
               Field{"Huge", "huge", &Limits::Huge}, Field{"Ratio", "ratio", &Limits::Ratio},
               Field{"Precise", "precise", &Limits::Precise}, Field{"Flag", "flag", &Limits::Flag});
}

struct Step {
  std::string Action;
  int Order = 0;
};
// Step is decoded both as a single object (Plan.First) and as list elements (Plan.Steps), so its
// errors are reported as Step.order, not Plan.steps.
constexpr auto FieldTable(const Step*) {
  return Table("Step", Field{"Action", "action", &Step::Action}, Field{"Order", "order", &Step::Order});
}

// Keys are deliberately not in alphabetical order, and two differ only in letter case.
struct Plan {
  std::string Zone;
  std::string Mode;
  // ModeExact's key "Mode" folds equal to Mode's key "mode"; the pair exercises
  // exact-before-folded matching.
  std::string ModeExact;
  Step First;
  std::vector<Step> Steps;
  std::vector<std::string> Tags;
  std::map<std::string, int> Weights;
  // An empty optional encodes as null, and a null in the input leaves the current value alone.
  std::optional<int> Retries;
  // Encoded as an RFC 3339 string; a JSON number for it is a type error.
  system_clock::time_point Created;
  Limits Bounds;
};
constexpr auto FieldTable(const Plan*) {
  // Order matters twice: it is the order ToJson writes keys, and it decides which field a folded
  // key reaches, with Mode before ModeExact.
  return Table("Plan", Field{"Zone", "zone", &Plan::Zone}, Field{"Mode", "mode", &Plan::Mode},
               Field{"ModeExact", "Mode", &Plan::ModeExact}, Field{"First", "first", &Plan::First},
               Field{"Steps", "steps", &Plan::Steps}, Field{"Tags", "tags", &Plan::Tags},
               Field{"Weights", "weights", &Plan::Weights}, Field{"Retries", "retries", &Plan::Retries},
               Field{"Created", "created", &Plan::Created}, Field{"Bounds", "bounds", &Plan::Bounds});
}

// Lets each test call with the target alone while the template deduces T.
template <class T>
Error Decode(std::string_view text, T& out) {
  return DecodeJsonText(text, out);
}

TEST(DecodeJson, KeysMatchExactlyFirstThenIgnoringCase) {
  Plan p;
  // "Mode" matches ModeExact exactly, so Mode stays empty although it would match by case; "ZONE"
  // and "ACTION" have no exact match and fall back to folding, inside the nested Step too.
  ASSERT_TRUE(Decode(R"({"Mode": "exact", "ZONE": "eu", "first": {"ACTION": "copy", "Order": 2}})", p).ok());
  EXPECT_EQ(p.ModeExact, "exact");
  EXPECT_EQ(p.Mode, "");
  EXPECT_EQ(p.Zone, "eu");
  EXPECT_EQ(p.First.Action, "copy");
  EXPECT_EQ(p.First.Order, 2);

  // Without an exact match the first field in table order whose key folds equal wins.
  Plan q;
  // "MODE" folds equal to both "mode" and "Mode"; Mode is earlier in the table, so it takes the
  // value.
  ASSERT_TRUE(Decode(R"({"MODE": "folded"})", q).ok());
  EXPECT_EQ(q.Mode, "folded");
  EXPECT_EQ(q.ModeExact, "");
}

struct Target {
  std::string InstallationPath;
};
constexpr auto FieldTable(const Target*) {
  return Table("Target", Field{"InstallationPath", "installationPath", &Target::InstallationPath});
}

// Keys are applied in sorted order; a variant that sorts after the exact key must not win.
TEST(DecodeJson, TheExactKeyWinsOverEveryVariant) {
  // One text has a variant sorting after the exact key and one a variant sorting before it; in
  // both the exact key must win.
  for (std::string_view text : {R"({"installationPath": "exact", "installationpath": "sorts after"})",
                                R"({"INSTALLATIONPATH": "sorts before", "installationPath": "exact"})"}) {
    Target t;
    ASSERT_TRUE(Decode(text, t).ok()) << text;
    EXPECT_EQ(t.InstallationPath, "exact") << text;
  }
}

TEST(DecodeJson, UnknownKeysNullsListsAndMaps) {
  // Every field is set beforehand so that the decode shows which ones it overwrites and which it
  // keeps.
  Plan p;
  p.Zone = "kept";
  p.First = {"keep", 7};
  p.Steps = {{"a", 1}, {"b", 2}, {"c", 3}};
  p.Tags = {"old"};
  p.Weights = {{"x", 1}, {"y", 2}};
  p.Retries = 4;
  // null for a string, an object and an optional keeps the old value; the unknown key is skipped
  // with all its nested content.
  ASSERT_TRUE(Decode(R"({"zone": null, "first": null, "retries": null, "unknown": {"deep": [1, 2]},
                         "steps": [{"action": "z"}], "tags": [], "weights": {"y": 20, "z": 30}})",
                     p)
                  .ok());
  EXPECT_EQ(p.Zone, "kept");
  EXPECT_EQ(p.First.Action, "keep");
  EXPECT_EQ(p.Retries, 4);
  ASSERT_EQ(p.Steps.size(), 1u);  // replaced whole, not merged element by element
  EXPECT_EQ(p.Steps[0].Action, "z");
  // The element missing "order" gets 0, because each list element starts from a default Step.
  EXPECT_EQ(p.Steps[0].Order, 0);
  EXPECT_TRUE(p.Tags.empty());
  // Maps merge instead: x is untouched, y is overwritten and z is added.
  EXPECT_EQ(p.Weights, (std::map<std::string, int>{{"x", 1}, {"y", 20}, {"z", 30}}));

  // 0 is a real value, not a sign of absence: the optional becomes engaged with 0.
  ASSERT_TRUE(Decode(R"({"retries": 0})", p).ok());
  EXPECT_EQ(p.Retries, 0);
}

TEST(DecodeJson, WrongTypesAndNumbersThatDoNotFitNameTheField) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Two message shapes: "into field T.key of type K" when the JSON kind is wrong, and "number N
  // into T.key of type K" when a number does not fit. 1.5, 1e3 and a uint64 overflow take the
  // first shape with no number quoted, while 1e39 for float is quoted as 1e+39. A top-level array
  // says "value of type Plan".
  const std::vector<Case> cases = {
      {R"({"zone": 5})", "json: cannot unmarshal number into field Plan.zone of type string"},
      {R"({"zone": ["a"]})", "json: cannot unmarshal array into field Plan.zone of type string"},
      {R"({"first": "copy"})", "json: cannot unmarshal string into field Plan.first of type Step"},
      {R"({"first": {"order": "2"}})", "json: cannot unmarshal string into field Step.order of type int"},
      {R"({"steps": {"action": "a"}})", "json: cannot unmarshal object into field Plan.steps of type list"},
      {R"({"steps": [{"order": true}]})", "json: cannot unmarshal bool into field Step.order of type int"},
      {R"({"tags": [1]})", "json: cannot unmarshal number into field Plan.tags of type string"},
      {R"({"weights": []})", "json: cannot unmarshal array into field Plan.weights of type map"},
      {R"({"weights": {"a": "1"}})", "json: cannot unmarshal string into field Plan.weights of type int"},
      {R"({"retries": "3"})", "json: cannot unmarshal string into field Plan.retries of type int"},
      {R"({"created": 0})", "json: cannot unmarshal number into field Plan.created of type time"},
      {R"({"bounds": {"flag": 1}})", "json: cannot unmarshal number into field Limits.flag of type bool"},
      {R"({"bounds": {"small": 300}})", "json: cannot unmarshal number 300 into Limits.small of type uint"},
      {R"({"bounds": {"count": -1}})", "json: cannot unmarshal number -1 into Limits.count of type uint"},
      {R"({"bounds": {"count": 4294967296}})", "json: cannot unmarshal number 4294967296 into Limits.count of type uint"},
      {R"({"bounds": {"int": 2147483648}})", "json: cannot unmarshal number 2147483648 into Limits.int of type int"},
      {R"({"bounds": {"int": -2147483649}})", "json: cannot unmarshal number -2147483649 into Limits.int of type int"},
      {R"({"bounds": {"int": 1.5}})", "json: cannot unmarshal number into field Limits.int of type int"},
      {R"({"bounds": {"int": 1e3}})", "json: cannot unmarshal number into field Limits.int of type int"},
      {R"({"bounds": {"big": 9223372036854775808}})",
       "json: cannot unmarshal number 9223372036854775808 into Limits.big of type int64"},
      {R"({"bounds": {"huge": 18446744073709551616}})", "json: cannot unmarshal number into field Limits.huge of type uint64"},
      {R"({"bounds": {"huge": -1}})", "json: cannot unmarshal number -1 into Limits.huge of type uint64"},
      {R"({"bounds": {"ratio": 1e39}})", "json: cannot unmarshal number 1e+39 into Limits.ratio of type float32"},
      {R"({"bounds": {"precise": "1"}})", "json: cannot unmarshal string into field Limits.precise of type float64"},
      {R"([])", "json: cannot unmarshal array into value of type Plan"},
  };
  for (const Case& c : cases) {
    // A fresh Plan per case, so values left by one case's partial decode cannot carry into the
    // next.
    Plan p;
    EXPECT_EQ(Decode(c.json, p).Text(), c.error) << c.json;
  }
}

TEST(DecodeJson, NumbersAtTheEdgesFit) {
  Limits l;
  // Each value sits exactly on its type's limit; the previous test shows one step past each limit
  // fails.
  ASSERT_TRUE(Decode(R"({"small": 255, "count": 4294967295, "int": -2147483648, "big": -9223372036854775808,
                         "huge": 18446744073709551615, "ratio": 0.5, "precise": -2, "flag": true})",
                     l)
                  .ok());
  EXPECT_EQ(l.Small, 255);
  EXPECT_EQ(l.Count, 4294967295u);
  EXPECT_EQ(l.Int, -2147483648);
  EXPECT_EQ(l.Big, INT64_MIN);
  EXPECT_EQ(l.Huge, UINT64_MAX);
  EXPECT_EQ(l.Ratio, 0.5f);
  EXPECT_EQ(l.Precise, -2.0);
  EXPECT_TRUE(l.Flag);
}

// Keys follow table order rather than sorted order, so "mode" and "Mode" both appear. Map entries
// come out sorted because std::map iterates by key. An empty optional writes null, an empty vector
// writes [], and floats keep a ".0".
TEST(EncodeJson, KeepsFieldOrderAndNesting) {
  Plan p;
  p.Zone = "eu";
  p.First = {"copy", 1};
  p.Steps = {{"stop", 2}};
  p.Weights = {{"b", 2}, {"a", 1}};
  // A whole number of seconds, so the encoded time has no fraction part.
  p.Created = system_clock::time_point(std::chrono::seconds(1796000000));
  EXPECT_EQ(ToJson(p).dump(),
            R"({"zone":"eu","mode":"","Mode":"","first":{"action":"copy","order":1},)"
            R"("steps":[{"action":"stop","order":2}],"tags":[],"weights":{"a":1,"b":2},"retries":null,)"
            R"("created":"2026-11-30T00:53:20Z","bounds":{"small":0,"count":0,"int":0,"big":0,"huge":0,)"
            R"("ratio":0.0,"precise":0.0,"flag":false}})");
}

TEST(TimeJson, RoundTripsToTheNanosecond) {
  const std::vector<system_clock::time_point> times = {
      system_clock::time_point(std::chrono::nanoseconds(1796000000123456789)),
      system_clock::time_point(std::chrono::nanoseconds(1796000000100000000)),
      system_clock::time_point(std::chrono::nanoseconds(-1500000000)),  // before the epoch
      system_clock::time_point(),
  };
  for (const auto& t : times) {
    Plan p;
    p.Created = t;
    Plan back;
    // Goes through dump and parse, so the text form itself must carry all nine fraction digits.
    ASSERT_TRUE(DecodeJson(Json::parse(ToJson(p).dump()), back).ok());
    EXPECT_EQ(back.Created, t) << ToJson(p)["created"];
  }
  EXPECT_EQ(ToJson(times[1]), "2026-11-30T00:53:20.1Z");
  EXPECT_EQ(ToJson(times[2]), "1969-12-31T23:59:58.5Z");
}

TEST(TimeJson, AcceptsRfc3339AndRefusesTheRest) {
  struct Case {
    std::string text;
    std::int64_t unixSeconds;  // when accepted
    std::string refusal;       // "" when accepted
  };
  const std::string syntax = "as RFC 3339: cannot parse";
  // Accepted forms include offsets that resolve to the same instant, a zero fraction, lowercase z
  // and a leap day. The 1677 year sits just inside the int64 nanosecond range, whose lower end is
  // about -9223372036.85 s. Syntax refusals cover a space separator, a missing zone, a date alone
  // and wrong field widths. They also cover a sign before the year, an empty fraction, an offset
  // without a colon or with letters, trailing text and the empty string.
  const std::vector<Case> cases = {
      {"2026-11-30T00:53:20Z", 1796000000, ""},
      {"2026-11-30T02:53:20+02:00", 1796000000, ""},
      {"2026-11-30T00:23:20-00:30", 1796000000, ""},
      {"2026-11-30T00:53:20.000Z", 1796000000, ""},
      {"2024-02-29T00:00:00z", 1709164800, ""},
      {"1677-09-21T00:12:45Z", -9223372035, ""},
      {"2026-11-30 00:53:20Z", 0, syntax},
      {"2026-11-30T00:53:20", 0, syntax},
      {"2026-11-30", 0, syntax},
      {"2026-1-030T00:53:20Z", 0, syntax},
      {" 026-11-30T00:53:20Z", 0, syntax},
      {"+026-11-30T00:53:20Z", 0, syntax},
      {"2026-11-30T00:53:20.Z", 0, syntax},
      {"2026-11-30T00:53:20+0200", 0, syntax},
      {"2026-11-30T00:53:20+ab:00", 0, syntax},
      {"2026-11-30T00:53:20Zjunk", 0, syntax},
      {"", 0, syntax},
      {"2026-13-01T00:00:00Z", 0, "month out of range"},
      {"2026-00-01T00:00:00Z", 0, "month out of range"},
      {"2026-02-29T00:00:00Z", 0, "day out of range"},
      {"2026-11-31T00:00:00Z", 0, "day out of range"},
      {"2026-11-30T24:00:00Z", 0, "hour out of range"},
      {"2026-11-30T00:60:00Z", 0, "minute out of range"},
      {"2026-11-30T00:53:61Z", 0, "second out of range"},
      {"2026-11-30T00:53:20+24:00", 0, "time zone offset out of range"},
      // Outside the clock's 64-bit nanosecond range: refused, never overflowed.
      {"0026-11-30T00:53:20Z", 0, "year out of range"},
      {"9999-12-31T23:59:59Z", 0, "year out of range"},
  };
  for (const Case& c : cases) {
    system_clock::time_point t;
    // The third argument is the path put into error messages; here it is only checked that
    // messages start with the quoted input.
    Error err = DecodeJson(Json(c.text), t, "Plan.created");
    if (!c.refusal.empty()) {
      // rfind at position 0 is a prefix test: the message must begin with "parsing time" and the
      // input as %q quotes it.
      EXPECT_EQ(err.Text().rfind(Sprintf("parsing time %q", c.text), 0), 0u) << c.text << ": " << err.Text();
      EXPECT_NE(err.Text().find(c.refusal), std::string::npos) << c.text << ": " << err.Text();
    } else {
      ASSERT_TRUE(err.ok()) << c.text << ": " << err.Text();
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(), c.unixSeconds)
          << c.text;
    }
  }
}

TEST(ParseFirstValue, RefusesDeepNestingAndBadText) {
  // 512 nested arrays are the most accepted; one more level gives the named nesting error.
  EXPECT_TRUE(ParseFirstValue(std::string(512, '[') + std::string(512, ']')).ok());
  EXPECT_EQ(ParseFirstValue(std::string(513, '[') + std::string(513, ']')).error().Text(),
            "json: nesting exceeds 512 levels");
  // An unclosed run far past the limit is refused too.
  EXPECT_FALSE(ParseFirstValue(std::string(100000, '[')).ok());
  EXPECT_FALSE(ParseFirstValue("\"\xc0\xaf\"").ok());  // overlong encoding of "/"
  EXPECT_FALSE(ParseFirstValue("").ok());
  // Only the first value is parsed; the text after it is ignored.
  EXPECT_EQ(*ParseFirstValue("[1] [2]"), Json::parse("[1]"));
}

TEST(ParseFirstValue, ErrorsOfASecretTextDoNotQuoteIt) {
  const std::string text = R"({"Password":"s3cret", oops})";
  EXPECT_NE(ParseFirstValue(text).error().Text().find("s3cret"), std::string::npos);  // the parser quotes it
  // With hideText the message keeps only the byte offset of the error.
  EXPECT_EQ(ParseFirstValue(text, {.hideText = true}).error().Text(), "json: syntax error at byte 23");
}

// The check reads exactly as the parse does: the same texts pass, the others fail with the
// same message, whatever the options.
TEST(CheckFirstValue, AgreesWithTheParse) {
  // Inputs cover the same key in sibling objects, and duplicates at the top, nested and after
  // inner objects closed. They also cover a key with an escape next to a plain key, a byte-order
  // mark and trailing values. Further cases are the nesting limit on both sides, empty and blank
  // text, invalid UTF-8, a lone surrogate, a number beyond double range and syntax errors.
  const std::string texts[] = {
      R"({"a": {"c": 1}, "b": {"c": 2}})",  // one name in sibling objects
      R"({"c": {"c": [{"c": 1}, {"c": 2}]}})",
      R"({"a": 1, "a": 2})",
      R"({"o": {"c": 1, "c": 2}})",
      R"([{"a": 1}, {"a": 1, "b": {}, "a": 2}])",
      R"({"a": {"x": 1}, "x": {"a": 1}, "a": 2})",  // repeated after the inner objects closed
      R"({"a\u0062": 1, "ab": 2})",
      "\xEF\xBB\xBF{\"bom\": true}",
      "[1] [2]",
      "{} trailing",
      std::string(512, '[') + std::string(512, ']'),
      std::string(513, '[') + std::string(513, ']'),
      "",
      " \n",
      "\"\xc0\xaf\"",
      R"("\ud800")",
      "1e400",
      R"({"Password":"s3cret", oops})",
      "{\"a\": tru}",
  };
  // All four option combinations, so each option's effect on the check is compared with its effect
  // on the parse.
  for (const bool duplicates : {false, true}) {
    for (const bool hide : {false, true}) {
      const ParseOptions options{.rejectDuplicateKeys = duplicates, .hideText = hide};
      for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 60) + (duplicates ? " rejecting duplicates" : "") + (hide ? " hiding text" : ""));
        const Result<Json> parsed = ParseFirstValue(text, options);
        // The check must return empty text exactly when the parse succeeds, and the same text
        // otherwise.
        EXPECT_EQ(CheckFirstValue(text, options).Text(), parsed.ok() ? "" : parsed.error().Text());
      }
    }
  }
}

}  // namespace
}  // namespace kestrane::records
